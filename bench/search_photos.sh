#!/usr/bin/env bash
# The searches of the mobile apps over a photo library: PHOTOS photos (and a
# tenth as many documents) in folders of 100, each SEARCH timed as the app
# sends it. It only prints figures: the exit status says whether the harness
# could run, never whether a figure met its target.
#
# usage: bash bench/search_photos.sh [build-dir]      (default build-dir: build)
#
# environment:
#   KEEP_TMP=1    keep the temp folder and print its path
#   PHOTOS=50000  photos in the library
#   RUNS=20       timed searches of each kind (median and the slowest reported)
#
# Needs: curl, python3 (makes the files).
#
# The searches, on 127.0.0.1, after one untimed run of each:
#   timeline      the Android photo view's first page: images and videos in a
#                 range of times, newest first, 150 (the range as bounds)
#   timeline-2    its page from the middle of the library
#   ios-timeline  NextcloudKit's form: the range inside an "or" (no bounds;
#                 every row is tested), 200
#   favorites     oc:favorite = yes (50 favorites)
#   recent        changed in the last week of the library, newest first, 100
#   name          displayname like %IMG_04242%
#   file-id       oc:fileid = one photo's id
set -uo pipefail

build=${1:-build}
if [[ ! -d $build ]]; then
  echo "search_photos: build dir '$build' not found" >&2
  exit 2
fi
build=$(cd "$build" && pwd)
bin=$build/fernhold
PHOTOS=${PHOTOS:-50000}
RUNS=${RUNS:-20}

