#!/usr/bin/env bash
# Thumbnails of a 12-megapixel JPEG through the server's preview endpoint
# (cold, derived from a cached larger one, cached) beside the renderers run
# directly on the same file: the server's own ("fernhold render-thumb"),
# ffmpeg with the arguments the server gives it, vipsthumbnail and
# ImageMagick's convert -thumbnail, and the first three on the same picture
# as a PNG; the peak resident memory of each, and the pre-generation of many
# uploaded photos with one and two renderers at once inside a memory limit.
# It only prints figures: the exit status says whether the harness could
# run, never whether a figure met its target.
#
# usage: bash bench/thumbnails.sh [build-dir]      (default build-dir: build)
#
# environment:
#   KEEP_TMP=1      keep the temp folder (configs, logs) and print its path
#   RUNS=5          timed runs per cold/derived figure (the median is printed)
#   PHOTOS=500      photos uploaded for the pre-generation runs (0: skip them)
#   MEM_LIMIT=160M  memory limit of the server and its renderers together in
#                   the pre-generation runs (a cgroup; skipped without one)
#
# Needs: curl, ffmpeg, python3 (free ports), wrk; vipsthumbnail
# (libvips-tools) and convert (imagemagick) for the peers (missing: skipped).
set -uo pipefail

build=${1:-build}
if [[ ! -d $build ]]; then
  echo "thumbnails: build dir '$build' not found" >&2
  exit 2
fi
build=$(cd "$build" && pwd)
bin=$build/fernhold
RUNS=${RUNS:-5}
PHOTOS=${PHOTOS:-500}
MEM_LIMIT=${MEM_LIMIT:-160M}
for tool in curl ffmpeg python3 wrk; do
  command -v "$tool" >/dev/null || { echo "thumbnails: $tool not found" >&2; exit 2; }
