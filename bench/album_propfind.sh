#!/usr/bin/env bash
# PROPFIND Depth 1 of a photo album of N photos beside PROPFIND Depth 1 of
# the folder holding the same N files: time per listing and the server's
# peak RSS while each kind runs. It only prints figures: the exit status says
# whether the harness could run, never whether a figure met its target.
#
# usage: bash bench/album_propfind.sh [build-dir]      (default build-dir: build)
#
# environment:
#   KEEP_TMP=1   keep the temp folder and print its path
#   PHOTOS=5000  files in the folder, all of them in the album
#   RUNS=20      timed listings of each kind (median reported)
#   PAR=4        connections the COPYs that fill the album use at once
#
# Needs: curl (its --parallel mode sends the COPYs), python3 (free ports).
#
# What is measured, on 127.0.0.1, after one untimed listing of each:
#   ms       median wall time of RUNS listings, one curl request each
#   bytes    size of one reply
#   peak RSS the server's VmHWM over the RUNS listings of that kind (the
#            peak is reset through /proc/<pid>/clear_refs before each kind)
#   ratio    album / folder
set -uo pipefail

build=${1:-build}
if [[ ! -d $build ]]; then
  echo "album_propfind: build dir '$build' not found" >&2
  exit 2
fi
build=$(cd "$build" && pwd)
bin=$build/fernhold
PHOTOS=${PHOTOS:-5000}
RUNS=${RUNS:-20}
PAR=${PAR:-4}

for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "album_propfind: $tool not found" >&2; exit 2; }
done
[[ -x $bin ]] || { echo "album_propfind: $bin not found (build it: make build)" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/fernhold-album-bench.XXXXXX")
srv_pid=""
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [[ -n $srv_pid ]]; then
    kill -TERM "$srv_pid" 2>/dev/null
    wait "$srv_pid" 2>/dev/null
  fi
  finish_tmp "$tmp" "$rc"
}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
on_exit cleanup

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END{if (NR%2) printf "%.2f\n", a[(NR+1)/2]; else printf "%.2f\n", (a[NR/2]+a[NR/2+1])/2}'; }

read -r port admin_port < <(free_ports 2)
make_bench_account "$tmp" "$bin" "$port" "$admin_port"
base=http://127.0.0.1:$port/remote.php/dav
auth=(-u bench:benchpass1)

mkdir -p "$files/Camera"
python3 - "$files/Camera" "$PHOTOS" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    p = os.path.join(root, "IMG_%05d.jpg" % i)
    with open(p, "wb") as f:
        f.write(b"\xff\xd8\xff\xe0" + b"x" * 2000)
    os.utime(p, (1700000000 + i, 1700000000 + i))
PY

"$bin" -config "$cfg" serve 2>"$tmp/fernhold.log" &
srv_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/status.php" && break; sleep 0.05; done

echo "PROPFIND Depth 1 of an album of $PHOTOS photos beside the folder of the same files, on 127.0.0.1"
echo "binary: $bin"
echo "host: $(nproc) CPUs, kernel $(uname -r); temp: $tmp ($(df -T "$tmp" | awk 'NR==2{print $2}'))"
echo "PHOTOS=$PHOTOS RUNS=$RUNS PAR=$PAR"

# The first listing indexes the files; then every file goes into the album.
curl -s -o /dev/null "${auth[@]}" -X PROPFIND -H 'Depth: 1' "$base/files/bench/Camera/"
code=$(curl -s -o /dev/null -w '%{http_code}' "${auth[@]}" -X MKCOL "$base/photos/bench/albums/Camera")
[[ $code == 201 ]] || { echo "album MKCOL gave $code"; exit 1; }
: >"$tmp/copy.cfg"
for ((i = 0; i < PHOTOS; i++)); do
  name=$(printf 'IMG_%05d.jpg' "$i")
  printf 'next\nsilent\noutput = "/dev/null"\nwrite-out = "%%{http_code}\\n"\nuser = "bench:benchpass1"\nrequest = "COPY"\nurl = "%s"\nheader = "Destination: %s"\n' \
    "$base/files/bench/Camera/$name" "$base/photos/bench/albums/Camera/$name" >>"$tmp/copy.cfg"
done
t0=$EPOCHREALTIME
curl -s -Z --parallel-max "$PAR" -K "$tmp/copy.cfg" >"$tmp/copy.out" 2>"$tmp/copy.err"
bad=$(grep -cv '^201$' "$tmp/copy.out")
((bad == 0)) || { echo "$bad COPYs failed:"; sort "$tmp/copy.out" | uniq -c | head; exit 1; }
echo "added $PHOTOS photos by COPY in $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN{printf "%.1f", b-a}') s"

declare -A ms bytes peak
for kind in folder album; do
  if [[ $kind == folder ]]; then url=$base/files/bench/Camera/; else url=$base/photos/bench/albums/Camera/; fi
  bytes[$kind]=$(curl -s -o /dev/null -w '%{size_download}' "${auth[@]}" -X PROPFIND -H 'Depth: 1' "$url")
  echo 5 >"/proc/$srv_pid/clear_refs" 2>/dev/null || echo "(peak RSS cannot be reset here)"
  times=()
  for ((r = 0; r < RUNS; r++)); do
    times+=("$(curl -s -o /dev/null -w '%{time_total}' "${auth[@]}" -X PROPFIND -H 'Depth: 1' "$url" |
      awk '{printf "%.2f", $1 * 1000}')")
  done
  ms[$kind]=$(median "${times[@]}")
  peak[$kind]=$(proc_kib "$srv_pid" VmHWM)
done
[[ ${bytes[album]} -gt 0 ]] || { echo "album listing is empty"; exit 1; }

echo
printf '%-8s %10s %12s %14s\n' listing "ms" bytes "peak RSS MiB"
for kind in folder album; do
  printf '%-8s %10s %12s %14s\n' "$kind" "${ms[$kind]}" "${bytes[$kind]}" "$(mib "${peak[$kind]}")"
done
echo "ratio album/folder: time $(awk -v a="${ms[album]}" -v f="${ms[folder]}" 'BEGIN{printf "%.2f", a/f}')," \
  "peak RSS $(awk -v a="${peak[album]}" -v f="${peak[folder]}" 'BEGIN{printf "%.2f", a/f}')"
