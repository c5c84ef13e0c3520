#!/usr/bin/env bash
# The requests of the Nextcloud Android app (and of iOS's NextcloudKit where
# it asks differently), replayed with curl against the built server as one
# session of "alice": sign-in by Login Flow v2, connectivity check, uploads
# (one PUT and in chunks), browsing, thumbnails, avatars, favorites, the
# searches of the Photos, Favorites and Recent views, folder operations, the
# trash bin and the unified search. A second account "bob" must never show
# up in alice's answers.
#
# Each row is one request as the client's source builds it: the comment
# above it names the source file, and the checks are the status the client
# accepts and the parts of the reply it parses. Request bodies are written
# byte for byte as the clients serialise them (the Android library's XML
# goes through Java's DOM serialiser, which declares a namespace on each
# element whose prefix is bound to another URI in scope).
#
#   bash e2e/mobile_requests_test.sh BIN        stops at the first mismatch
#   KEEP_GOING=1 bash e2e/mobile_requests_test.sh BIN   reports every mismatch
set -euo pipefail
bin=$1
source "$(dirname "$0")/lib.sh"
start_server "$bin"
for u in alice bob; do FERNHOLD_PASSWORD=$u-secret "$bin" -config "$CFG" user add $u 2>/dev/null; done

UA='Mozilla/5.0 (Android) Nextcloud-android/3.33.0'
IOS_UA='Mozilla/5.0 (iOS) Nextcloud-iOS/6.2.0'
DAV=/remote.php/dav
F=$DAV/files/alice
now=$(date +%s)
missed=0

# ---- the row runner ----
# row NAME STATUS CHECK... -- CURL-ARGUMENTS
# STATUS is an extended regular expression of the accepted codes. A CHECK is
#   empty          the body has no bytes
#   has:TEXT       the body holds TEXT        not:TEXT  it does not
#   hdr:ERE        a header line matches ERE (case ignored)
#   magic:HEX      the body starts with these bytes
#   same:FILE      the body equals FILE
#   j:EXPR         a Python expression over the JSON body `d` is true
#   x:EXPR         a Python expression over the multistatus body is true:
#                  `hrefs` (in order), `files` (hrefs not ending in "/"),
#                  `n` (responses), `p(href, "oc:fileid")` (a property's text
#                  in its 200 propstat, None when absent), `find(prop, text)`
#                  (the first href whose property has that text)
row() {
  local name=$1 want=$2 code c bad="" checks=()
  shift 2
  while [[ $1 != -- ]]; do checks+=("$1"); shift; done
  shift
  code=$(curl -s -o "$TMP/body" -D "$TMP/head" -w '%{http_code}' "$@") || code="curl failed ($?)"
  if ! [[ $code =~ ^($want)$ ]]; then miss "$name" "status $code, expected $want" "$@"; return; fi
  for c in "${checks[@]}"; do
    check "$c" || { miss "$name" "$c" "$@"; bad=1; }
  done
  [[ -n $bad ]] || echo "$name: ok"
}

check() {
  local c=$1
  case $c in
    empty) [[ ! -s $TMP/body ]] ;;
    has:*) grep -qF -- "${c#has:}" "$TMP/body" ;;
    not:*) ! grep -qF -- "${c#not:}" "$TMP/body" ;;
    hdr:*) tr -d '\r' <"$TMP/head" | grep -qiE -- "${c#hdr:}" ;;
    magic:*) c=${c#magic:} && [[ $(head -c $((${#c} / 2)) "$TMP/body" | od -An -tx1 | tr -d ' \n') == "$c" ]] ;;
    same:*) cmp -s "${c#same:}" "$TMP/body" ;;
    j:* | x:*) py "${c%%:*}" "${c#?:}" >"$TMP/check.out" 2>&1 ;;
    *) fail "unknown check $c" ;;
  esac
}

miss() {
  local name=$1 what=$2
  shift 2
  {
    echo "FAIL: $name: $what"
    echo "request: $(printf '%q ' curl "$@" | cut -c1-1200)"
    [[ -s $TMP/check.out ]] && echo "check saw: $(cat "$TMP/check.out")"
    echo "reply:"
    tr -d '\r' <"$TMP/head"
    if grep -qI . "$TMP/body"; then head -c 3000 "$TMP/body"; echo; else echo "($(wc -c <"$TMP/body") bytes)"; fi
  } >&2
  : >"$TMP/check.out"
  missed=$((missed + 1))
  [[ -n ${KEEP_GOING:-} ]] || exit 1
}

# py MODE EXPR: evaluates EXPR over the last reply, JSON (j) or multistatus
# (x); a check fails when the value is false, jv and xv print the value.
py() {
  python3 - "$1" "$TMP/body" "$2" <<'PY'
import ast, json, re, sys
import xml.etree.ElementTree as ET
mode, path, expr = sys.argv[1:4]
data = open(path, "rb").read()
g = {"re": re}
if mode[0] == "j":
    g["d"] = json.loads(data)
else:
    ns = {"d": "DAV:", "oc": "http://owncloud.org/ns", "nc": "http://nextcloud.org/ns"}
    resp = ET.fromstring(data).findall("d:response", ns)
    hrefs = [r.findtext("d:href", namespaces=ns) for r in resp]
    def p(href, name):
        for r, h in zip(resp, hrefs):
            if h != href:
                continue
            for ps in r.findall("d:propstat", ns):
                e = ps.find("d:prop/" + name, ns)
                if e is not None and " 200 " in (ps.findtext("d:status", namespaces=ns) or ""):
                    return e.text or ""
        return None
    def find(name, text):
        return next((h for h in hrefs if p(h, name) == text), None)
    g.update(hrefs=hrefs, files=[h for h in hrefs if not h.endswith("/")], n=len(resp), p=p, find=find)
v = eval(expr, g)
if mode.endswith("v"):
    print(v)
elif not v:
    t = ast.parse(expr, mode="eval").body
    if isinstance(t, ast.Compare):
        v = eval(compile(ast.Expression(t.left), "check", "eval"), g)
    print(repr(v) + ("; hrefs: %s" % g["hrefs"] if "hrefs" in g else ""))
    sys.exit(1)
PY
}
jget() { py jv "$1"; }
xget() { py xv "$1"; }

