#!/usr/bin/env bash
# The request rate of PROPFIND Depth 1 of a folder of 1,000 files under load:
# fernhold beside nginx (dav module plus the dav-ext module, which answers
# PROPFIND) in one run, each server pinned to the same CPUs in turn, the load
# from wrk over keep-alive connections on loopback. It only prints figures:
# the exit status says whether the harness could run, never whether a figure
# met its target.
#
# usage: bash bench/propfind_rate.sh [build-dir]      (default build-dir: build)
#
# environment:
#   KEEP_TMP=1        keep the temp folder (configs, logs, bodies) and print its path
#   SERVER_CPUS=0,1   CPUs each server is pinned to (taskset -c), one server at a time
#   LOAD_CPUS=2,3     CPUs wrk is pinned to
#   CONNS=4           concurrent connections (wrk -c, with -t2 or -t1 for one)
#   SECONDS_RUN=10    duration of each timed wrk run (after a 2 s warm-up run)
#
# Needs: curl, wrk, python3 (free ports), taskset, nginx with
# ngx_http_dav_ext_module (package libnginx-mod-http-dav-ext; missing: nginx
# is reported and skipped).
#
# What is measured, per server: wrk sends PROPFIND with "Depth: 1" and an
# allprop body over CONNS connections for SECONDS_RUN seconds (fernhold with
# Basic credentials, its password cache warm); printed are requests per
# second, the mean time per request (wrk's mean latency), the replies that
# were not 207, and the bytes of one reply body with its number of
# <response> elements (fetched once with curl). nginx runs worker_processes
# equal to the number of SERVER_CPUS. fernhold always sends its full
# property set; nginx answers allprop with the few it knows.
set -uo pipefail

build=${1:-build}
if [[ ! -d $build ]]; then
  echo "propfind_rate: build dir '$build' not found" >&2
  exit 2
fi
build=$(cd "$build" && pwd)
bin=$build/fernhold
SERVER_CPUS=${SERVER_CPUS:-0,1}
LOAD_CPUS=${LOAD_CPUS:-2,3}
CONNS=${CONNS:-4}
SECONDS_RUN=${SECONDS_RUN:-10}

for tool in curl wrk python3 taskset; do
  command -v "$tool" >/dev/null || { echo "propfind_rate: $tool not found" >&2; exit 2; }
