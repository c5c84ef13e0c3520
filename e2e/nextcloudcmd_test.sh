#!/usr/bin/env bash
# The Nextcloud desktop client's command-line sync (nextcloudcmd) against the
# server. Client A signs in with the account password, client B with an app
# password obtained through Login Flow v2 (driven by curl as a browser would).
# A uploads a generated tree, B syncs it down; changes on A and then on B reach
# the other side after one sync each, renames travel as MOVE, deleted items
# land in the trash, a sync with nothing changed transfers nothing, and a
# revoked app password stops working. nextcloudcmd exits 0 even when it skipped
# files, so every step compares the trees (A, B and the server's files folder)
# instead of trusting its exit status. When a step fails, the client's logs,
# the server's log and the request lists are kept in e2e/artifacts/nextcloudcmd/.
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
command -v nextcloudcmd >/dev/null || fail "nextcloudcmd not installed (package nextcloud-desktop-cmd)"
artifacts=$here/artifacts/nextcloudcmd
rm -rf "$artifacts"
start_server "$bin"
fail() {
  echo "FAIL: $*" >&2
  mkdir -p "$artifacts"
  cp "$TMP"/server.log "$TMP"/ncc-*.log "$TMP"/req-*.log "$artifacts/" 2>/dev/null || true
  echo "logs kept in $artifacts" >&2
  exit 1
}
FERNHOLD_PASSWORD=alice-secret "$bin" -config "$CFG" user add alice 2>/dev/null

files=$TMP/data/alice/files
A=$TMP/a B=$TMP/b
mkdir -p "$TMP/home" "$A" "$B" "$TMP/gone"
# The client must not read or write the real home's settings.
export HOME=$TMP/home XDG_CONFIG_HOME=$TMP/home/.config XDG_DATA_HOME=$TMP/home/.local/share
tree() { python3 "$here/synctree.py" "$@"; }
same() { tree compare "$@" >"$TMP/compare.out" || fail "$what: trees differ: $(cat "$TMP/compare.out")"; }