rfc1123() { LC_ALL=C date -u -d "@$1" '+%a, %d %b %Y %H:%M:%S GMT'; }

# ---- request bodies ----
# The Android library's PROPFIND (jackrabbit): DAV: names under prefix "D",
# the ownCloud and Nextcloud names in a default namespace of their own.
D() { printf '<D:%s/>' "$@"; }
OC() { printf '<%s xmlns="http://owncloud.org/ns"/>' "$@"; }
NC() { printf '<%s xmlns="http://nextcloud.org/ns"/>' "$@"; }
propfind() { printf '<?xml version="1.0" encoding="UTF-8" standalone="no"?><D:propfind xmlns:D="DAV:"><D:prop>%s</D:prop></D:propfind>' "$1"; }
locks=(lock lock-owner-type lock-owner lock-owner-displayname lock-owner-editor lock-time lock-timeout lock-token)
# WebdavUtils.getAllPropSet (folder listings)
ALLPROP=$(D displayname getcontenttype resourcetype getcontentlength getlastmodified creationdate getetag)$(
  OC permissions fileid id size favorite)$(NC is-encrypted mount-type)$(OC owner-id owner-display-name comments-unread)$(
  NC has-preview note sharees rich-workspace creation_time upload_time "${locks[@]}" system-tags color \
    file-metadata-size file-metadata-gps metadata-photos-size metadata-photos-gps metadata-files-live-photo hidden \
    share-download-limits)
# WebdavUtils.getFilePropSet (one file)
FILEPROP=$(D displayname getcontenttype resourcetype getcontentlength getlastmodified creationdate getetag)$(
  OC permissions fileid id size favorite)$(NC has-preview sharees creation_time upload_time "${locks[@]}" is-encrypted \
  system-tags file-metadata-size file-metadata-gps metadata-photos-size metadata-photos-gps metadata-files-live-photo \
  hidden)$(OC owner-id owner-display-name)
# WebdavUtils.getTrashbinPropSet and getChunksPropSet
TRASHPROP=$(D resourcetype getcontenttype getcontentlength)$(OC size id)$(
  NC trashbin-filename trashbin-original-location trashbin-deletion-time)
CHUNKPROP=$(D getcontenttype resourcetype getcontentlength)
pf0=(-X PROPFIND -H 'Depth: 0' -H 'Content-Type: text/xml; charset=UTF-8' --data-binary)
pf1=(-X PROPFIND -H 'Depth: 1' -H 'Content-Type: text/xml; charset=UTF-8' --data-binary)

# NcSearchMethod.java's query after Java's DOM serialiser: the root declares
# xmlns:oc="http://nextcloud.com/ns" as a plain attribute, so every element
# of the ownCloud namespace declares its own oc prefix again; has-preview is
# made in the ownCloud namespace under the prefix nc, is-encrypted without a
# prefix.
sd() { printf '<d:%s/>' "$@"; }
soc() { printf '<oc:%s xmlns:oc="http://owncloud.org/ns"/>' "$@"; }
snc() { printf '<nc:%s xmlns:nc="http://nextcloud.org/ns"/>' "$@"; }
op() { printf '<d:%s><d:prop>%s</d:prop><d:literal>%s</d:literal></d:%s>' "$1" "$2" "$3" "$1"; }
HASPREVIEW='<nc:has-preview xmlns:nc="http://owncloud.org/ns"/>'
SEL_COMMON=$(sd getcontenttype resourcetype getcontentlength getlastmodified getetag)$(
  soc id fileid favorite permissions owner-id owner-display-name comments-unread share-types)$(
  snc mount-type note sharees share-attributes hidden rich-workspace system-tags creation_time upload_time \
    metadata-files-live-photo share-download-limits metadata-photos-size metadata-photos-gps file-metadata-size \
    file-metadata-gps "${locks[@]}")
SEL_GALLERY=$HASPREVIEW$SEL_COMMON
SEL_OTHER=$(sd displayname creationdate quota-used-bytes quota-available-bytes)$(soc size)$(
  printf '<is-encrypted xmlns="http://nextcloud.org/ns"/>')$SEL_COMMON$HASPREVIEW
LM=$(sd getlastmodified)
BY_DATE="<d:orderby><d:order><d:prop>$LM</d:prop><d:descending/></d:order></d:orderby>"
# ncsearch USER SELECT WHERE ORDERBY [LIMIT]
ncsearch() {
  printf '<?xml version="1.0" encoding="UTF-8" standalone="no"?><d:searchrequest xmlns:oc="http://nextcloud.com/ns" xmlns:d="DAV:"><d:basicsearch><d:select><d:prop>%s</d:prop></d:select><d:from><d:scope><d:href>/files/%s</d:href><d:depth>infinity</d:depth></d:scope></d:from><d:where>%s</d:where>%s%s</d:basicsearch></d:searchrequest>' \
    "$2" "$1" "$3" "$4" "${5:+<d:limit><d:nresults>$5</d:nresults></d:limit>}"
}
# GallerySearchTask: startDate 0, endDate now or the last item's time, limit 150
gallery() {
  ncsearch "$1" "$SEL_GALLERY" "<d:and>$(op lt "$LM" "$2")$(op gt "$LM" 0)<d:or>$(
    op like "$(sd getcontenttype)" 'image/%')$(op like "$(sd getcontenttype)" 'video/%')</d:or></d:and>" "$BY_DATE" 150
}
search=(-X SEARCH -H 'Content-Type: text/xml' --data-binary)

