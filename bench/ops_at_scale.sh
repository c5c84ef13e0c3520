#!/usr/bin/env bash
# How fast the tree-changing requests stay as an account grows: PUT, MOVE and
# DELETE on an account with a large index and a full trash, beside the same
# requests on an empty account of the same server; and PROPFIND Depth 1 of a
# folder of subfolders beside a folder of files. It only prints figures: the
# exit status says whether the harness could run, never whether a figure met
# its target.
#
# usage: bash bench/ops_at_scale.sh [build-dir]      (default build-dir: build)
#
# environment:
#   KEEP_TMP=1        keep the temp folder and print its path
#   ROWS=100000       files in the large account's index (folders of 1,000)
#   TRASH=50000       items the large account has deleted into its trash
#   OPS=1000          requests of each kind timed per account
#   PAR=4             connections the timed requests use at once
#   LIST_RUNS=20      repeated PROPFINDs of each folder kind (median reported)
#
# Needs: curl (its --parallel mode sends the requests), python3 (free ports).
#
# What is measured:
#   ops/s   OPS PUTs of a 4 KiB file into a new folder, then OPS MOVEs of those
#           files into a second folder, then OPS DELETEs of the moved files (to
#           the trash), each kind timed as a whole over PAR keep-alive
#           connections, on the account "bench" (empty) and "big" (ROWS files
#           indexed, TRASH items in its trash); ratio = empty's rate / big's
#           rate (1.0 means no slower with the large index)
#   listing PROPFIND Depth 1, median of LIST_RUNS, of a folder of 1,000 files
#           and of a folder of 1,000 subfolders (each holding one file), after
#           a first listing that indexed them; ratio = subfolders / files
set -uo pipefail

build=${1:-build}
if [[ ! -d $build ]]; then
  echo "ops_at_scale: build dir '$build' not found" >&2
  exit 2
fi
build=$(cd "$build" && pwd)
bin=$build/fernhold
ROWS=${ROWS:-100000}
TRASH=${TRASH:-50000}
OPS=${OPS:-1000}
PAR=${PAR:-4}
LIST_RUNS=${LIST_RUNS:-20}

for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "ops_at_scale: $tool not found" >&2; exit 2; }
done
[[ -x $bin ]] || { echo "ops_at_scale: $bin not found (build it: make build)" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/fernhold-ops-bench.XXXXXX")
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

now() { echo "$EPOCHREALTIME"; }
since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN{printf "%.1f", b-a}'; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END{if (NR%2) printf "%.2f\n", a[(NR+1)/2]; else printf "%.2f\n", (a[NR/2]+a[NR/2+1])/2}'; }

read -r port admin_port < <(free_ports 2)
make_bench_account "$tmp" "$bin" "$port" "$admin_port"
FERNHOLD_PASSWORD=benchpass1 "$bin" -config "$cfg" user add big >>"$tmp/user-add.log" 2>&1 ||
  { echo "user add big failed:"; cat "$tmp/user-add.log"; exit 1; }
big_files=$tmp/data/big/files
base=http://127.0.0.1:$port/remote.php/dav/files

echo "PUT, MOVE and DELETE with a large index and trash, and listings of subfolders, on 127.0.0.1"
echo "binary: $bin"
echo "host: $(nproc) CPUs, kernel $(uname -r); temp: $tmp ($(df -T "$tmp" | awk 'NR==2{print $2}'))"
echo "ROWS=$ROWS TRASH=$TRASH OPS=$OPS PAR=$PAR LIST_RUNS=$LIST_RUNS"

# Runs the curl operations of config file $1 over PAR connections; every
# reply must be a 2xx, else the run stops with the first bad lines.
run_curl() {
  local out=$tmp/curl.out
  curl -s -Z --parallel-max "$PAR" -K "$1" >"$out" 2>"$tmp/curl.err"
  local bad
  bad=$(grep -cv '^2[0-9][0-9]$' "$out")
  if ((bad > 0)); then
    echo "ops_at_scale: $bad requests failed:"; grep -v '^2[0-9][0-9]$' "$out" | sort | uniq -c | head
    exit 1
  fi
}

# One curl operation in a config file: method $1, URL $2, more options after.
op() {
  local method=$1 url=$2
  shift 2
  printf 'next\nsilent\noutput = "/dev/null"\nwrite-out = "%%{http_code}\\n"\nuser = "%s:benchpass1"\nrequest = "%s"\nurl = "%s"\n' \
    "$user" "$method" "$url"
  local o
  for o in "$@"; do printf '%s\n' "$o"; done
}

# ---- the large account: ROWS files indexed, TRASH items in the trash ----

