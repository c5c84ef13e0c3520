#!/usr/bin/env bash
# WebDAV downloads and uploads with curl against the built server: PUT with a
# client modification time, GET of ranges and with If-None-Match, a refused
# password, and a clean stop on SIGTERM.
set -euo pipefail
bin=$1
source "$(dirname "$0")/lib.sh"
start_server "$bin"
FERNHOLD_PASSWORD=alice-secret "$bin" -config "$CFG" user add alice 2>/dev/null
url=$BASE/remote.php/dav/files/alice
auth=(-u alice:alice-secret)

head -c 100000 /dev/urandom >"$TMP/blob"
code=$(curl -s -o /dev/null -w '%{http_code}' "${auth[@]}" -H 'X-OC-Mtime: 1700000000' \
  -D "$TMP/put.h" -T "$TMP/blob" "$url/blob%20one.bin")
[[ $code == 201 ]] || fail "PUT gave $code"
grep -qi '^X-OC-MTime: accepted' "$TMP/put.h" || fail "no X-OC-MTime in $(cat "$TMP/put.h")"
etag=$(grep -i '^ETag:' "$TMP/put.h" | tr -d '\r' | cut -d' ' -f2)
[[ $(stat -c %Y "$TMP/data/alice/files/blob one.bin") == 1700000000 ]] || fail "mtime not applied"

curl -s "${auth[@]}" -o "$TMP/back" "$url/blob%20one.bin"
cmp -s "$TMP/blob" "$TMP/back" || fail "downloaded bytes differ"

code=$(curl -s -o "$TMP/part" -w '%{http_code}' "${auth[@]}" -H 'Range: bytes=10-19' "$url/blob%20one.bin")
[[ $code == 206 ]] || fail "range gave $code"
cmp -s "$TMP/part" <(tail -c +11 "$TMP/blob" | head -c 10) || fail "range bytes differ"

code=$(curl -s -o /dev/null -w '%{http_code}' "${auth[@]}" -H "If-None-Match: $etag" "$url/blob%20one.bin")
[[ $code == 304 ]] || fail "If-None-Match gave $code"

# Replacing gives 204 and a new tag.
code=$(curl -s -o /dev/null -w '%{http_code}' "${auth[@]}" -D "$TMP/put2.h" -T /etc/hostname "$url/blob%20one.bin")
[[ $code == 204 ]] || fail "second PUT gave $code"
etag2=$(grep -i '^ETag:' "$TMP/put2.h" | tr -d '\r' | cut -d' ' -f2)
[[ $etag2 != "$etag" ]] || fail "tag unchanged after rewrite"

code=$(curl -s -o /dev/null -w '%{http_code}' -u alice:wrong "$url/blob%20one.bin")
[[ $code == 401 ]] || fail "wrong password gave $code"

start=$(date +%s%N)
stop_server
elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
[[ $SERVER_RC == 0 ]] || fail "serve exited $SERVER_RC after SIGTERM"
# Idle, it must not sit out the 10-second shutdown deadline.
(( elapsed < 5000 )) || fail "stopping took $elapsed ms"
grep -q 'INFO req m=PUT path=/remote.php/dav/files/alice/blob%20one.bin status=201' "$TMP/server.log" ||
  fail "access log: $(cat "$TMP/server.log")"
echo "webdav curl: ok (stopped in $elapsed ms)"