# ---- fixtures ----
if command -v ffmpeg >/dev/null; then
  jpeg=1
  for c in red blue; do ffmpeg -loglevel error -f lavfi -i "color=$c:s=64x48" -frames:v 1 "$TMP/$c.jpg"; done
else
  jpeg=
  echo "note: ffmpeg is missing; the .jpg files are not images and the thumbnail rows are skipped"
  head -c 3000 /dev/urandom >"$TMP/red.jpg"
  head -c 3000 /dev/urandom >"$TMP/blue.jpg"
fi
cp "$TMP/red.jpg" "$TMP/old.jpg"
head -c 40000 /dev/urandom >"$TMP/clip.mp4"
echo "shopping list" >"$TMP/notes.txt"
echo "shopping list, longer" >"$TMP/notes2.txt"
chunk=10240000 # ChunkedFileUploadRemoteOperation.CHUNK_SIZE_MOBILE
head -c $((2 * chunk + 12345)) /dev/urandom >"$TMP/big.bin"
head -c 2500000 /dev/urandom >"$TMP/ios.bin"
photo_row() { if [[ -n $jpeg ]]; then row "$@"; else echo "$1: skipped (no ffmpeg)"; fi; }

# bob's files, which alice must never see
bob=(-u bob:bob-secret -A "$UA")
for f in red.jpg notes.txt; do
  row "bob: upload $f" 201 -- "${bob[@]}" -T "$TMP/$f" -H "X-OC-Mtime: $((now - 3600))" "$BASE$DAV/files/bob/bob-$f"
done
row "bob: read file id" 207 -- "${bob[@]}" "${pf0[@]}" "$(propfind "$FILEPROP")" "$BASE$DAV/files/bob/bob-red.jpg"
bob_id=$(xget "p('$DAV/files/bob/bob-red.jpg', 'oc:fileid')")

# ---- account creation ----
# GetStatusRemoteOperation.java
row "status" 200 'j:d["installed"] is True' 'j:re.fullmatch(r"\d+(\.\d+)+", d["version"])' -- -A "$UA" "$BASE/status.php"
# AuthenticatorActivity.java (anonymouslyPostLoginRequest: an empty form)
row "login flow: start" 200 'j:d["poll"]["token"] and d["poll"]["endpoint"] and d["login"].startswith("'"$BASE"'/")' -- \
  -A "$UA" -X POST -H 'Content-Type: application/x-www-form-urlencoded' --data-binary '' "$BASE/index.php/login/v2"
token=$(jget 'd["poll"]["token"]') endpoint=$(jget 'd["poll"]["endpoint"]') login=$(jget 'd["login"]')
# AuthenticatorActivity.java (performLoginFlowV2: a non-empty body ends the polling)
row "login flow: poll while pending" 404 empty -- -A "$UA" -X POST --data-urlencode "token=$token" "$endpoint"
# the browser the app opens on the login URL (form fields of the flow page)
row "login flow: page" 200 'has:name="user"' 'has:name="password"' -- -A "$UA" "$login"
row "login flow: sign in" 200 -- -A "$UA" --data-urlencode user=alice --data-urlencode password=alice-secret "$login"
# AuthenticatorActivity.java (completeLoginFlow, LoginUrlInfo.kt)
row "login flow: poll after sign-in" 200 \
  'j:d["server"] == "'"$BASE"'" and d["loginName"] == "alice" and d["appPassword"] not in ("", "alice-secret")' -- \
  -A "$UA" -X POST --data-urlencode "token=$token" "$endpoint"
alice=(-u "alice:$(jget 'd["appPassword"]')" -A "$UA")
# NextcloudKit+Login.swift (getLoginFlowV2, getLoginFlowV2Poll: no body, the token in the query)
row "iOS login flow: start" 200 'j:d["poll"]["token"] and d["poll"]["endpoint"] and d["login"]' -- \
  -A "$IOS_UA" -X POST "$BASE/index.php/login/v2"
itoken=$(jget 'd["poll"]["token"]') iendpoint=$(jget 'd["poll"]["endpoint"]') ilogin=$(jget 'd["login"]')
row "iOS login flow: poll while pending" 404 -- -A "$IOS_UA" -X POST "$iendpoint?token=$itoken"
row "iOS login flow: page" 200 'has:name="user"' -- -A "$IOS_UA" "$ilogin"
row "iOS login flow: sign in" 200 -- -A "$IOS_UA" --data-urlencode user=alice --data-urlencode password=alice-secret "$ilogin"
row "iOS login flow: poll after sign-in" 200 'j:d["server"] == "'"$BASE"'" and d["loginName"] == "alice" and d["appPassword"]' -- \
  -A "$IOS_UA" -X POST "$iendpoint?token=$itoken"