# sync A|B: one nextcloudcmd run of client A (the account password) or B (the
# app password), both on the command line. Its output goes to
# $TMP/ncc-N.log and the access log lines of its WebDAV requests to
# $TMP/req-N.log (as "METHOD STATUS PATH").
run=0
sync() {
  local before rc=0 creds=(-u alice -p alice-secret) dir=$A
  [[ $1 == B ]] && creds=(-u alice -p "$app_pass") dir=$B
  run=$((run + 1))
  before=$(wc -l <"$TMP/server.log")
  nextcloudcmd --non-interactive "${creds[@]}" "$dir" "$BASE" </dev/null >"$TMP/ncc-$run.log" 2>&1 || rc=$?
  sleep 0.2 # the server logs a request after it has answered it
  tail -n "+$((before + 1))" "$TMP/server.log" | grep -E ' req m=[A-Z]+ path="?/remote\.php/dav/.*nextcloudcmd' |
    sed -E 's/.* req m=([A-Z]+) path=("[^"]*"|[^ ]*) status=([0-9]+).*/\1 \3 \2/' >"$TMP/req-$run.log" || true
  ((rc == 0)) || fail "$what: nextcloudcmd exited $rc: $(grep -iE 'error|fatal' "$TMP/ncc-$run.log" | tail -5)"
  ! grep -q '^Usage: nextcloudcmd' "$TMP/ncc-$run.log" || fail "$what: nextcloudcmd did not take its arguments"
}
# count METHOD [STATUS]: how many such requests the last run made.
count() { grep -c "^$1 ${2:-}" "$TMP/req-$run.log" || true; }
# expect "METHOD[ STATUS]=N ...": the last run's request counts.
expect() {
  local e m n
  for e in "$@"; do
    m=${e%=*} n=${e##*=}
    [[ $(count "$m") == "$n" ]] ||
      fail "$what: expected $n of '$m', saw $(count "$m"): $(grep -v '^PROPFIND' "$TMP/req-$run.log" | head -20)"
  done
}
# in_trash NAME ORIG_DIR COPY: the item deleted from ORIG_DIR/NAME is in the
# trash, equal to COPY (a copy taken before the deletion).
in_trash() {
  local id
  id=$(python3 - "$TMP/fernhold.db" "$1" "$2" <<'EOF'
import sqlite3, sys
db = sqlite3.connect("file:%s?mode=ro" % sys.argv[1], uri=True)
rows = db.execute("SELECT id FROM trash WHERE owner = 'alice' AND name = ? AND orig_dir = ?",
                  (sys.argv[2], sys.argv[3])).fetchall()
print(rows[0][0] if len(rows) == 1 else "")
EOF
)
  [[ -n $id ]] || fail "$what: no single trash record for $2/$1"
  local item=$TMP/data/alice/trash/$id
  if [[ -d $3 ]]; then
    same "$3" "$item"
  else
    cmp -s "$3" "$item" || fail "$what: trash item $id differs from the deleted $2/$1"
  fi
}

# ---- Login Flow v2: the app password for client B ----
what="login flow"
start=$(curl -sf -X POST -A 'nextcloudcmd-e2e' "$BASE/index.php/login/v2") || fail "$what: start refused"
read -r poll_token poll_url login_url < <(python3 -c '
import json, sys
d = json.load(sys.stdin)
print(d["poll"]["token"], d["poll"]["endpoint"], d["login"])' <<<"$start") || fail "$what: start reply: $start"
[[ $(curl -s -o /dev/null -w '%{http_code}' -X POST --data-urlencode "token=$poll_token" "$poll_url") == 404 ]] ||
  fail "$what: a poll before sign-in must answer 404"
# The browser's part: load the flow page, send its form with the credentials
# (hidden fields such as an anti-forgery token go back as they came).
jar=$TMP/cookies
curl -sf -c "$jar" -b "$jar" -o "$TMP/flow.html" "$login_url" || fail "$what: flow page"
form=()
while IFS= read -r field; do form+=(--data-urlencode "$field"); done < <(python3 - "$TMP/flow.html" <<'EOF'
import html.parser, sys
class P(html.parser.HTMLParser):
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "input" and a.get("type") == "hidden" and a.get("name"):
            print("%s=%s" % (a["name"], a.get("value") or ""))
P().feed(open(sys.argv[1], encoding="utf-8").read())
EOF
)
signin() {
  curl -s -o "$TMP/flow-done.html" -w '%{http_code}' -c "$jar" -b "$jar" -X POST "${form[@]}" \
    --data-urlencode user=alice --data-urlencode "password=$1" "$login_url"
}
signin wrong-secret >/dev/null
[[ $(curl -s -o /dev/null -w '%{http_code}' -X POST --data-urlencode "token=$poll_token" "$poll_url") == 404 ]] ||
  fail "$what: a wrong password on the flow page must not complete the flow"
code=$(signin alice-secret)
[[ $code == 200 ]] || fail "$what: sign-in on the flow page answered $code"
polled=$(curl -sf -X POST --data-urlencode "token=$poll_token" "$poll_url") || fail "$what: poll after sign-in"
read -r login_name app_pass < <(python3 -c '
import json, sys
d = json.load(sys.stdin)
print(d["loginName"], d["appPassword"])' <<<"$polled") || fail "$what: poll reply: $polled"
[[ $login_name == alice && -n $app_pass && $app_pass != alice-secret ]] || fail "$what: poll reply: $polled"
[[ $(curl -s -o /dev/null -w '%{http_code}' -X POST --data-urlencode "token=$poll_token" "$poll_url") == 404 ]] ||
  fail "$what: the app password must be handed out once"

# ---- first sync up (account password), then down (app password) ----
what="first sync"
tree gen "$A"
nfiles=$(find "$A" -type f | wc -l)
sync A
same "$A" "$files"
expect "PUT 201=$nfiles" "GET=0"
what="sync down"
sync B
same "$A" "$B" "$files"
expect "GET 200=$nfiles" "PUT=0"

# ---- changes on A: edit, rename a file, rename a folder, move, delete ----
what="changes on A"
for p in "Docs & Notes/R&D 1.md" "hash#tag/café 4" "Docs & Notes/100% done/deeper still/tag # 3.csv" \
  "note 0.txt" "Grüße/Straße 5.txt"; do
  [[ -f $A/$p ]] || fail "generated tree lacks $p"
done
echo "an edit, Grüße" >>"$A/Docs & Notes/R&D 1.md"
touch -d '2023-05-06 07:08:09' "$A/Docs & Notes/R&D 1.md"
mv "$A/hash#tag/café 4" "$A/hash#tag/café 4 renamed & #2"
mv "$A/Docs & Notes/100% done" "$A/Docs & Notes/100% fertig ✓"
mv "$A/note 0.txt" "$A/a b/c d/note 0.txt"
cp -p "$A/Grüße/Straße 5.txt" "$TMP/gone/file"
rm "$A/Grüße/Straße 5.txt"
sync A
same "$A" "$files"
expect "PUT 204=1" "PUT=1" "MOVE 201=3" "MOVE=3" "DELETE 204=1" "DELETE=1" "GET=0"
in_trash "Straße 5.txt" "Grüße" "$TMP/gone/file"
what="changes on A, synced to B"
sync B
same "$A" "$B" "$files"
# Renames are recognised by file id: B renames locally and fetches only the edit.
expect "GET 200=1" "GET=1" "PUT=0" "MOVE=0" "DELETE=0"

# ---- changes on B: delete a folder, add a file ----
what="changes on B"
cp -a "$B/hash#tag" "$TMP/gone/folder"
rm -r "$B/hash#tag"
printf 'new on B\n' >"$B/Grüße/neu #1 & 2%.txt"
touch -d '2022-02-03 04:05:06' "$B/Grüße/neu #1 & 2%.txt"
sync B
same "$B" "$files"
expect "PUT 201=1" "PUT=1" "DELETE 204=1" "DELETE=1" "GET=0"
in_trash "hash#tag" "" "$TMP/gone/folder"
what="changes on B, synced to A"
sync A
same "$A" "$B" "$files"
expect "GET 200=1" "GET=1" "PUT=0" "MOVE=0" "DELETE=0"

# ---- nothing changed: nothing transferred ----
for side in A B; do
  what="no-change sync of $side"
  sync "$side"
  expect "PUT=0" "GET=0" "MOVE=0" "DELETE=0" "MKCOL=0"
  [[ -s $TMP/req-$run.log ]] || fail "$what: no request seen at all"
done
same "$A" "$B" "$files"

# ---- revoking the app password ----
what="app password revocation"
dav=$BASE/remote.php/dav/files/alice/
propfind() { curl -s -o /dev/null -w '%{http_code}' -X PROPFIND -H 'Depth: 0' -u "alice:$1" "$dav"; }
[[ $(propfind "$app_pass") == 207 ]] || fail "$what: the app password does not work before"
code=$(curl -s -o "$TMP/revoke.out" -w '%{http_code}' -X DELETE -u "alice:$app_pass" -H 'OCS-APIREQUEST: true' \
  "$BASE/ocs/v2.php/core/apppassword")
[[ $code == 200 ]] || fail "$what: DELETE apppassword answered $code: $(cat "$TMP/revoke.out")"
[[ $(propfind "$app_pass") == 401 ]] || fail "$what: the revoked app password still works"
[[ $(propfind alice-secret) == 207 ]] || fail "$what: the account password stopped working"
echo "nextcloudcmd: ok ($nfiles files, $run syncs)"
