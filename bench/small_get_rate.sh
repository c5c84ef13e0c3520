#!/usr/bin/env bash
# The request rate and tail latency of small GETs under load: fernhold (with
# Basic credentials) beside nginx (no credentials, a plain static server) in
# one run, each pinned to the same CPUs in turn, and fernhold again on every
# CPU of the machine. It only prints figures: the exit status says whether
# the harness could run, never whether a figure met its target.
#
# usage: bash bench/small_get_rate.sh [build-dir]      (default build-dir: build)
#
# environment:
#   KEEP_TMP=1        keep the temp folder (configs, logs) and print its path
#   SERVER_CPUS=0,1   CPUs each server is pinned to (taskset -c), one server at a time
#   LOAD_CPUS=2-5     CPUs wrk is pinned to
#   CONNS=16          keep-alive connections (wrk -c, -t2)
#   SECONDS_RUN=10    duration of each timed wrk run (after a 2 s warm-up run)
#   SIZE=4096         bytes of the file fetched
#   ROUNDS=3          rounds of fernhold then nginx on SERVER_CPUS
#
# Needs: curl, wrk, python3 (free ports), taskset, nginx (nginx-light).
#
# What is measured, per server and round: wrk fetches one SIZE-byte file over CONNS
# connections for SECONDS_RUN seconds; printed are requests per second, the
# 50th and 99th percentile and the largest latency, and the replies that were
# not 200. nginx runs one worker process per CPU of SERVER_CPUS.
set -uo pipefail

build=${1:-build}
if [[ ! -d $build ]]; then
  echo "small_get_rate: build dir '$build' not found" >&2
  exit 2
fi
build=$(cd "$build" && pwd)
bin=$build/fernhold
SERVER_CPUS=${SERVER_CPUS:-0,1}
LOAD_CPUS=${LOAD_CPUS:-2-5}
CONNS=${CONNS:-16}
SECONDS_RUN=${SECONDS_RUN:-10}
SIZE=${SIZE:-4096}
ROUNDS=${ROUNDS:-3}

for tool in curl wrk python3 taskset; do
  command -v "$tool" >/dev/null || { echo "small_get_rate: $tool not found" >&2; exit 2; }