done
[[ -x $bin ]] || { echo "propfind_rate: $bin not found (build it: make build)" >&2; exit 2; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
NGINX_DAV_EXT=/usr/lib/nginx/modules/ngx_http_dav_ext_module.so

tmp=$(mktemp -d "${TMPDIR:-/tmp}/fernhold-propfind-rate.XXXXXX")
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
mkdir -p "$files/f1k" "$tmp/nginx-body" "$tmp/logs"
for ((i = 0; i < 1000; i++)); do printf 'file %d\n' "$i" >"$files/f1k/file-$i.txt"; done

ncpu=$(taskset -c "$SERVER_CPUS" nproc)
threads=2
((CONNS < 2)) && threads=1
echo "PROPFIND Depth 1 of 1,000 files under load: fernhold vs nginx dav-ext, on 127.0.0.1"
echo "binary: $bin"
echo "host: $(nproc) CPUs, kernel $(uname -r); servers on CPUs $SERVER_CPUS ($ncpu), wrk on $LOAD_CPUS;" \
  "$(wrk --version 2>&1 | head -1 | cut -d' ' -f1-2) -t$threads -c$CONNS, ${SECONDS_RUN}s per server"

cat >"$tmp/propfind.lua" <<'EOF'
wrk.method = "PROPFIND"
wrk.headers["Depth"] = "1"
wrk.headers["Content-Type"] = "application/xml"
wrk.body = '<?xml version="1.0" encoding="UTF-8"?><d:propfind xmlns:d="DAV:"><d:allprop/></d:propfind>'
local auth = os.getenv("BENCH_AUTH")
if auth ~= nil and auth ~= "" then wrk.headers["Authorization"] = auth end
-- Counts the replies other than 207, which wrk would count as good.
local count = 0
local threads = {}
function setup(t) table.insert(threads, t) end
function init() bad = 0 end
function response(status) if status ~= 207 then bad = bad + 1 end end
function done(summary, latency)
  for _, t in ipairs(threads) do count = count + t:get("bad") end
  io.write(string.format("RESULT %.1f %.3f %d %d\n", summary.requests / (summary.duration / 1e6),
    latency.mean / 1000, summary.requests, count))
end
EOF

# load url: prints "req/s ms/request requests not-207"
load() {
  BENCH_AUTH=$auth taskset -c "$LOAD_CPUS" wrk -t"$threads" -c"$CONNS" -d2s -s "$tmp/propfind.lua" "$1" >/dev/null 2>&1
  BENCH_AUTH=$auth taskset -c "$LOAD_CPUS" wrk -t"$threads" -c"$CONNS" -d"${SECONDS_RUN}s" -s "$tmp/propfind.lua" "$1" \
    2>"$tmp/wrk.err" | awk '$1 == "RESULT" {print $2, $3, $4, $5}'
}

# body name url [curl args]: prints "bytes responses" of one reply
body() {
  local out=$tmp/body-$1.xml
  curl -s -o "$out" -X PROPFIND -H 'Depth: 1' "${@:3}" "$2"
  echo "$(wc -c <"$out") $(grep -oiE '<([a-z0-9]+:)?response[ >]' "$out" | wc -l)"
}

wait_up() {
  local i
  for ((i = 0; i < 300; i++)); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' -X OPTIONS "${@:2}" "$1") == 200 ]] && return 0
    sleep 0.1
  done
  return 1
}

declare -A rate ms n bad bytes resp
servers=()

# ---- fernhold ----
taskset -c "$SERVER_CPUS" "$bin" -config "$cfg" serve 2>"$tmp/fernhold.log" &
srv_pid=$!
fh_url=http://127.0.0.1:$port/remote.php/dav/files/bench/f1k/
if ! wait_up "$fh_url" -u bench:benchpass1; then
  echo "fernhold did not come up; log:"; tail -n 20 "$tmp/fernhold.log"; exit 1
fi
auth="Basic $(printf 'bench:benchpass1' | base64)"
read -r bytes[fernhold] resp[fernhold] < <(body fernhold "$fh_url" -u bench:benchpass1)
read -r rate[fernhold] ms[fernhold] n[fernhold] bad[fernhold] < <(load "$fh_url")
servers+=(fernhold)
stop "$srv_pid"
srv_pid=""

# ---- nginx ----
auth=""
if [[ ! -x $NGINX ]]; then
  echo "nginx: not installed (scripts/install-deps.sh bench)"
elif [[ ! -f $NGINX_DAV_EXT ]]; then
  echo "nginx: $NGINX_DAV_EXT missing (libnginx-mod-http-dav-ext)"
else
  nginx_dav_conf "$tmp" "$ngx_port" "$files" "$ncpu" "$NGINX_DAV_EXT"
  taskset -c "$SERVER_CPUS" "$NGINX" -c "$tmp/nginx.conf" -p "$tmp" 2>"$tmp/logs/nginx-stderr.log" &
  ngx_pid=$!
  ngx_url=http://127.0.0.1:$ngx_port/f1k/
  if wait_up "$ngx_url"; then
    read -r bytes[nginx] resp[nginx] < <(body nginx "$ngx_url")
    read -r rate[nginx] ms[nginx] n[nginx] bad[nginx] < <(load "$ngx_url")
    servers+=(nginx)
  else
    echo "nginx: did not come up: $(tail -n 3 "$tmp/logs/nginx-stderr.log" "$tmp/logs/nginx-error.log" 2>/dev/null | tr '\n' ' ')"
  fi
  stop "$ngx_pid"
  ngx_pid=""
fi

echo
printf '%-9s %10s %11s %9s %9s %11s %10s\n' server "req/s" "ms/request" requests "not 207" "bytes/reply" "responses"
for s in "${servers[@]}"; do
  printf '%-9s %10s %11s %9s %9s %11s %10s\n' "$s" "${rate[$s]:--}" "${ms[$s]:--}" "${n[$s]:--}" \
    "${bad[$s]:--}" "${bytes[$s]}" "${resp[$s]}"
done
if [[ -n ${rate[nginx]:-} && -n ${rate[fernhold]:-} ]]; then
  echo "fernhold/nginx request rate: $(awk -v a="${rate[fernhold]}" -v b="${rate[nginx]}" 'BEGIN{printf "%.2f", a/b}')"
fi
exit 0