ios=(-u "alice:$(jget 'd["appPassword"]')" -A "$IOS_UA" -H 'OCS-APIRequest: true')
# GetUserInfoRemoteOperation.java, UserInfo.kt
row "user info" 200 'j:d["ocs"]["meta"]["statuscode"] == 200' 'j:d["ocs"]["data"]["id"] == "alice"' \
  'j:isinstance(d["ocs"]["data"]["display-name"], str)' -- \
  "${alice[@]}" -H 'OCS-APIREQUEST: true' "$BASE/ocs/v2.php/cloud/user?format=json"
# GetCapabilitiesRemoteOperation.java (files.undelete shows the trash bin: DrawerMenuUtil.java)
row "capabilities" 200 'j:d["ocs"]["meta"]["status"] == "ok"' \
  'j:all(isinstance(d["ocs"]["data"]["version"][k], int) for k in ("major", "minor", "micro"))' \
  'j:isinstance(d["ocs"]["data"]["capabilities"]["core"]["pollinterval"], int)' \
  'j:d["ocs"]["data"]["capabilities"]["files"]["bigfilechunking"] in (True, False)' \
  'j:d["ocs"]["data"]["capabilities"]["files"]["undelete"] is True' -- \
  "${alice[@]}" -H 'OCS-APIREQUEST: true' "$BASE/ocs/v2.php/cloud/capabilities?format=json"
# AuthenticatorAsyncTask.kt, ExistenceCheckRemoteOperation.java (only 200, 401 and 403 count)
row "account exists" 200 -- "${alice[@]}" -I "$BASE$F/"

# ---- connectivity ----
# ConnectivityServiceImpl.kt (an empty 204, else the network counts as walled)
row "connectivity check" 204 empty -- -A "$UA" "$BASE/index.php/204"