done
[[ -x $bin ]] || { echo "small_get_rate: $bin not found (build it: make build)" >&2; exit 2; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
NGINX_DAV_EXT=/usr/lib/nginx/modules/ngx_http_dav_ext_module.so

tmp=$(mktemp -d "${TMPDIR:-/tmp}/fernhold-small-get.XXXXXX")
srv_pid="" ngx_pid=""
stop() {
  [[ -n $1 ]] || return 0
  kill -TERM "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  stop "$srv_pid"
  stop "$ngx_pid"
  finish_tmp "$tmp" "$rc"
}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
on_exit cleanup

read -r port admin_port ngx_port < <(free_ports 3)
make_bench_account "$tmp" "$bin" "$port" "$admin_port"
mkdir -p "$tmp/nginx-body" "$tmp/logs"
head -c "$SIZE" /dev/urandom >"$files/small.bin"

ncpu=$(taskset -c "$SERVER_CPUS" nproc)
echo "GET of a $SIZE-byte file under load: fernhold (Basic credentials) vs nginx, on 127.0.0.1"
echo "binary: $bin"
echo "host: $(nproc) CPUs, kernel $(uname -r); servers on CPUs $SERVER_CPUS ($ncpu) and fernhold on all," \
  "wrk on $LOAD_CPUS; $(wrk --version 2>&1 | head -1 | cut -d' ' -f1-2) -t2 -c$CONNS, ${SECONDS_RUN}s per run"

cat >"$tmp/get.lua" <<'EOF'
local auth = os.getenv("BENCH_AUTH")
if auth ~= nil and auth ~= "" then wrk.headers["Authorization"] = auth end
-- Counts the replies other than 200, which wrk would count as good.
local count = 0
local threads = {}
function setup(t) table.insert(threads, t) end
function init() bad = 0 end
function response(status) if status ~= 200 then bad = bad + 1 end end
function done(summary, latency)
  for _, t in ipairs(threads) do count = count + t:get("bad") end
  io.write(string.format("RESULT %.0f %.3f %.3f %.3f %d\n", summary.requests / (summary.duration / 1e6),
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, latency.max / 1000, count))
end
EOF

# load url: prints "req/s p50-ms p99-ms max-ms not-200"
load() {
  BENCH_AUTH=$auth taskset -c "$LOAD_CPUS" wrk -t2 -c"$CONNS" -d2s -s "$tmp/get.lua" "$1" >/dev/null 2>&1
  BENCH_AUTH=$auth taskset -c "$LOAD_CPUS" wrk -t2 -c"$CONNS" -d"${SECONDS_RUN}s" -s "$tmp/get.lua" "$1" \
    2>"$tmp/wrk.err" | awk '$1 == "RESULT" {print $2, $3, $4, $5, $6}'
}

wait_up() {
  local i
  for ((i = 0; i < 300; i++)); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' "${@:2}" "$1") == 200 ]] && return 0
    sleep 0.1
  done
  return 1
}

declare -A rate p50 p99 pmax bad
runs=()

# fernhold_run label cpus
fernhold_run() {
  taskset -c "$2" "$bin" -config "$cfg" serve 2>"$tmp/fernhold-$1.log" &
  srv_pid=$!
  local url=http://127.0.0.1:$port/remote.php/dav/files/bench/small.bin
  if ! wait_up "$url" -u bench:benchpass1; then
    echo "fernhold did not come up; log:"; tail -n 20 "$tmp/fernhold-$1.log"; exit 1
  fi
  auth="Basic $(printf 'bench:benchpass1' | base64)"
  read -r rate[$1] p50[$1] p99[$1] pmax[$1] bad[$1] < <(load "$url")
  runs+=("$1")
  stop "$srv_pid"
  srv_pid=""
}

# nginx_run label: one timed load of nginx on SERVER_CPUS; false when it
# cannot run here.
nginx_run() {
  auth=""
  [[ -x $NGINX ]] || return 1
  local load_ext=$NGINX_DAV_EXT
  [[ -f $load_ext ]] || load_ext=""
  nginx_dav_conf "$tmp" "$ngx_port" "$files" "$ncpu" "$load_ext"
  [[ -n $load_ext ]] || sed -i '/^load_module/d; /dav_ext_methods/d' "$tmp/nginx.conf"
  taskset -c "$SERVER_CPUS" "$NGINX" -c "$tmp/nginx.conf" -p "$tmp" 2>"$tmp/logs/nginx-stderr.log" &
  ngx_pid=$!
  local ok=0
  if wait_up "http://127.0.0.1:$ngx_port/small.bin"; then
    read -r rate[$1] p50[$1] p99[$1] pmax[$1] bad[$1] < <(load "http://127.0.0.1:$ngx_port/small.bin")
    runs+=("$1")
  else
    echo "nginx: did not come up: $(tail -n 3 "$tmp/logs/nginx-stderr.log" "$tmp/logs/nginx-error.log" 2>/dev/null | tr '\n' ' ')"
    ok=1
  fi
  stop "$ngx_pid"
  ngx_pid=""
  return $ok
}

# The two servers take turns, ROUNDS times, so that a machine whose speed
# drifts during the run weighs on both alike; the ratio is taken per round.
have_nginx=1
[[ -x $NGINX ]] || { echo "nginx: not installed (scripts/install-deps.sh bench)"; have_nginx=0; }
ratios=()
for ((round = 1; round <= ROUNDS; round++)); do
  fernhold_run "fernhold-$round" "$SERVER_CPUS"
  if ((have_nginx)) && nginx_run "nginx-$round"; then
    ratios+=("$(awk -v a="${rate[fernhold-$round]}" -v b="${rate[nginx-$round]}" 'BEGIN{printf "%.2f", a/b}')")
  fi
done

fernhold_run "fernhold-all" "0-$(($(nproc) - 1))"

echo
printf '%-13s %10s %8s %8s %8s %8s\n' run "req/s" "p50 ms" "p99 ms" "max ms" "not 200"
for s in "${runs[@]}"; do
  printf '%-13s %10s %8s %8s %8s %8s\n' "$s" "${rate[$s]:--}" "${p50[$s]:--}" "${p99[$s]:--}" \
    "${pmax[$s]:--}" "${bad[$s]:--}"
done
if ((${#ratios[@]} > 0)); then
  median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : sprintf("%.2f", (v[NR / 2] + v[NR / 2 + 1]) / 2)}')
  echo "fernhold/nginx request rate on CPUs $SERVER_CPUS, round by round: ${ratios[*]}; median $median"
fi
exit 0