t0=$(now)
python3 - "$big_files" "$ROWS" "$TRASH" <<'PY'
import os, sys
root, rows, trash = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def fill(prefix, n):
    for i in range(n):
        d = os.path.join(root, "%s%03d" % (prefix, i // 1000))
        if i % 1000 == 0:
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "file-%d.txt" % i), "w") as f:
            f.write("file %d\n" % i)
fill("keep", rows)
fill("gone", trash)
PY
echo "made $ROWS + $TRASH small files for big in $(since "$t0") s"

"$bin" -config "$cfg" serve 2>"$tmp/fernhold.log" &
srv_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/status.php" && break; sleep 0.05; done

t0=$(now)
user=big
: >"$tmp/index.cfg"
for d in "$big_files"/*/; do
  op PROPFIND "$base/big/$(basename "$d")/" 'header = "Depth: 1"' >>"$tmp/index.cfg"
done
run_curl "$tmp/index.cfg"
echo "indexed big's $(( ROWS + TRASH )) files in $(since "$t0") s"

t0=$(now)
: >"$tmp/trash.cfg"
for ((i = 0; i < TRASH; i++)); do
  op DELETE "$base/big/gone$(printf %03d $((i / 1000)))/file-$i.txt" >>"$tmp/trash.cfg"
done
run_curl "$tmp/trash.cfg"
echo "deleted $TRASH files of big into its trash in $(since "$t0") s"

# ---- the timed requests, on each account ----

head -c 4096 /dev/urandom >"$tmp/4k.bin"
declare -A rate
for user in bench big; do
  curl -s -o /dev/null -u "$user:benchpass1" -X MKCOL "$base/$user/ops"
  curl -s -o /dev/null -u "$user:benchpass1" -X MKCOL "$base/$user/ops2"
  : >"$tmp/put.cfg"; : >"$tmp/move.cfg"; : >"$tmp/delete.cfg"
  for ((i = 0; i < OPS; i++)); do
    op PUT "$base/$user/ops/f-$i.bin" "upload-file = \"$tmp/4k.bin\"" >>"$tmp/put.cfg"
    op MOVE "$base/$user/ops/f-$i.bin" "header = \"Destination: $base/$user/ops2/f-$i.bin\"" >>"$tmp/move.cfg"
    op DELETE "$base/$user/ops2/f-$i.bin" >>"$tmp/delete.cfg"
  done
  for kind in put move delete; do
    t0=$(now)
    run_curl "$tmp/$kind.cfg"
    rate[$user.$kind]=$(awk -v a="$t0" -v b="$EPOCHREALTIME" -v n="$OPS" 'BEGIN{printf "%.0f", n/(b-a)}')
  done
done

echo
printf '%-8s %12s %12s %8s\n' request "empty ops/s" "big ops/s" ratio
for kind in put move delete; do
  e=${rate[bench.$kind]} b=${rate[big.$kind]}
  printf '%-8s %12s %12s %8s\n' "${kind^^}" "$e" "$b" "$(awk -v e="$e" -v b="$b" 'BEGIN{printf "%.2f", e/b}')"
done

# ---- listings: 1,000 files beside 1,000 subfolders ----

files_dir=$tmp/data/bench/files
mkdir -p "$files_dir/f1k" "$files_dir/d1k"
for ((i = 0; i < 1000; i++)); do
  printf 'file %d\n' "$i" >"$files_dir/f1k/file-$i.txt"
  mkdir "$files_dir/d1k/dir-$i"
  printf 'file %d\n' "$i" >"$files_dir/d1k/dir-$i/inner.txt"
done
declare -A list
for folder in f1k d1k; do
  # the first listing of each subfolder indexes its file, so sizes are known
  [[ $folder == d1k ]] && for ((i = 0; i < 1000; i++)); do
    curl -s -o /dev/null -u bench:benchpass1 -X PROPFIND -H 'Depth: 1' "$base/bench/d1k/dir-$i/"
  done
  curl -s -o /dev/null -u bench:benchpass1 -X PROPFIND -H 'Depth: 1' "$base/bench/$folder/"
  times=()
  for ((r = 0; r < LIST_RUNS; r++)); do
    times+=("$(curl -s -o /dev/null -w '%{time_total}' -u bench:benchpass1 -X PROPFIND -H 'Depth: 1' \
      "$base/bench/$folder/" | awk '{printf "%.2f", $1 * 1000}')")
  done
  list[$folder]=$(median "${times[@]}")
done
echo
echo "PROPFIND Depth 1, median of $LIST_RUNS: 1,000 files ${list[f1k]} ms, 1,000 subfolders ${list[d1k]} ms," \
  "ratio $(awk -v d="${list[d1k]}" -v f="${list[f1k]}" 'BEGIN{printf "%.2f", d/f}')"
echo "fernhold VmRSS after the runs: $(mib "$(proc_kib "$srv_pid")") MiB"