# ---- uploads ----
# CreateFolderRemoteOperation.java (reads OC-FileId)
row "create folder" 201 'hdr:^OC-FileId: [0-9]+oc' -- "${alice[@]}" -X MKCOL "$BASE$F/Photos/"
# UploadFileRemoteOperation.java (the result is the "etag" header)
put() { # NAME TYPE MTIME
  row "upload $1" 201 'hdr:^OC-FileId: [0-9]+oc' 'hdr:^OC-ETag: "' 'hdr:^etag: "' -- "${alice[@]}" \
    -T "$TMP/${1##*/}" -H "Content-Type: $2" -H "OC-Total-Length: $(wc -c <"$TMP/${1##*/}")" \
    -H "X-OC-Mtime: $3" -H "X-OC-Ctime: $(($3 - 60))" "$BASE$F/$1"
}
t_blue=$((now - 86400)) t_clip=$((now - 2 * 86400)) t_red=$((now - 3 * 86400)) t_notes=$((now - 4 * 86400))
t_old=$((now - 30 * 86400)) t_big=$((now - 10 * 86400)) t_ios=$((now - 20 * 86400))
put Photos/red.jpg image/jpeg $t_red
put Photos/blue.jpg image/jpeg $t_blue
put Photos/clip.mp4 video/mp4 $t_clip
put Photos/old.jpg image/jpeg $t_old
put notes.txt text/plain $((now - 5 * 86400))
etag=$(tr -d '\r' <"$TMP/head" | sed -n 's/^etag: "\(.*\)"$/\1/Ip')
# UploadFileRemoteOperation.java (a changed file goes up with If-Match on the known tag)
cp "$TMP/notes2.txt" "$TMP/notes.txt"
row "upload over a known version" '200|201|204' -- "${alice[@]}" -T "$TMP/notes.txt" -H 'Content-Type: text/plain' \
  -H "If-Match: \"$etag\"" -H "OC-Total-Length: $(wc -c <"$TMP/notes.txt")" -H "X-OC-Mtime: $t_notes" "$BASE$F/notes.txt"
row "upload over a stale version" 412 -- "${alice[@]}" -T "$TMP/notes.txt" -H 'Content-Type: text/plain' \
  -H "If-Match: \"$etag\"" -H "X-OC-Mtime: $t_notes" "$BASE$F/notes.txt"

# ChunkedFileUploadRemoteOperation.java: the transfer is named by the file's
# MD5, chunks are six-digit numbers from 1, every request names the target.
up=$DAV/uploads/alice/$(md5sum <"$TMP/big.bin" | cut -d' ' -f1)
dest=(-H "Destination: $BASE$F/big.bin")
split -b $chunk -d -a 6 --numeric-suffixes=1 "$TMP/big.bin" "$TMP/chunk"
row "chunked: create transfer" 201 -- "${alice[@]}" -X MKCOL "${dest[@]}" "$BASE$up"
row "chunked: list transfer" 207 'x:n == 1' -- "${alice[@]}" "${pf1[@]}" "$(propfind "$CHUNKPROP")" "$BASE$up"
row "chunked: chunk 000001" '200|201|204' -- "${alice[@]}" -T "$TMP/chunk000001" -H 'Expect:' \
  -H 'Content-Type: application/octet-stream' "${dest[@]}" "$BASE$up/000001"
# after an interruption the upload starts over: chunks found are skipped by their lengths
row "chunked: list for resumption" 207 "x:files == ['$up/000001'] and p('$up/000001', 'd:getcontentlength') == '$chunk'" -- \
  "${alice[@]}" "${pf1[@]}" "$(propfind "$CHUNKPROP")" "$BASE$up"
for i in 2 3; do
  row "chunked: chunk 00000$i" '200|201|204' -- "${alice[@]}" -T "$TMP/chunk00000$i" -H 'Expect:' \
    -H 'Content-Type: application/octet-stream' "${dest[@]}" "$BASE$up/00000$i"
done
row "chunked: assemble" '200|201|204' -- "${alice[@]}" -X MOVE "${dest[@]}" -H 'Overwrite: T' \
  -H "X-OC-Mtime: $t_big" -H "X-OC-Ctime: $((t_big - 60))" "$BASE$up/.file"
row "chunked: content" 200 "same:$TMP/big.bin" -- "${alice[@]}" "$BASE$F/big.bin"
# UploadFileOperation reads the result back (ReadFileRemoteOperation.java)
row "chunked: read back" 207 "x:p('$F/big.bin', 'd:getlastmodified') == '$(rfc1123 $t_big)'" \
  "x:p('$F/big.bin', 'd:getcontentlength') == '$(wc -c <"$TMP/big.bin")'" -- \
  "${alice[@]}" "${pf0[@]}" "$(propfind "$FILEPROP")" "$BASE$F/big.bin"

# NextcloudKit+Upload.swift (uploadChunkAsync): a PROPFIND of the transfer,
# MKCOL only on 404, chunks "1", "2", ..., Destination and OC-Total-Length on
# every request, times as Swift prints a Double.
iup=$DAV/uploads/alice/8F2C6B0E-4E39-4C1B-9F0B-5B2A8F9D1C33
iosup=("${ios[@]}" -H "Destination: $BASE$F/ios.bin" -H 'OC-Total-Length: 2500000')
# NKProperties.swift, every case in order
IOSPROP='<d:displayname /><nc:share-download-limits />'$(printf '<d:%s />' getlastmodified getetag getcontenttype \
  resourcetype quota-available-bytes quota-used-bytes getcontentlength)$(
  printf '<%s xmlns="http://owncloud.org/ns"/>' permissions id fileid size favorite share-types owner-id \
    owner-display-name comments-unread checksums downloadURL data-fingerprint)$(
  printf '<%s xmlns="http://nextcloud.org/ns"/>' creation_time upload_time is-encrypted has-preview mount-type \
    rich-workspace note lock lock-owner lock-owner-editor lock-owner-displayname lock-owner-type lock-time \
    lock-timeout system-tags file-metadata-size file-metadata-gps metadata-photos-exif metadata-photos-gps \
    metadata-photos-original_date_time metadata-photos-place metadata-photos-size metadata-files-live-photo hidden)$(
  printf '<share-permissions xmlns="http://open-collaboration-services.org/ns"/>')$(
  printf '<share-permissions xmlns="http://open-cloud-mesh.org/ns"/>')
iospf() { printf '<?xml version="1.0" encoding="UTF-8"?>\n<d:propfind xmlns:d="DAV:" xmlns:oc="http://owncloud.org/ns" xmlns:nc="http://nextcloud.org/ns">\n    <d:prop>%s    </d:prop>\n</d:propfind>' "$IOSPROP"; }
split -b 1000000 -d -a 1 --numeric-suffixes=1 "$TMP/ios.bin" "$TMP/ichunk"
row "iOS chunked: look up transfer" 404 -- "${iosup[@]}" -X PROPFIND -H 'Depth: 0' -H 'Content-Type: application/xml' \
  -H 'Accept: application/xml' --data-binary "$(iospf)" "$BASE$iup"
row "iOS chunked: create transfer" 201 -- "${iosup[@]}" -X MKCOL "$BASE$iup"
for i in 1 2 3; do
  row "iOS chunked: chunk $i" '200|201|204' -- "${iosup[@]}" -T "$TMP/ichunk$i" -H 'Expect:' "$BASE$iup/$i"
done
row "iOS chunked: assemble" '200|201|204' -- "${iosup[@]}" -X MOVE -H 'Overwrite: T' -H 'Content-Type: application/xml' \
  -H "X-OC-MTime: $t_ios.25" -H "X-OC-CTime: $((t_ios - 60)).5" "$BASE$iup/.file"
row "iOS chunked: content" 200 "same:$TMP/ios.bin" -- "${ios[@]}" "$BASE$F/ios.bin"
row "iOS chunked: read back" 207 "x:p('$F/ios.bin', 'd:getlastmodified') == '$(rfc1123 $t_ios)'" -- \
  "${ios[@]}" -X PROPFIND -H 'Depth: 0' -H 'Content-Type: application/xml' --data-binary "$(iospf)" "$BASE$F/ios.bin"

# ---- browsing ----
# ReadFolderRemoteOperation.kt with WebdavUtils.getAllPropSet; WebdavEntry.kt parses the fields
row "list root" 207 "x:{'$F/', '$F/Photos/', '$F/notes.txt', '$F/big.bin', '$F/ios.bin'} == set(hrefs)" \
  "x:all(p(h, k) for h in hrefs for k in ('oc:id', 'oc:fileid', 'd:getetag', 'oc:permissions', 'oc:size'))" \
  "x:all(p(h, 'nc:has-preview') in ('true', 'false') for h in hrefs)" \
  "x:p('$F/notes.txt', 'd:getcontentlength') == '$(wc -c <"$TMP/notes.txt")'" -- \
  "${alice[@]}" "${pf1[@]}" "$(propfind "$ALLPROP")" "$BASE$F/"
row "list folder" 207 "x:sorted(files) == ['$F/Photos/blue.jpg', '$F/Photos/clip.mp4', '$F/Photos/old.jpg', '$F/Photos/red.jpg']" \
  "x:all(re.fullmatch(r'\d+', p(h, 'oc:fileid')) and p(h, 'd:getetag') and p(h, 'oc:permissions') for h in hrefs)" \
  "x:p('$F/Photos/red.jpg', 'd:getcontenttype') == 'image/jpeg'" \
  "x:p('$F/Photos/red.jpg', 'd:getlastmodified') == '$(rfc1123 $t_red)'" \
  "x:re.fullmatch(r'\d+', p('$F/Photos/red.jpg', 'nc:creation_time'))" \
  "x:p('$F/Photos/red.jpg', 'd:getcontentlength') == '$(wc -c <"$TMP/red.jpg")'" \
  ${jpeg:+"x:p('$F/Photos/red.jpg', 'nc:has-preview') == 'true'"} -- \
  "${alice[@]}" "${pf1[@]}" "$(propfind "$ALLPROP")" "$BASE$F/Photos/"
red_id=$(xget "p('$F/Photos/red.jpg', 'oc:fileid')")
# ReadFileRemoteOperation.java with WebdavUtils.getFilePropSet
row "read file" 207 "x:n == 1 and p('$F/notes.txt', 'd:getetag') and p('$F/notes.txt', 'oc:fileid')" \
  "x:p('$F/notes.txt', 'd:getlastmodified') == '$(rfc1123 $t_notes)'" -- \
  "${alice[@]}" "${pf0[@]}" "$(propfind "$FILEPROP")" "$BASE$F/notes.txt"
row "download" 200 "same:$TMP/notes.txt" -- "${alice[@]}" "$BASE$F/notes.txt"

# ---- thumbnails ----
# ThumbnailsCacheManager.java: grid icons of 128dp (384 px at 3x, 1024 and
# 2048 for a tablet's 512dp at 2x and 4x) and the resized image at half the
# screen (OwnCloudClientExtensions.kt getPreviewEndpoint)
for size in 384x384 1024x1024 2048x2048 540x1170; do
  photo_row "thumbnail $size" 200 'hdr:^Content-Type: image/jpeg' magic:ffd8 -- "${alice[@]}" \
    -H 'Cookie: nc_sameSiteCookielax=true;nc_sameSiteCookiestrict=true' -H 'OCS-APIREQUEST: true' \
    "$BASE/index.php/core/preview?fileId=$red_id&x=${size%x*}&y=${size#*x}&a=1&mode=cover&forceIcon=0"
done

# ---- avatars ----
# ThumbnailsCacheManager.java (file_avatar_px 512, keeps the ETag); NextcloudKit+API.swift downloadAvatar
row "avatar" 200 'hdr:^Content-Type: image/png' 'hdr:^ETag: ' magic:89504e47 -- "${alice[@]}" "$BASE/index.php/avatar/alice/512"
# the web front-end's dark-theme avatar
row "avatar, dark" 200 'hdr:^Content-Type: image/png' magic:89504e47 -- "${alice[@]}" "$BASE/index.php/avatar/alice/512/dark"
# the desktop client's avatar (AvatarJob in networkjobs.cpp)
row "avatar over DAV" 200 'hdr:^Content-Type: image/png' magic:89504e47 -- "${alice[@]}" "$BASE$DAV/avatars/alice/128.png"

# ---- favorites ----
# ToggleFavoriteRemoteOperation.java (jackrabbit PROPPATCH; 207 or 200 is success)
favorite() {
  printf '<?xml version="1.0" encoding="UTF-8" standalone="no"?><D:propertyupdate xmlns:D="DAV:"><D:%s><D:prop><oc:favorite xmlns:oc="http://owncloud.org/ns"%s</D:prop></D:%s></D:propertyupdate>' "$1" "$2" "$1"
}
row "favorite a photo" '207|200' -- "${alice[@]}" -X PROPPATCH -H 'Content-Type: text/xml; charset=UTF-8' \
  --data-binary "$(favorite set '>1</oc:favorite>')" "$BASE$F/Photos/red.jpg"
row "favorite a file" '207|200' -- "${alice[@]}" -X PROPPATCH -H 'Content-Type: text/xml; charset=UTF-8' \
  --data-binary "$(favorite set '>1</oc:favorite>')" "$BASE$F/notes.txt"
row "unfavorite" '207|200' -- "${alice[@]}" -X PROPPATCH -H 'Content-Type: text/xml; charset=UTF-8' \
  --data-binary "$(favorite remove '/>')" "$BASE$F/notes.txt"

# ---- searches ----
# SearchRemoteOperation.kt asks OPTIONS on the DAV root and searches only if SEARCH is allowed
row "search allowed" 200 'hdr:^Allow:.*\bSEARCH\b' -- "${alice[@]}" -X OPTIONS "$BASE$DAV"
# GalleryFragment.kt / GallerySearchTask.kt (GALLERY_SEARCH), newest first;
# the grid asks a thumbnail only where nc:has-preview is true
row "search: gallery" '207' \
  "x:files == ['$F/Photos/blue.jpg', '$F/Photos/clip.mp4', '$F/Photos/red.jpg', '$F/Photos/old.jpg'] and n == 4" \
  "x:p('$F/Photos/blue.jpg', 'd:getlastmodified') == '$(rfc1123 $t_blue)' and p('$F/Photos/blue.jpg', 'oc:fileid')" \
  ${jpeg:+"x:p('$F/Photos/blue.jpg', 'nc:has-preview') == 'true'"} -- \
  "${alice[@]}" "${search[@]}" "$(gallery alice $now)" "$BASE$DAV"
# the next page: endDate is the last timestamp already shown
row "search: gallery, next page" 207 "x:files == ['$F/Photos/red.jpg', '$F/Photos/old.jpg'] and n == 2" -- \
  "${alice[@]}" "${search[@]}" "$(gallery alice $t_clip)" "$BASE$DAV"
# DrawerActivity.java (FAVORITE_SEARCH: oc:favorite eq "yes", no order, no limit)
row "search: favorites" 207 "x:files == ['$F/Photos/red.jpg'] and n == 1" -- "${alice[@]}" "${search[@]}" \
  "$(ncsearch alice "$SEL_OTHER" "$(op eq "$(soc favorite)" yes)" '<d:orderby/>')" "$BASE$DAV"
# OCFileListFragment.java getRecentFilesSearchRemoteOperation: the last 14 days
# in Unix seconds and, from NcSearchMethod, the last 7 days as a date text
recent="<d:and>$(op lt "$LM" $now)$(op gt "$LM" $((now - 14 * 86400)))$(
  op gt "$LM" "$(date -u -d "@$((now - 7 * 86400))" +%Y-%m-%dT%H:%M:%SZ)")</d:and>"
