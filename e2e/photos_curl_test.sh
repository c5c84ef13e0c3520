#!/usr/bin/env bash
# Photo albums with curl against the built server: an album is made, two
# photos are added by COPY from the files tree, the album is listed, a photo
# is downloaded whole and in part and taken out again, the album is renamed
# and deleted; the files themselves never move. Then a file is found by its
# id with SEARCH.
set -euo pipefail
bin=$1
source "$(dirname "$0")/lib.sh"
start_server "$bin"
FERNHOLD_PASSWORD=alice-secret "$bin" -config "$CFG" user add alice 2>/dev/null
files=$BASE/remote.php/dav/files/alice
albums=$BASE/remote.php/dav/photos/alice/albums
auth=(-u alice:alice-secret)
disk=$TMP/data/alice/files
req() { curl -s -o "$TMP/out" -w '%{http_code}' "${auth[@]}" "$@"; }
expect() { local want=$1 what=$2 code; shift 2; code=$(req "$@"); [[ $code == "$want" ]] || fail "$what gave $code: $(cat "$TMP/out")"; }
responses() { grep -o '<d:response>' "$TMP/out" | wc -l; }

head -c 40000 /dev/urandom >"$TMP/one.jpg"
head -c 30000 /dev/urandom >"$TMP/two.jpg"
expect 201 MKCOL -X MKCOL "$files/Camera"
expect 201 "PUT one" -T "$TMP/one.jpg" "$files/Camera/one.jpg"
expect 201 "PUT two" -T "$TMP/two.jpg" "$files/Camera/two.jpg"
expect 201 "album MKCOL" -X MKCOL "$albums/Summer%20%26%20sea"
expect 201 "COPY one" -X COPY -H "Destination: $albums/Summer%20%26%20sea/one.jpg" "$files/Camera/one.jpg"
expect 201 "COPY two" -X COPY -H "Destination: $albums/Summer%20%26%20sea/two.jpg" "$files/Camera/two.jpg"
expect 204 "COPY one again" -X COPY -H "Destination: $albums/Summer%20%26%20sea/one.jpg" "$files/Camera/one.jpg"
[[ $(find "$disk" -type f | wc -l) == 2 ]] || fail "files tree changed: $(find "$disk" -type f)"

expect 207 "albums PROPFIND" -X PROPFIND -H 'Depth: 1' "$albums/"
grep -q '<d:href>/remote.php/dav/photos/alice/albums/Summer%20&amp;%20sea/</d:href>' "$TMP/out" ||
  fail "album not listed: $(cat "$TMP/out")"
grep -q '<nc:nbItems>2</nc:nbItems>' "$TMP/out" || fail "count: $(cat "$TMP/out")"

expect 207 "album PROPFIND" -X PROPFIND -H 'Depth: 1' "$albums/Summer%20%26%20sea/"
[[ $(responses) == 3 ]] || fail "album listing: $(cat "$TMP/out")"
one=$(grep -o 'Summer%20&amp;%20sea/[0-9]*-one\.jpg' "$TMP/out" | head -n1 | sed 's/.*\///')
two=$(grep -o 'Summer%20&amp;%20sea/[0-9]*-two\.jpg' "$TMP/out" | head -n1 | sed 's/.*\///')
[[ -n $one && -n $two ]] || fail "items not listed: $(cat "$TMP/out")"

expect 200 "GET of a photo" "$albums/Summer%20%26%20sea/$one"
cmp -s "$TMP/one.jpg" "$TMP/out" || fail "photo bytes differ"
expect 206 "range of a photo" -H 'Range: bytes=10-19' "$albums/Summer%20%26%20sea/$one"
cmp -s "$TMP/out" <(tail -c +11 "$TMP/one.jpg" | head -c 10) || fail "range bytes differ"

expect 204 "DELETE of a photo" -X DELETE "$albums/Summer%20%26%20sea/$two"
[[ -f $disk/Camera/two.jpg ]] || fail "the removed photo's file is gone"
expect 207 "album after removal" -X PROPFIND -H 'Depth: 1' "$albums/Summer%20%26%20sea/"
[[ $(responses) == 2 ]] || fail "album after removal: $(cat "$TMP/out")"

expect 201 "rename" -X MOVE -H "Destination: $albums/Winter" "$albums/Summer%20%26%20sea"
expect 404 "old name" -X PROPFIND "$albums/Summer%20%26%20sea/"
expect 200 "GET through the new name" "$albums/Winter/$one"
cmp -s "$TMP/one.jpg" "$TMP/out" || fail "photo bytes differ after rename"

id=${one%%-*}
body="<?xml version=\"1.0\"?><d:searchrequest xmlns:d=\"DAV:\" xmlns:oc=\"http://owncloud.org/ns\"><d:basicsearch><d:select><d:prop><oc:fileid/></d:prop></d:select><d:from><d:scope><d:href>/files/alice</d:href><d:depth>infinity</d:depth></d:scope></d:from><d:where><d:eq><d:prop><oc:fileid/></d:prop><d:literal>$id</d:literal></d:eq></d:where></d:basicsearch></d:searchrequest>"
expect 207 SEARCH -X SEARCH -H 'Content-Type: text/xml' --data-binary "$body" "$BASE/remote.php/dav/"
grep -q '<d:href>/remote.php/dav/files/alice/Camera/one.jpg</d:href>' "$TMP/out" || fail "search: $(cat "$TMP/out")"

expect 204 "album DELETE" -X DELETE "$albums/Winter"
expect 207 "albums after delete" -X PROPFIND -H 'Depth: 1' "$albums/"
[[ $(responses) == 1 ]] || fail "albums after delete: $(cat "$TMP/out")"
cmp -s "$TMP/one.jpg" "$disk/Camera/one.jpg" && cmp -s "$TMP/two.jpg" "$disk/Camera/two.jpg" ||
  fail "files changed"
echo "photos curl: ok"
