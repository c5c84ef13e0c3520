#!/usr/bin/env bash
# Large files through the desktop client's chunked uploads (nextcloudcmd with
# a small fixed chunk size): client A uploads a 64 MiB file and one of
# 25,000,001 bytes, client B downloads them, and all three trees (A, B, the
# server's files) are equal in bytes and modification times. Then an upload
# stopped halfway (the client killed) resumes on the next sync without
# sending again the chunks the server already has, and the transfer folder
# is gone once the file is in place. Both clients then change the large
# file: the second to sync keeps its edit as a conflict copy. Logs are kept in
# e2e/artifacts/nextcloudcmd_chunked/ when a step fails.
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
command -v nextcloudcmd >/dev/null || fail "nextcloudcmd not installed (package nextcloud-desktop-cmd)"
artifacts=$here/artifacts/nextcloudcmd_chunked
rm -rf "$artifacts"
start_server "$bin"
fail() {
  echo "FAIL: $*" >&2
  mkdir -p "$artifacts"
  cp "$TMP"/server.log "$TMP"/ncc-*.log "$artifacts/" 2>/dev/null || true
  echo "logs kept in $artifacts" >&2
  exit 1
}
FERNHOLD_PASSWORD=alice-secret "$bin" -config "$CFG" user add alice 2>/dev/null

files=$TMP/data/alice/files
A=$TMP/a B=$TMP/b
mkdir -p "$TMP/home" "$A" "$B"
export HOME=$TMP/home XDG_CONFIG_HOME=$TMP/home/.config XDG_DATA_HOME=$TMP/home/.local/share
# Every chunk of 5,000,000 bytes, whatever the client measures.
export OWNCLOUD_CHUNK_SIZE=5000000 OWNCLOUD_MIN_CHUNK_SIZE=5000000 OWNCLOUD_MAX_CHUNK_SIZE=5000000
export OWNCLOUD_TARGET_CHUNK_UPLOAD_DURATION=0
same() { python3 "$here/synctree.py" compare "$@" >"$TMP/compare.out" || fail "$what: trees differ: $(cat "$TMP/compare.out")"; }
run=0
sync() {
  local dir=$A
  [[ $1 == B ]] && dir=$B
  run=$((run + 1))
  nextcloudcmd --non-interactive -u alice -p alice-secret "$dir" "$BASE" </dev/null >"$TMP/ncc-$run.log" 2>&1 ||
    fail "$what: nextcloudcmd exited $?"
}
# Chunk PUTs the server answered so far.
chunk_puts() { grep -cE ' req m=PUT path="?/remote\.php/dav/uploads/alice/[^/]+/[^/ "]+"? status=201' "$TMP/server.log" || true; }

what="chunked upload"
head -c 67108864 /dev/urandom >"$A/sixty-four.bin"
head -c 25000001 /dev/urandom >"$A/odd size.bin"
touch -d '2021-03-04 05:06:07' "$A/odd size.bin"
sync A
same "$A" "$files"
puts=$(chunk_puts)
# 14 chunks for 64 MiB, 6 for the other (the last of one byte).
((puts == 20)) || fail "$what: expected 20 chunk uploads, saw $puts"
[[ -z $(ls -A "$TMP/data/alice/tmp/chunks" 2>/dev/null) ]] || fail "$what: transfers left: $(ls "$TMP/data/alice/tmp/chunks")"

what="download"
sync B
same "$A" "$B" "$files"

what="resumed upload"
head -c 100000000 /dev/urandom >"$A/resumed.bin"
before=$(chunk_puts)
nextcloudcmd --non-interactive -u alice -p alice-secret "$A" "$BASE" </dev/null >"$TMP/ncc-stopped.log" 2>&1 &
client=$!
for _ in $(seq 600); do
  (($(chunk_puts) - before >= 8)) && break
  sleep 0.05
done
kill -KILL "$client" 2>/dev/null || true
wait "$client" 2>/dev/null || true
sent=$(($(chunk_puts) - before))
((sent >= 8 && sent < 20)) || fail "$what: the client was stopped after $sent chunks, expected 8 to 19"
[[ ! -e $files/resumed.bin ]] || fail "$what: the file appeared before its last chunk"
before=$(chunk_puts)
sync A
again=$(($(chunk_puts) - before))
# 20 chunks in all: the ones stored before the stop are not sent again.
((again <= 20 - sent + 1)) || fail "$what: $again chunks sent after resuming, $sent were stored already"
same "$A" "$files"
[[ -z $(ls -A "$TMP/data/alice/tmp/chunks" 2>/dev/null) ]] || fail "$what: transfers left: $(ls "$TMP/data/alice/tmp/chunks")"
what="conflict"
# Both clients change the large file; A syncs first. B then gets A's version
# and keeps its own edit beside it as a conflict copy: no edit is lost.
sync B
head -c 30000000 /dev/urandom >"$A/sixty-four.bin"
head -c 20000000 /dev/urandom >"$B/sixty-four.bin"
cp "$B/sixty-four.bin" "$TMP/b-edit.bin"
sync A
cmp -s "$A/sixty-four.bin" "$files/sixty-four.bin" || fail "$what: A's edit did not reach the server"
sync B
cmp -s "$A/sixty-four.bin" "$B/sixty-four.bin" || fail "$what: B did not get A's edit"
copy=$(find "$B" -maxdepth 1 -name 'sixty-four*conflict*' | head -1)
[[ -n $copy ]] || fail "$what: no conflict copy on B: $(ls "$B")"
cmp -s "$copy" "$TMP/b-edit.bin" || fail "$what: the conflict copy is not B's edit"
echo "nextcloudcmd chunked: ok ($puts chunks, resumed after $sent with $again more)"