row "search: recently modified" 207 \
  "x:files == ['$F/Photos/blue.jpg', '$F/Photos/clip.mp4', '$F/Photos/red.jpg', '$F/notes.txt']" -- \
  "${alice[@]}" "${search[@]}" "$(ncsearch alice "$SEL_OTHER" "$recent" "$BY_DATE" 100)" "$BASE$DAV"
# FolderPickerActivity.kt (FILE_SEARCH: displayname like %text%)
row "search: file name" 207 "x:files == ['$F/notes.txt']" -- "${alice[@]}" "${search[@]}" \
  "$(ncsearch alice "$SEL_OTHER" "$(op like "$(sd displayname)" %note%)" '<d:orderby/>')" "$BASE$DAV"
# FetchRemoteFileTask.kt (FILE_ID_SEARCH, opening a file by its id)
fileid_search() { ncsearch "$1" "$SEL_OTHER" "$(op eq "$(soc fileid)" "$2")" '<d:orderby/>'; }
row "search: file id" 207 "x:files == ['$F/Photos/red.jpg']" -- "${alice[@]}" "${search[@]}" \
  "$(fileid_search alice $red_id)" "$BASE$DAV"
# NextcloudKit+WebDAV.swift searchMedia (as of 9f29c5f^) with NKDataFileXML.swift's body:
# no OPTIONS first, dates as "yyyy-MM-dd'T'HH:mm:ssZZZZZ" in the phone's zone (here +02:00)
iso() { date -u -d "@$(($1 + 7200))" +%Y-%m-%dT%H:%M:%S+02:00; }
iosmedia() {
  printf '<?xml version="1.0"?>\n<d:searchrequest xmlns:d="DAV:" xmlns:oc="http://owncloud.org/ns" xmlns:nc="http://nextcloud.org/ns">\n<d:basicsearch>\n<d:select>\n    <d:prop>%s    </d:prop>\n</d:select>\n    <d:from>\n        <d:scope>\n            <d:href>/files/alice</d:href>\n            <d:depth>infinity</d:depth>\n        </d:scope>\n    </d:from>\n    <d:orderby>\n        <d:order>\n            <d:prop><d:getlastmodified/></d:prop>\n            <d:descending/>\n        </d:order>\n        <d:order>\n            <d:prop><d:displayname/></d:prop>\n            <d:descending/>\n        </d:order>\n    </d:orderby>\n    <d:where>\n        <d:and>\n        <d:or>\n            <d:like>\n                <d:prop><d:getcontenttype/></d:prop>\n                <d:literal>image/%%</d:literal>\n            </d:like>\n            <d:like>\n                <d:prop><d:getcontenttype/></d:prop>\n                <d:literal>video/%%</d:literal>\n            </d:like>\n        </d:or>\n        <d:or>\n            <d:and>\n                <d:lt>\n                    <d:prop><d:getlastmodified/></d:prop>\n                    <d:literal>%s</d:literal>\n                </d:lt>\n                <d:gt>\n                    <d:prop><d:getlastmodified/></d:prop>\n                    <d:literal>%s</d:literal>\n                </d:gt>\n            </d:and>\n        </d:or>\n        </d:and>\n    </d:where>\n    <d:limit>\n        <d:nresults>%s</d:nresults>\n    </d:limit>\n</d:basicsearch>\n</d:searchrequest>' \
    "$IOSPROP" "$1" "$2" "$3"
}
row "iOS search: media" 207 'has:<d:multistatus' 'has:<d:response>' \
  "x:files == ['$F/Photos/clip.mp4', '$F/Photos/red.jpg']" -- "${ios[@]}" -X SEARCH \
  -H 'Content-Type: application/xml' -H 'Accept: application/xml' \
  --data-binary "$(iosmedia "$(iso $((t_blue - 3600)))" "$(iso $((t_old + 60)))" 200)" "$BASE$DAV"

