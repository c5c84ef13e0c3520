#!/usr/bin/env bash
# The trash bin over WebDAV with curl against the built server: a deleted
# file is listed with its original place, downloaded whole and in part,
# restored by MOVE, deleted again and purged by emptying the trash.
set -euo pipefail
bin=$1
source "$(dirname "$0")/lib.sh"
start_server "$bin"
FERNHOLD_PASSWORD=alice-secret "$bin" -config "$CFG" user add alice 2>/dev/null
files=$BASE/remote.php/dav/files/alice
trash=$BASE/remote.php/dav/trashbin/alice/trash
auth=(-u alice:alice-secret)
disk=$TMP/data/alice
req() { curl -s -o "$TMP/out" -w '%{http_code}' "${auth[@]}" "$@"; }
expect() { local want=$1 what=$2 code; shift 2; code=$(req "$@"); [[ $code == "$want" ]] || fail "$what gave $code: $(cat "$TMP/out")"; }
listing() { expect 207 "PROPFIND of the trash" -X PROPFIND -H 'Depth: 1' "$trash/"; }

head -c 50000 /dev/urandom >"$TMP/blob"
expect 201 MKCOL -X MKCOL "$files/Docs"
expect 201 PUT -T "$TMP/blob" "$files/Docs/report.bin"
expect 201 PUT -T /etc/hostname "$files/other.txt"
expect 204 DELETE -X DELETE "$files/Docs/report.bin"
[[ ! -e $disk/files/Docs/report.bin ]] || fail "deleted file still in place"
[[ $(ls "$disk/trash" | wc -l) == 1 ]] || fail "trash folder: $(ls "$disk/trash")"

listing
name=$(grep -o 'report\.bin\.d[0-9]*' "$TMP/out" | head -n1)
[[ -n $name ]] || fail "item not listed: $(cat "$TMP/out")"
grep -q "<d:href>/remote.php/dav/trashbin/alice/trash/$name</d:href>" "$TMP/out" || fail "href: $(cat "$TMP/out")"
grep -q '<nc:trashbin-original-location>Docs/report.bin</nc:trashbin-original-location>' "$TMP/out" ||
  fail "original location: $(cat "$TMP/out")"

expect 200 "GET of the trashed file" "$trash/$name"
cmp -s "$TMP/blob" "$TMP/out" || fail "trashed bytes differ"
expect 206 "range of the trashed file" -H 'Range: bytes=100-199' "$trash/$name"
cmp -s "$TMP/out" <(tail -c +101 "$TMP/blob" | head -c 100) || fail "range bytes differ"

expect 201 "restore" -X MOVE -H "Destination: $files/ignored.bin" "$trash/$name"
cmp -s "$TMP/blob" "$disk/files/Docs/report.bin" || fail "restored file differs"
[[ ! -e $disk/files/ignored.bin ]] || fail "restore followed the Destination"
[[ -z $(ls "$disk/trash") ]] || fail "trash not empty after restore: $(ls "$disk/trash")"
listing
! grep -q 'report\.bin\.d' "$TMP/out" || fail "restored item still listed"
expect 200 "GET of the restored file" "$files/Docs/report.bin"
cmp -s "$TMP/blob" "$TMP/out" || fail "restored file served differently"

expect 204 "second DELETE" -X DELETE "$files/Docs/report.bin"
expect 204 "DELETE of other.txt" -X DELETE "$files/other.txt"
[[ $(ls "$disk/trash" | wc -l) == 2 ]] || fail "trash folder: $(ls "$disk/trash")"
expect 204 "emptying the trash" -X DELETE "$trash"
[[ -z $(ls "$disk/trash") ]] || fail "trash not empty: $(ls "$disk/trash")"
[[ ! -e $disk/files/Docs/report.bin && ! -e $disk/files/other.txt ]] || fail "files came back"
listing
[[ $(grep -o '<d:response>' "$TMP/out" | wc -l) == 1 ]] || fail "listing after emptying: $(cat "$TMP/out")"
expect 404 "GET of a purged item" "$trash/$name"
echo "trash bin curl: ok"
