#!/usr/bin/env bash
# The browser file manager's listing of a folder of N files (api/list, with
# the web session of the login form) beside a PROPFIND Depth 1 of the same
# folder on the main listener (Basic credentials): time per listing and the
# server's peak resident memory during each kind. Then, unless FIRST_PAINT=0,
# the page for that folder in Chromium (bench/web_first_paint.mjs): first
# paint and the first rows of the list. It only prints figures: the exit
# status says whether the harness could run, never whether a figure met its
# target.
#
# usage: bash bench/web_list.sh [build-dir]      (default build-dir: build)
#
# environment:
#   KEEP_TMP=1     keep the temp folder and print its path
#   FILES=10000    files in the folder (the account's root, so the page opens
#                  on it)
#   RUNS=15        timed listings of each kind (median reported)
#   PAINT_RUNS=7   page loads for the first-paint figures (median reported)
#   FIRST_PAINT=0  skip the browser part
#
# Needs: curl, python3 (free ports, the fixture); for the browser part
# Chromium, Node.js and npm (e2e/browser's pinned playwright-core).
#
# What is measured, on 127.0.0.1:
#   ms       median wall time of RUNS listings, one curl request each (the
#            whole body read), after two untimed ones
#   bytes    size of one reply
#   peak RSS the server's VmHWM while that kind runs: the server is started
#            anew for each kind, so the peak is that kind's own (warm-up
#            included); "start RSS" is VmRSS before the kind's first request
#   ratio    api/list / PROPFIND
set -uo pipefail

build=${1:-build}
if [[ ! -d $build ]]; then
  echo "web_list: build dir '$build' not found" >&2
  exit 2
fi
build=$(cd "$build" && pwd)
bin=$build/fernhold
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
FILES=${FILES:-10000}
RUNS=${RUNS:-15}
PAINT_RUNS=${PAINT_RUNS:-7}
FIRST_PAINT=${FIRST_PAINT:-1}

for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "web_list: $tool not found" >&2; exit 2; }
done
[[ -x $bin ]] || { echo "web_list: $bin not found (build it: make build)" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/fernhold-weblist-bench.XXXXXX")
srv_pid=""
stop_srv() {
  [[ -n $srv_pid ]] || return 0
  kill -TERM "$srv_pid" 2>/dev/null
  wait "$srv_pid" 2>/dev/null
  srv_pid=""
}
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  stop_srv
  finish_tmp "$tmp" "$rc"
}
source "$here/lib.sh"
on_exit cleanup

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END{if (NR%2) printf "%.2f\n", a[(NR+1)/2]; else printf "%.2f\n", (a[NR/2]+a[NR/2+1])/2}'; }

read -r port admin_port < <(free_ports 2)
make_bench_account "$tmp" "$bin" "$port" "$admin_port"
dav=http://127.0.0.1:$port/remote.php/dav/files/bench/
web=http://127.0.0.1:$admin_port/cloud
jar=$tmp/cookies

# Plain files of a few bytes with distinct times: no previews, so both
# listings do the same work per entry.
python3 - "$files" "$FILES" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    p = os.path.join(root, "file_%05d.txt" % i)
    with open(p, "wb") as f:
        f.write(b"line %d\n" % i)
    os.utime(p, (1700000000 + i, 1700000000 + i))
PY

start_srv() {
  "$bin" -config "$cfg" serve 2>>"$tmp/fernhold.log" &
  srv_pid=$!
  for _ in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:$port/status.php" && curl -s -o /dev/null "$web" && return 0
    kill -0 "$srv_pid" 2>/dev/null || { echo "server exited:"; tail -n 20 "$tmp/fernhold.log"; exit 1; }
    sleep 0.05
  done
  echo "server did not answer"; exit 1
}

# Signs in through the login form; the session cookie ends up in $jar.
web_login() {
  rm -f "$jar"
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' -c "$jar" -d user=bench -d password=benchpass1 "$web/login")
  [[ $code == 303 ]] && grep -q fernhold_web "$jar" || { echo "web login gave $code, no session"; exit 1; }
}

# One listing of kind $1 (propfind or weblist); the rest are curl's options.
one() {
  local kind=$1
  shift
  case $kind in
    propfind) curl -s "$@" -u bench:benchpass1 -X PROPFIND -H 'Depth: 1' "$dav" ;;
    weblist) curl -s "$@" -b "$jar" "$web/api/list?path=" ;;
  esac
}

echo "api/list of a folder of $FILES files beside PROPFIND Depth 1 of it, on 127.0.0.1"
echo "binary: $bin"
echo "host: $(nproc) CPUs ($(taskset -pc $$ 2>/dev/null | awk -F': ' '{print "allowed " $2}')), kernel $(uname -r)"
echo "temp: $tmp ($(df -T "$tmp" | awk 'NR==2{print $2}'))"
echo "FILES=$FILES RUNS=$RUNS"

# The first listing puts the files in the index; both kinds then read it.
start_srv
t0=$EPOCHREALTIME
one propfind -o /dev/null
echo "first listing (indexing $FILES files): $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN{printf "%.0f", (b-a)*1000}') ms"
web_login
n_web=$(one weblist | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["entries"]))')
n_dav=$(one propfind | grep -o '<d:response>' | wc -l)
[[ $n_web == "$FILES" ]] || { echo "api/list gave $n_web entries, not $FILES"; exit 1; }
[[ $n_dav == $((FILES + 1)) ]] || { echo "PROPFIND gave $n_dav responses, not $((FILES + 1))"; exit 1; }
stop_srv

declare -A ms bytes peak base
for kind in propfind weblist; do
  start_srv
  [[ $kind == weblist ]] && web_login
  base[$kind]=$(proc_kib "$srv_pid" VmRSS)
  bytes[$kind]=$(one "$kind" -o /dev/null -w '%{size_download}')
  one "$kind" -o /dev/null
  times=()
  for ((r = 0; r < RUNS; r++)); do
    times+=("$(one "$kind" -o /dev/null -w '%{time_total}' | awk '{printf "%.2f", $1 * 1000}')")
  done
  ms[$kind]=$(median "${times[@]}")
  peak[$kind]=$(proc_kib "$srv_pid" VmHWM)
  stop_srv
done

echo
printf '%-10s %10s %12s %15s %14s\n' listing "ms" bytes "start RSS MiB" "peak RSS MiB"
for kind in propfind weblist; do
  label=$kind; [[ $kind == weblist ]] && label=api/list
  printf '%-10s %10s %12s %15s %14s\n' "$label" "${ms[$kind]}" "${bytes[$kind]}" \
    "$(mib "${base[$kind]}")" "$(mib "${peak[$kind]}")"
done
echo "ratio api/list/PROPFIND: time $(awk -v a="${ms[weblist]}" -v f="${ms[propfind]}" 'BEGIN{printf "%.2f", a/f}')" \
  "(target under 1.50), peak RSS $(awk -v a="${peak[weblist]}" -v f="${peak[propfind]}" 'BEGIN{printf "%.2f", a/f}')"

[[ $FIRST_PAINT == 1 ]] || exit 0
echo
if ! command -v chromium >/dev/null || ! command -v node >/dev/null; then
  echo "first paint: skipped (chromium or node not installed: scripts/install-deps.sh test)"
  exit 0
fi
# need_browser (e2e/lib.sh) installs the pinned playwright-core when missing.
(source "$here/../e2e/lib.sh" && need_browser) || exit 1
start_srv
one propfind -o /dev/null
node "$here/web_first_paint.mjs" "$web" bench benchpass1 "$PAINT_RUNS" "$FILES"