# ---- folder operations ----
row "create folder Work" 201 'hdr:^OC-FileId: ' -- "${alice[@]}" -X MKCOL "$BASE$F/Work/"
# CreateFolderRemoteOperation.java (405: FOLDER_ALREADY_EXISTS)
row "create folder, existing" 405 -- "${alice[@]}" -X MKCOL "$BASE$F/Work/"
# RenameFileRemoteOperation.java: the new name must not exist (HEAD), then MOVE with Overwrite: T
row "rename: new name is free" 404 -- "${alice[@]}" -I "$BASE$F/notes%202026.txt"
row "rename" 201 -- "${alice[@]}" -X MOVE -H "Destination: $BASE$F/notes%202026.txt" -H 'Overwrite: T' "$BASE$F/notes.txt"
# MoveFileOperation.java / MoveFileRemoteOperation.java (Overwrite: F; 201 or 204)
row "move" '201|204' -- "${alice[@]}" -X MOVE -H "Destination: $BASE$F/Work/notes%202026.txt" -H 'Overwrite: F' \
  "$BASE$F/notes%202026.txt"
# CopyFileOperation.java / CopyFileRemoteOperation.java (Overwrite: F; 412 is INVALID_OVERWRITE)
row "copy" '201|204' -- "${alice[@]}" -X COPY -H "Destination: $BASE$F/Work/copy.txt" -H 'Overwrite: F' \
  "$BASE$F/Work/notes%202026.txt"