for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "search_photos: $tool not found" >&2; exit 2; }
done
[[ -x $bin ]] || { echo "search_photos: $bin not found (build it: make build)" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/fernhold-search-bench.XXXXXX")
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

# One photo a minute, oldest first; folders of 100.
start=1600000000
python3 - "$files" "$PHOTOS" "$start" >"$tmp/folders" <<'PY'
import os, sys
root, n, start = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
folders = set()
for i in range(n):
    d = os.path.join(root, "Camera", "%04d" % (i // 100))
    if d not in folders:
        os.makedirs(d)
        folders.add(d)
        print("Camera/%04d" % (i // 100))
    ext = ".mp4" if i % 20 == 0 else ".jpg"
    p = os.path.join(d, "IMG_%05d%s" % (i, ext))
    with open(p, "wb") as f:
        f.write(b"\xff\xd8\xff\xe0" + b"x" * 100)
    t = start + 60 * i
    os.utime(p, (t, t))
    if i % 10 == 0:
        q = os.path.join(d, "notes_%05d.txt" % i)
        with open(q, "w") as f:
            f.write("n")
        os.utime(q, (t, t))
PY

"$bin" -config "$cfg" serve 2>"$tmp/fernhold.log" &
srv_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/status.php" && break; sleep 0.05; done

echo "SEARCH as the apps send it over $PHOTOS photos, on 127.0.0.1"
echo "binary: $bin"
echo "host: $(nproc) CPUs, kernel $(uname -r); temp: $tmp ($(df -T "$tmp" | awk 'NR==2{print $2}'))"
echo "PHOTOS=$PHOTOS RUNS=$RUNS"

# The listings index the library, as a client browsing it would.
{
  echo "Camera"
  cat "$tmp/folders"
} | while read -r f; do
  printf 'next\nsilent\noutput = "/dev/null"\nuser = "bench:benchpass1"\nrequest = "PROPFIND"\nheader = "Depth: 1"\nurl = "%s"\n' \
    "$base/files/bench/$f/"
done >"$tmp/index.cfg"
t0=$EPOCHREALTIME
curl -s -Z --parallel-max 4 -K "$tmp/index.cfg" >/dev/null 2>&1
echo "indexed by listing every folder in $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN{printf "%.1f", b-a}') s"

# 50 favorites.
for ((i = 0; i < 50; i++)); do
  n=$((i * PHOTOS / 50))
  n=$((n - n % 20 + 1))
  printf 'next\nsilent\noutput = "/dev/null"\nuser = "bench:benchpass1"\nrequest = "PROPPATCH"\nurl = "%s"\ndata = "%s"\n' \
    "$base/files/bench/Camera/$(printf '%04d' $((n / 100)))/$(printf 'IMG_%05d.jpg' "$n")" \
    '<d:propertyupdate xmlns:d=\"DAV:\" xmlns:oc=\"http://owncloud.org/ns\"><d:set><d:prop><oc:favorite>1</oc:favorite></d:prop></d:set></d:propertyupdate>'
done >"$tmp/fav.cfg"
curl -s -K "$tmp/fav.cfg"

end=$((start + 60 * PHOTOS))
mid=$((start + 30 * PHOTOS))
probe=$((PHOTOS / 2 + 1))
id=$(curl -s "${auth[@]}" -X PROPFIND -H 'Depth: 0' \
  "$base/files/bench/Camera/$(printf '%04d' $((probe / 100)))/$(printf 'IMG_%05d.jpg' "$probe")" |
  sed -n 's:.*<oc\:fileid>\([0-9]*\)</oc\:fileid>.*:\1:p')

head='<?xml version="1.0" encoding="UTF-8"?><d:searchrequest xmlns:d="DAV:" xmlns:oc="http://owncloud.org/ns" xmlns:nc="http://nextcloud.org/ns"><d:basicsearch><d:select><d:prop><d:getcontenttype/><d:resourcetype/><d:getcontentlength/><d:getlastmodified/><d:getetag/><oc:id/><oc:favorite/><oc:permissions/><nc:has-preview/></d:prop></d:select><d:from><d:scope><d:href>/files/bench</d:href><d:depth>infinity</d:depth></d:scope></d:from><d:where>'
newest='<d:orderby><d:order><d:prop><d:getlastmodified/></d:prop><d:descending/></d:order></d:orderby>'
media='<d:or><d:like><d:prop><d:getcontenttype/></d:prop><d:literal>image/%</d:literal></d:like><d:like><d:prop><d:getcontenttype/></d:prop><d:literal>video/%</d:literal></d:like></d:or>'
range() { echo "<d:lt><d:prop><d:getlastmodified/></d:prop><d:literal>$2</d:literal></d:lt><d:gt><d:prop><d:getlastmodified/></d:prop><d:literal>$1</d:literal></d:gt>"; }
limit() { echo "<d:limit><d:nresults>$1</d:nresults></d:limit>"; }
tail='</d:basicsearch></d:searchrequest>'

declare -A body
body[timeline]="$head<d:and>$(range 0 $((end + 1)))$media</d:and></d:where>$newest$(limit 150)$tail"
body[timeline-2]="$head<d:and>$(range 0 "$mid")$media</d:and></d:where>$newest$(limit 150)$tail"
body[ios-timeline]="$head<d:and>$media<d:or><d:and>$(range 0 $((end + 1)))</d:and></d:or></d:and></d:where>$newest$(limit 200)$tail"
body[favorites]="$head<d:eq><d:prop><oc:favorite/></d:prop><d:literal>yes</d:literal></d:eq></d:where>$tail"
body[recent]="$head<d:gt><d:prop><d:getlastmodified/></d:prop><d:literal>$((end - 7 * 86400))</d:literal></d:gt></d:where>$newest$(limit 100)$tail"
body[name]="$head<d:like><d:prop><d:displayname/></d:prop><d:literal>%IMG_04242%</d:literal></d:like></d:where>$tail"
body[file-id]="$head<d:eq><d:prop><oc:fileid/></d:prop><d:literal>$id</d:literal></d:eq></d:where>$tail"

echo
printf '%-13s %9s %9s %8s %10s\n' search "ms" "max ms" entries bytes
for kind in timeline timeline-2 ios-timeline favorites recent name file-id; do
  out=$(curl -s "${auth[@]}" -X SEARCH -H 'Content-Type: text/xml' --data-binary "${body[$kind]}" "$base/")
  entries=$(grep -o '<d:response>' <<<"$out" | wc -l)
  bytes=${#out}
  times=()
  for ((r = 0; r < RUNS; r++)); do
    times+=("$(curl -s -o /dev/null -w '%{time_total}' "${auth[@]}" -X SEARCH -H 'Content-Type: text/xml' \
      --data-binary "${body[$kind]}" "$base/" | awk '{printf "%.2f", $1 * 1000}')")
  done
  max=$(printf '%s\n' "${times[@]}" | sort -g | tail -1)
  printf '%-13s %9s %9s %8s %10s\n' "$kind" "$(median "${times[@]}")" "$max" "$entries" "$bytes"
done
echo "server RSS $(mib "$(proc_kib "$srv_pid")") MiB, peak $(mib "$(proc_kib "$srv_pid" VmHWM)") MiB"
