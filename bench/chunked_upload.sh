#!/usr/bin/env bash
# Uploads in pieces beside a single PUT: a file of SIZE_MIB sent with curl as
# one PUT, then as chunks of CHUNK_MIB plus the final MOVE, in one run on
# loopback; the server's peak resident memory during the chunked upload; and
# the final MOVE of a BIG_MIB upload timed alone (the desktop client gives
# that request 60 seconds), with the time until the server has removed that
# upload's chunks after its reply. It only prints figures: the exit status
# says whether the harness could run, never whether a figure met its target.
#
# usage: bash bench/chunked_upload.sh [build-dir]      (default build-dir: build)
#
# environment:
#   SIZE_MIB=1024   the file sent both ways
#   CHUNK_MIB=10    chunk size
#   BIG_MIB=2500    the upload whose final MOVE is timed alone (0: skip)
#   PAR=4           chunks sent at once
#   KEEP_TMP=1      keep the temp folder and print its path
#
# Needs: curl, python3 (free ports). The files are made in the temp folder,
# on the same disk as the server's data.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
build=${1:-build}
bin=$(cd "$build" && pwd)/fernhold
[[ -x $bin ]] || { echo "no server binary at $bin"; exit 1; }
SIZE_MIB=${SIZE_MIB:-1024}
CHUNK_MIB=${CHUNK_MIB:-10}
BIG_MIB=${BIG_MIB:-2500}
PAR=${PAR:-4}

tmp=$(mktemp -d /tmp/fh-chunked-XXXXXX)
server_pid=""
sampler_pid=""
cleanup() {
  local rc=$?
  [[ -n $sampler_pid ]] && kill "$sampler_pid" 2>/dev/null
  [[ -n $server_pid ]] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  finish_tmp "$tmp" "$rc"
}
on_exit cleanup

read -r port admin_port < <(free_ports 2)
make_bench_account "$tmp" "$bin" "$port" "$admin_port"
"$bin" -config "$cfg" serve 2>"$tmp/server.log" &
server_pid=$!
for _ in $(seq 200); do
  curl -s -o /dev/null "http://127.0.0.1:$port/status.php" && break
  sleep 0.05
done
dav="http://127.0.0.1:$port/remote.php/dav"
auth=bench:benchpass1
now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", b-a}'; }

# chunked NAME FILE: sends FILE in chunks into transfer NAME, PAR at once;
# leaves the final MOVE to the caller.
chunked() {
  local name=$1 file=$2 size n i
  size=$(stat -c %s "$file")
  n=$(((size + CHUNK_MIB * 1048576 - 1) / (CHUNK_MIB * 1048576)))
  curl -sf -u "$auth" -X MKCOL "$dav/uploads/bench/$name" >/dev/null
  for ((i = 0; i < n; i++)); do
    printf '%s\n' "$i"
  done | xargs -P "$PAR" -I{} sh -c \
    "dd if='$file' bs=${CHUNK_MIB}M skip={} count=1 status=none |
     curl -sf -u '$auth' -T - '$dav/uploads/bench/$name/{}' >/dev/null"
}
final_move() {
  curl -s -o /dev/null -w '%{http_code}' -u "$auth" -X MOVE \
    -H "Destination: $dav/files/bench/$2" -H "OC-Total-Length: $(stat -c %s "$3")" \
    "$dav/uploads/bench/$1/.file"
}

echo "uploads in pieces beside a single PUT, on 127.0.0.1"
echo "binary: $bin"
echo "host: $(nproc) CPUs; temp: $tmp ($(stat -f -c %T "$tmp"))"
echo "SIZE_MIB=$SIZE_MIB CHUNK_MIB=$CHUNK_MIB BIG_MIB=$BIG_MIB PAR=$PAR"
head -c "$((SIZE_MIB * 1048576))" /dev/urandom >"$tmp/src.bin"
sync

t0=$(now)
curl -sf -u "$auth" -T "$tmp/src.bin" "$dav/files/bench/single.bin" >/dev/null
t1=$(now)
single=$(secs "$t0" "$t1")

# Peak resident memory while the chunked upload runs.
echo 0 >"$tmp/peak"
(
  peak=0
  while kill -0 "$server_pid" 2>/dev/null; do
    v=$(proc_kib "$server_pid")
    ((v > peak)) && { peak=$v; echo "$peak" >"$tmp/peak"; }
    sleep 0.05
  done
) &
sampler_pid=$!
t0=$(now)
chunked t1 "$tmp/src.bin"
t1=$(now)
code=$(final_move t1 chunked.bin "$tmp/src.bin")
t2=$(now)
kill "$sampler_pid" 2>/dev/null; wait "$sampler_pid" 2>/dev/null || true
sampler_pid=""
[[ $code == 201 ]] || { echo "final MOVE answered $code"; tail -5 "$tmp/server.log"; exit 1; }
cmp -s "$tmp/src.bin" "$tmp/data/bench/files/chunked.bin" || { echo "the assembled file differs"; exit 1; }
chunks=$(secs "$t0" "$t1")
move=$(secs "$t1" "$t2")
total=$(secs "$t0" "$t2")

printf '\n%-28s %8s\n' "" seconds
printf '%-28s %8s\n' "single PUT" "$single"
printf '%-28s %8s\n' "chunks ($PAR at once)" "$chunks"
printf '%-28s %8s\n' "final MOVE (assembly)" "$move"
printf '%-28s %8s   (%s x the single PUT)\n' "chunked in all" "$total" \
  "$(awk -v a="$total" -v b="$single" 'BEGIN{printf "%.2f", a/b}')"
echo "fernhold peak VmRSS during the chunked upload: $(mib "$(cat "$tmp/peak")") MiB"
rm -f "$tmp/data/bench/files/single.bin" "$tmp/data/bench/files/chunked.bin"

if ((BIG_MIB > 0)); then
  head -c "$((BIG_MIB * 1048576))" /dev/urandom >"$tmp/big.bin"
  chunked big "$tmp/big.bin"
  sync
  t0=$(now)
  code=$(final_move big big.bin "$tmp/big.bin")
  t1=$(now)
  [[ $code == 201 ]] || { echo "final MOVE of the big upload answered $code"; exit 1; }
  echo "final MOVE of a $BIG_MIB MiB upload alone: $(secs "$t0" "$t1") s"
  chunks_dir="$tmp/data/bench/tmp/chunks"
  while [[ -n $(ls -A "$chunks_dir" 2>/dev/null) ]]; do sleep 0.05; done
  echo "its chunks removed $(secs "$t1" "$(now)") s after the reply"
  cmp -s "$tmp/big.bin" "$tmp/data/bench/files/big.bin" || { echo "the big file differs"; exit 1; }
fi