row "copy onto an existing name" 412 -- "${alice[@]}" -X COPY -H "Destination: $BASE$F/Work/copy.txt" \
  -H 'Overwrite: F' "$BASE$F/Work/notes%202026.txt"
# RenameFileRemoteOperation.java for a folder (both paths end in "/")
row "rename folder" 201 -- "${alice[@]}" -X MOVE -H "Destination: $BASE$F/Archive/" -H 'Overwrite: T' "$BASE$F/Work/"
row "copied content" 200 "same:$TMP/notes.txt" -- "${alice[@]}" "$BASE$F/Archive/copy.txt"
# RemoveFileRemoteOperation.java
row "delete" 204 -- "${alice[@]}" -X DELETE "$BASE$F/Archive/copy.txt"

# ---- trash bin ----
row "delete a photo" 204 -- "${alice[@]}" -X DELETE "$BASE$F/Photos/old.jpg"
# ReadTrashbinFolderRemoteOperation.java; TrashbinFile.java parses oc:id as a
# number (getLocalId, the id of the trash thumbnail)
old="find('nc:trashbin-filename', 'old.jpg')"
row "trash: list" 207 "x:$old in files" "x:p($old, 'nc:trashbin-original-location') == 'Photos/old.jpg'" \
  "x:re.fullmatch(r'\d+', p($old, 'nc:trashbin-deletion-time'))" \
  "x:p($old, 'd:getcontentlength') == '$(wc -c <"$TMP/old.jpg")'" "x:re.fullmatch(r'\d+', p($old, 'oc:id'))" -- \
  "${alice[@]}" "${pf1[@]}" "$(propfind "$TRASHPROP")" "$BASE$DAV/trashbin/alice/trash/"
item=$(xget "$old") trash_id=$(xget "p($old, 'oc:id')")
# ThumbnailsCacheManager.java (a trashed image)
photo_row "trash: thumbnail" 200 'hdr:^Content-Type: image/jpeg' -- "${alice[@]}" \
  -H 'Cookie: nc_sameSiteCookielax=true;nc_sameSiteCookiestrict=true' -H 'OCS-APIREQUEST: true' \
  "$BASE/index.php/apps/files_trashbin/preview?fileId=$trash_id&x=384&y=384"
# RemoteTrashbinRepository.kt / RestoreTrashbinFileRemoteOperation.java (the target is the trashed file's name)
row "trash: restore" '201|204' -- "${alice[@]}" -X MOVE -H "Destination: $BASE$DAV/trashbin/alice/restore/old.jpg" \
  -H 'Overwrite: T' "$BASE$item"
row "trash: restored" 200 "same:$TMP/old.jpg" -- "${alice[@]}" "$BASE$F/Photos/old.jpg"

# ---- unified search ----
# UnifiedSearchProvidersRemoteOperation.kt
row "unified search: providers" 200 'j:any(p["id"] == "files" and p["name"] for p in d["ocs"]["data"])' -- \
  "${alice[@]}" -H 'OCS-APIREQUEST: true' "$BASE/ocs/v2.php/search/providers?format=json"
# UnifiedSearchRemoteOperation.kt / SearchOnProviderTask.kt (limit 5); SearchResultEntry.kt
row "unified search: files" 200 \
  'j:[e for e in d["ocs"]["data"]["entries"] if e["title"] == "red.jpg" and str(e["attributes"]["fileId"]) == "'"$red_id"'"]' \
  'j:all(isinstance(e[k], str) for e in d["ocs"]["data"]["entries"] for k in ("subline", "resourceUrl", "thumbnailUrl"))' -- \
  "${alice[@]}" -H 'OCS-APIREQUEST: true' "$BASE/ocs/v2.php/search/providers/files/search?format=json&term=red&limit=5"

# ---- bob stays out of alice's answers ----
row "isolation: bob's folder" 403 -- "${alice[@]}" -I "$BASE$DAV/files/bob/"
row "isolation: bob's file id" 207 'x:n == 0' -- "${alice[@]}" "${search[@]}" "$(fileid_search alice $bob_id)" "$BASE$DAV"
row "isolation: bob's scope" '207|403' "not:$DAV/files/bob/" -- "${alice[@]}" "${search[@]}" \
  "$(gallery bob $now)" "$BASE$DAV"
row "isolation: unified search" 200 'j:not [e for e in d["ocs"]["data"]["entries"] if "bob" in e["title"]]' -- \
  "${alice[@]}" -H 'OCS-APIREQUEST: true' "$BASE/ocs/v2.php/search/providers/files/search?format=json&term=bob&limit=5"
row "isolation: bob's thumbnail" 404 -- "${alice[@]}" -H 'OCS-APIREQUEST: true' \
  "$BASE/index.php/core/preview?fileId=$bob_id&x=384&y=384&a=1&mode=cover&forceIcon=0"

((missed == 0)) || fail "$missed mismatches"
echo "mobile requests: ok"