done
[[ -x $bin ]] || { echo "thumbnails: $bin not found (build it: make build)" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/fernhold-thumbs.XXXXXX")
srv_pid="" cg=""
stop() {
  [[ -n $1 ]] || return 0
  kill -TERM "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  stop "$srv_pid"
  [[ -n $cg && -d $cg ]] && rmdir "$cg" 2>/dev/null
  finish_tmp "$tmp" "$rc"
}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
on_exit cleanup

read -r port admin_port < <(free_ports 2)
make_bench_account "$tmp" "$bin" "$port" "$admin_port"
auth=(-u bench:benchpass1)
base=http://127.0.0.1:$port

# Previews on, nothing made ahead unless asked.
# config workers pregen
write_config() {
  cat >"$cfg" <<JSON
{"listen": "127.0.0.1:$port", "db_path": "$tmp/fernhold.db", "data_dir": "$tmp/data",
 "cache_dir": "$tmp/cache", "admin_listen": "127.0.0.1:$admin_port",
 "preview": {"enabled": true, "workers": $1, "pregen": $2}}
JSON
}

median() { sort -n | awk '{a[NR]=$1} END {if (NR == 0) print "-"; else print a[int((NR + 1) / 2)]}'; }
ms() { awk -v s="$1" 'BEGIN{printf "%.1f", s * 1000}'; }

# A 12-megapixel photo-like picture: a fractal with noise, so it compresses
# about as a photo does.
photo=$tmp/photo.jpg
input=$photo
ffmpeg -v error -f lavfi -i "mandelbrot=size=4000x3000:end_pts=1" -vf "noise=alls=30:allf=t" \
  -frames:v 1 -q:v 3 -y "$photo"
echo "Thumbnails of a 12-megapixel JPEG ($(($(stat -c %s "$photo") / 1024)) KiB), fernhold at $base"
echo "binary: $bin; host: $(nproc) CPUs, kernel $(uname -r); $RUNS runs per figure (median)"

write_config 1 "[]"
start_fernhold
curl -s "${auth[@]}" -T "$photo" "$base/remote.php/dav/files/bench/photo.jpg" -o /dev/null
id=$(curl -s "${auth[@]}" -X PROPFIND -H 'Depth: 0' \
  --data '<d:propfind xmlns:d="DAV:" xmlns:oc="http://owncloud.org/ns"><d:prop><oc:fileid/></d:prop></d:propfind>' \
  "$base/remote.php/dav/files/bench/photo.jpg" | sed -n 's/.*<oc:fileid>\([0-9]*\)<.*/\1/p')
[[ -n $id ]] || { echo "no file id for the photo"; exit 1; }
head -c 4096 /dev/urandom >"$files/small.bin"

# preview size: seconds of one request, fails on a reply other than 200
preview() {
  curl -s -f "${auth[@]}" -o "$tmp/out.jpg" -w '%{time_total}\n' \
    "$base/index.php/core/preview?fileId=$id&x=$1&y=$1&a=1"
}

# The renderer's peak resident memory while one cold preview is made: the
# largest VmRSS of the server's children, sampled every 5 ms.
renderer_peak_kib() {
  local size=$1 peak=0 kib child
  rm -rf "$tmp/cache/$id"
  preview "$size" >/dev/null &
  local req=$!
  while kill -0 "$req" 2>/dev/null; do
    for child in $(pgrep -P "$srv_pid"); do
      for p in "$child" $(pgrep -P "$child"); do
        kib=$(awk '/^VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null)
        [[ -n $kib && $kib -gt $peak ]] && peak=$kib
      done
    done
    sleep 0.005
  done
  wait "$req"
  echo "$peak"
}

declare -A cold derived
for size in 256 1024; do
  cold[$size]=$(for ((r = 0; r < RUNS; r++)); do rm -rf "$tmp/cache/$id"; preview "$size"; done | median)
done
# Derived: the 2048 box is cached, the wanted one is not.
for size in 256 1024; do
  derived[$size]=$(for ((r = 0; r < RUNS; r++)); do
    rm -rf "$tmp/cache/$id"
    preview 2048 >/dev/null
    preview "$size"
  done | median)
done
peak256=$(renderer_peak_kib 256)
peak1024=$(renderer_peak_kib 1024)

# Cached: one connection, back to back, beside a GET of a 4 KiB file.
preview 256 >/dev/null
cat >"$tmp/auth.lua" <<EOF
wrk.headers["Authorization"] = "Basic $(printf 'bench:benchpass1' | base64)"
EOF
wrk_line() {
  wrk -t1 -c1 -d3s -s "$tmp/auth.lua" "$1" 2>/dev/null |
    awk '/Requests\/sec/ {r=$2} /Latency/ {l=$2} END {print r, l}'
}
read -r cached_rps cached_lat < <(wrk_line "$base/index.php/core/preview?fileId=$id&x=256&y=256&a=1")
read -r small_rps small_lat < <(wrk_line "$base/remote.php/dav/files/bench/small.bin")
# The same bytes as the preview, as a plain file.
cp "$tmp/out.jpg" "$files/same.jpg"
read -r same_rps same_lat < <(wrk_line "$base/remote.php/dav/files/bench/same.jpg")
stop "$srv_pid"
srv_pid=""

echo
printf '%-34s %10s %10s\n' "" "256" "1024"
printf '%-34s %10s %10s\n' "fernhold cold (ms)" "$(ms "${cold[256]}")" "$(ms "${cold[1024]}")"
printf '%-34s %10s %10s\n' "fernhold derived from 2048 (ms)" "$(ms "${derived[256]}")" "$(ms "${derived[1024]}")"
printf '%-34s %10s %10s\n' "renderer peak RSS, cold (MiB)" "$(mib "$peak256")" "$(mib "$peak1024")"
# One run of a renderer with the picture $input as its standard input: the seconds
# it took and its peak resident memory in KiB (a failed run prints "-").
timed() {
  local t0 t1
  t0=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$tmp/rss" "$@" <"$input" >/dev/null 2>"$tmp/peer.err" || { echo "- -"; return; }
  t1=$(date +%s%N)
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.4f", (b - a) / 1e9}') $(tail -1 "$tmp/rss")"
}
# peer name command... (with SIZE and LOWRES in the arguments): the median
# time of RUNS runs and the largest peak memory of them, each started afresh.
declare -A lowres=([256]=3 [1024]=1)  # what the server picks for 4000x3000
peer() {
  local name=$1 size out=()
  shift
  command -v "$1" >/dev/null || { printf '%-44s %12s\n' "$name" "(not installed)"; return; }
  for size in 256 1024; do
    local args=("${@//SIZE/$size}")
    args=("${args[@]//LOWRES/${lowres[$size]}}")
    for ((r = 0; r < RUNS; r++)); do timed "${args[@]}"; done >"$tmp/runs"
    if grep -q '^-' "$tmp/runs"; then
      out+=("failed")
      echo "$name $size: $(head -c 200 "$tmp/peer.err")" >&2
      continue
    fi
    out+=("$(ms "$(awk '{print $1}' "$tmp/runs" | median)")/$(mib "$(awk '{print $2}' "$tmp/runs" | sort -n | tail -1)")")
  done
  printf '%-44s %12s %12s\n' "$name (ms/MiB peak)" "${out[0]}" "${out[1]}"
}
echo
echo "The renderers alone, each started afresh: the server's two on the photo as their standard"
echo "input, as the server hands it over; the peers given its path."
peer "fernhold render-thumb" "$bin" render-thumb "$tmp/own.jpg" SIZE SIZE fit 5
peer "ffmpeg, as the server runs it" ffmpeg -nostdin -v error -y -noautorotate -lowres LOWRES \
  -threads 1 -protocol_whitelist pipe -f image2pipe -i pipe:0 -frames:v 1 \
  -vf "scale='min(SIZE,iw)':'min(SIZE,ih)':force_original_aspect_ratio=decrease" \
  -threads 1 -c:v mjpeg -q:v 5 -f image2 -update 1 "$tmp/ff.jpg"
peer "vipsthumbnail" vipsthumbnail "$photo" -s SIZE -o "$tmp/vips.jpg"
peer "convert -thumbnail" convert "$photo" -thumbnail SIZExSIZE "$tmp/im.jpg"

# The same picture as a PNG, as a screenshot or an edited picture comes.
png=$tmp/photo.png
ffmpeg -v error -i "$photo" -y "$png"
input=$png
echo
echo "The same picture as a PNG ($(($(stat -c %s "$png") / 1024)) KiB)"
peer "fernhold render-thumb" "$bin" render-thumb "$tmp/own.jpg" SIZE SIZE fit 5
peer "ffmpeg, as the server ran it" ffmpeg -nostdin -v error -y -threads 1 \
  -protocol_whitelist pipe -f image2pipe -i pipe:0 -frames:v 1 \
  -vf "scale='min(SIZE,iw)':'min(SIZE,ih)':force_original_aspect_ratio=decrease" \
  -threads 1 -c:v mjpeg -q:v 5 -f image2 -update 1 "$tmp/ff.jpg"
peer "vipsthumbnail" vipsthumbnail "$png" -s SIZE -o "$tmp/vips.jpg"
input=$photo
echo "cached 256 preview ($(stat -c %s "$tmp/out.jpg") bytes), one connection: $cached_rps req/s (mean $cached_lat);" \
  "GET of a 4 KiB file: $small_rps req/s (mean $small_lat); of a file of the preview's bytes: $same_rps req/s (mean $same_lat)"

((PHOTOS > 0)) || exit 0

# ---- pre-generation of PHOTOS uploads inside a memory limit ----
cgroot=/sys/fs/cgroup/memory
echo
echo "Pre-generation of $PHOTOS uploaded photos (512 box), server and renderers in one cgroup of $MEM_LIMIT"
for workers in 1 2; do
  rm -rf "$tmp/cache" "$files"/pg-*.jpg
  write_config "$workers" "[512]"
  cg=""
  if [[ -w $cgroot ]]; then
    cg=$cgroot/fernhold-thumbs-$$
    mkdir -p "$cg" && echo "$MEM_LIMIT" >"$cg/memory.limit_in_bytes" || cg=""
  fi
  start_fernhold
  [[ -n $cg ]] && echo "$srv_pid" >"$cg/cgroup.procs"
  t0=$(date +%s.%N)
  for ((i = 0; i < PHOTOS; i++)); do
    echo "upload-file = \"$photo\""
    echo "url = \"$base/remote.php/dav/files/bench/pg-$i.jpg\""
  done >"$tmp/uploads.cfg"
  curl -s "${auth[@]}" -K "$tmp/uploads.cfg" -o /dev/null
  t_up=$(date +%s.%N)
  done_count=0
  for ((w = 0; w < 6000; w++)); do
    done_count=$(find "$tmp/cache" -name '512x512-fit-*.jpg' ! -name '*.part.*' 2>/dev/null | wc -l)
    ((done_count >= PHOTOS)) && break
    kill -0 "$srv_pid" 2>/dev/null || { echo "fernhold exited"; break; }
    sleep 0.1
  done
  t1=$(date +%s.%N)
  peak="-" ooms="-"
  if [[ -n $cg ]]; then
    peak=$(mib $(($(cat "$cg/memory.max_usage_in_bytes") / 1024)))
    ooms=$(awk '$1 == "oom_kill" {print $2}' "$cg/memory.oom_control")
  fi
  stop "$srv_pid"
  srv_pid=""
  [[ -n $cg ]] && { rmdir "$cg" 2>/dev/null; cg=""; }
  awk -v w="$workers" -v n="$done_count" -v N="$PHOTOS" -v a="$t0" -v u="$t_up" -v b="$t1" \
    -v p="$peak" -v o="$ooms" 'BEGIN {
      printf "workers %d: %d/%d previews in %.1f s after the first upload (uploads took %.1f s), %.1f photos/s;" \
        " %d missing; cgroup peak %s MiB (page cache included), OOM kills %s\n",
        w, n, N, b - a, u - a, n / (b - a), N - n, p, o }'
done
exit 0
