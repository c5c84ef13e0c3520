#!/usr/bin/env bash
# How the server copes with slow and idle clients, with its default
# per-client caps on. An ordinary client (127.0.0.2) runs a loop of GET,
# PROPFIND, PUT and a small chunked upload, first alone and then while
# slowhttptest (127.0.0.1) attacks with a slow request body, a slow read of a
# 50 MB file through a direct link and slow request headers; last, many idle
# connections are held from 127.0.0.3 while status.php is timed from
# 127.0.0.2. For each phase it prints the ordinary requests done, their
# success rate and p50/p99 latency, the server's largest thread count and
# resident size, and what slowhttptest says about the service's availability.
# Each phase runs on a freshly started server. slowhttptest's own probe of
# the service comes from the attacker's address, so it meets that address's
# caps; the ordinary client, from an address of its own, shows what everyone
# else sees. It only prints figures: the exit status says whether the
# harness could run, never whether a figure met its target.
#
# usage: bash bench/slow_clients.sh [fernhold-binary]  (default: build/fernhold)
#
# environment:
#   KEEP_TMP=1      keep the temp folder (config, logs, raw figures) and print its path
#   SECONDS_RUN=60  duration of each slowhttptest attack
#   CONNS=4000      slowhttptest connections per attack
#   IDLE=20000      idle connections of the last phase
#
# Needs: curl, python3, slowhttptest (scripts/install-deps.sh bench).
set -uo pipefail

bin=${1:-build/fernhold}
SECONDS_RUN=${SECONDS_RUN:-60}
CONNS=${CONNS:-4000}
IDLE=${IDLE:-20000}
kBaselineSeconds=10
kRequestTimeout=15     # seconds an ordinary request may take before it counts as failed
kAttackRate=1000       # attacker connections opened per second
kIdlePerProcess=10000  # idle connections one holder process opens (its open-files limit)
kStatusRequests=20

for tool in curl python3 slowhttptest; do
  command -v "$tool" >/dev/null || { echo "slow_clients: $tool not found" >&2; exit 2; }
done
[[ -x $bin ]] || { echo "slow_clients: $bin not found (build it: make build)" >&2; exit 2; }
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")

# Thousands of sockets are open at once, in the clients and in the server.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

tmp=$(mktemp -d "${TMPDIR:-/tmp}/fernhold-slow.XXXXXX")
srv_pid="" bg_pids=()
cleanup() {
  local rc=$? p
  trap - EXIT INT TERM
  for p in "${bg_pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  stop_server
  finish_tmp "$tmp" "$rc"
}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
on_exit cleanup

read -r port admin_port < <(free_ports 2)
make_bench_account "$tmp" "$bin" "$port" "$admin_port"
# The per-client caps are part of what is measured: back to their defaults.
python3 -c 'import json, sys
caps = ("max_connections_per_client", "max_requests_per_client")
c = {k: v for k, v in json.load(open(sys.argv[1])).items() if k not in caps}
json.dump(c, open(sys.argv[1], "w"))' "$cfg" || exit 1
base=http://127.0.0.1:$port
dav=$base/remote.php/dav/files/bench
auth=(-u bench:benchpass1)
propbody='<d:propfind xmlns:d="DAV:" xmlns:oc="http://owncloud.org/ns"><d:prop><d:getetag/><oc:fileid/><oc:size/></d:prop></d:propfind>'

stop_server() {
  [[ -n $srv_pid ]] && { kill -TERM "$srv_pid" 2>/dev/null; wait "$srv_pid" 2>/dev/null; }
  srv_pid=""
}

# Thread count and VmRSS (KiB) of the server, one line every 0.2 s, into $1
# until killed.
sampler() {
  while [[ -d /proc/$srv_pid/task ]]; do
    local t=("/proc/$srv_pid/task"/*)
    echo "${#t[@]} $(proc_kib "$srv_pid")"
    sleep 0.2
  done >"$1"
}

# One ordinary request: name, the statuses that count as success (a regular
# expression), curl arguments. Prints "name status ok seconds".
req() {
  local name=$1 want=$2 code t
  shift 2
  read -r code t < <(curl -s -o /dev/null --interface 127.0.0.2 --max-time "$kRequestTimeout" \
    "${auth[@]}" -w '%{http_code} %{time_total}\n' "$@")
  [[ $code =~ ^($want)$ ]] && echo "$name $code 1 $t" || echo "$name $code 0 $t"
}

# The ordinary client: rounds of requests into $1 until file $2 exists.
client_loop() {
  local r=0 up t0=$EPOCHREALTIME
  while [[ ! -e $2 ]]; do
    r=$((r + 1))
    up=$base/remote.php/dav/uploads/bench/$phase-$r
    req GET 200 "$dav/small.bin"
    req PROPFIND 207 -X PROPFIND -H 'Depth: 1' -H 'Content-Type: application/xml' --data "$propbody" "$dav/"
    req PUT '20[14]' -T "$tmp/small.bin" "$dav/put.bin"
    req MKCOL 201 -X MKCOL "$up"
    req CHUNK 201 -T "$tmp/chunk" "$up/00001"
    req CHUNK 201 -T "$tmp/chunk" "$up/00002"
    req MOVE '20[14]' -X MOVE -H "Destination: $dav/chunked.bin" "$up/.file"
  done >"$1"
  echo "$t0 $EPOCHREALTIME" >"$1.time"
}

# Milliseconds at quantile $1 (nearest rank) of the seconds on standard input.
quantile_ms() {
  sort -n | awk -v q="$1" '{a[NR] = $1} END {
    if (NR == 0) { print "-"; exit }
    i = int(q * NR); if (i < q * NR) i++; if (i < 1) i = 1
    printf "%.1f", a[i] * 1000 }'
}

# The figures of the ordinary client's record $1 (with its start and end
# times in $1.time, when it has them) and the server samples $2.
report() {
  local n ok fails secs=""
  n=$(wc -l <"$1")
  ok=$(awk '$3 == 1' "$1" | wc -l)
  fails=$(awk '$3 == 0 {c[$1 " " $2]++} END {for (k in c) {printf "%s%s x%d", s, k, c[k]; s = ", "}}' "$1")
  [[ -e $1.time ]] && secs=$(awk '{print $2 - $1}' "$1.time")
  awk -v n="$n" -v ok="$ok" -v t="$secs" 'BEGIN {printf "ordinary client: %d requests", n
    if (t > 0) printf " in %.1f s (%.0f/s)", t, n / t
    printf ", %d as expected (%.1f%%)", ok, n ? 100 * ok / n : 0}'
  echo ", p50 $(awk '{print $4}' "$1" | quantile_ms 0.5) ms, p99 $(awk '{print $4}' "$1" | quantile_ms 0.99) ms"
  [[ -n $fails ]] && echo "  failures (request status): $fails"
  awk '{if ($1 > t) t = $1; if ($2 > r) r = $2} END {printf "server: threads max %d, RSS max %.1f MiB\n", t, r / 1024}' "$2"
}

# Runs function $2 (with the ordinary client and the sampler beside it) on a
# fresh server; the phase's files are named after $1.
run_phase() {
  phase=$1
  local stop=$tmp/$1.stop
  start_fernhold
  sampler "$tmp/$1.samples" &
  bg_pids=($!)
  "$2" "$1" "$stop"
  kill -TERM "${bg_pids[0]}" 2>/dev/null
  wait "${bg_pids[0]}" 2>/dev/null
  bg_pids=()
  stop_server
}

baseline() {
  client_loop "$tmp/$1.client" "$2" &
  bg_pids+=($!)
  sleep "$kBaselineSeconds" && touch "$2" && wait "${bg_pids[1]}"
}

# slowhttptest with the arguments after $1 $2 for SECONDS_RUN s, the ordinary
# client running once the attacker's connections are open. slowhttptest
# stops when the server has closed all its connections; it is started again
# then, so that the attack lasts SECONDS_RUN s whatever the server does.
attack() {
  local name=$1 stop=$2 end=$((EPOCHSECONDS + SECONDS_RUN))
  shift 2
  (run=0
   while ((end - EPOCHSECONDS >= 2)); do
     run=$((run + 1))
     timeout $((SECONDS_RUN + 60)) slowhttptest -c "$CONNS" -r "$kAttackRate" -p 3 \
       -l $((end - EPOCHSECONDS)) -g -o "$tmp/$name.$run" "$@" >"$tmp/$name.$run.out" 2>&1
   done) &
  local sh=$!
  sleep $((CONNS / kAttackRate + 1))
  client_loop "$tmp/$name.client" "$stop" &
  bg_pids+=($! "$sh")
  wait "$sh"
  touch "$stop"
  wait "${bg_pids[1]}"
}
attack_B() { attack "$1" "$2" -B -i 5 -x 10 -s 60000 -t POST -f application/x-www-form-urlencoded \
  -u "$base/index.php/login/v2/poll"; }
attack_X() {
  local id link
  id=$(curl -s "${auth[@]}" -X PROPFIND -H 'Depth: 0' --data "$propbody" "$dav/big.bin" |
    sed -n 's/.*<oc:fileid>\([0-9]*\)<.*/\1/p')
  link=$(curl -s "${auth[@]}" -H 'OCS-APIRequest: true' --data "fileId=$id" \
    "$base/ocs/v2.php/apps/dav/api/v1/direct?format=json" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["ocs"]["data"]["url"])')
  [[ $link == http* ]] || { echo "no direct link for big.bin (file id '$id')"; exit 1; }
  attack "$1" "$2" -X -w 512 -y 1024 -n 5 -z 32 -k 1 -u "$link"
}
attack_H() { attack "$1" "$2" -H -i 5 -x 24 -t GET -u "$base/status.php"; }

# What the runs of slowhttptest reported: their CSVs (a row a second), how
# each ended and the last status of the last run.
attack_summary() {
  local runs=("$tmp/$1".*.csv) outs=("$tmp/$1".*.out)
  awk -F, -v r=${#runs[@]} 'FNR == 1 {cl += closed; closed = 0; next}
    {n++; if ($4 > c) c = $4; if ($5 > 0) up++; closed = $2} END {
    printf "slowhttptest: %d run(s), connected max %d, closed %d, service available in %d of %d seconds\n",
      r, c, cl + closed, up, n }' "${runs[@]}" 2>/dev/null || echo "slowhttptest: no CSV report"
  sed 's/\x1b\[[0-9;]*[A-Za-z]//g' "${outs[@]}" | awk '/Exit status:/ {sub(/^[ \t]*Exit status: */, ""); c[$0]++}
    END {printf "  runs ended: "; for (k in c) {printf "%s%s (%d)", s, k, c[k]; s = ", "}}'
  sed 's/\x1b\[[0-9;]*[A-Za-z]//g' "$tmp/$1.${#outs[@]}.out" | awk '/service available:/ {sub(/^[ \t]*/, ""); l = $0}
    END {printf "; last sample \"%s\"\n", l}'
}

# Opens $1 connections from 127.0.0.3 to port $2 that send nothing; a second
# later writes "opened failed still_open" into file $3, and on SIGTERM the same
# line with the number still open then.
cat >"$tmp/idle.py" <<'PY'
import os, resource, select, signal, socket, sys, time
n, port, status = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
socks, failed = [], 0
for _ in range(n):
    s = socket.socket()
    try:
        s.setsockopt(socket.IPPROTO_IP, 24, 1)  # IP_BIND_ADDRESS_NO_PORT
        s.bind(("127.0.0.3", 0))
        s.settimeout(5)
        s.connect(("127.0.0.1", port))
        socks.append(s)
    except OSError:
        s.close()
        failed += 1
ep = select.epoll(len(socks) + 1)
for s in socks:
    ep.register(s, select.EPOLLIN | select.EPOLLRDHUP)
def still_open():  # a socket that became readable was closed (or answered) by the server
    return len(socks) - len(ep.poll(0, len(socks) + 1))
def write(text):
    with open(status + ".part", "w") as f:
        f.write(text + "\n")
    os.rename(status + ".part", status)
time.sleep(1)
first = f"{len(socks)} {failed} {still_open()}"
signal.signal(signal.SIGTERM, lambda *_: (write(f"{first} {still_open()}"), sys.exit(0)))
write(first)
while True:
    time.sleep(60)
PY

idle_flood() {
  local left=$IDLE i=0 p pids=()
  mkdir -p "$tmp/idle"
  while ((left > 0)); do
    local k=$((left < kIdlePerProcess ? left : kIdlePerProcess))
    python3 "$tmp/idle.py" "$k" "$port" "$tmp/idle/$i" &
    pids+=($!) bg_pids+=($!)
    left=$((left - k)) i=$((i + 1))
  done
  for ((p = 0; p < i; p++)); do
    while [[ ! -e $tmp/idle/$p ]]; do
      kill -0 "${pids[p]}" 2>/dev/null || { echo "idle holder $p failed"; exit 1; }
      sleep 0.2
    done
  done
  for ((p = 0; p < kStatusRequests; p++)); do
    req STATUS 200 "$base/status.php"
  done >"$tmp/$1.client"
  rm -f "$tmp"/idle/*
  kill -TERM "${pids[@]}"
  wait "${pids[@]}"
  bg_pids=("${bg_pids[0]}")
  cat "$tmp"/idle/* | awk '{o += $1; f += $2; a += $3; e += $4} END {
    printf "idle connections from 127.0.0.3: %d asked, %d opened (%d failed), %d still open after 1 s, %d at the end\n",
      o + f, o, f, a, e }' >"$tmp/$1.idle"
}

# ---- the files the client and the attacks use ----
head -c 4096 /dev/urandom >"$tmp/small.bin"
head -c 2048 /dev/urandom >"$tmp/chunk"
head -c 50M /dev/urandom >"$tmp/big.bin"
start_fernhold
for f in small.bin big.bin; do
  code=$(curl -s -o /dev/null -w '%{http_code}' "${auth[@]}" -T "$tmp/$f" "$dav/$f")
  [[ $code == 201 ]] || { echo "upload of $f: $code"; exit 1; }
done
stop_server
rm -f "$tmp/big.bin"

echo "Slow and idle clients against fernhold at $base, default per-client caps"
echo "binary: $bin; host: $(nproc) CPUs, kernel $(uname -r); open-files limit $(ulimit -n)"
echo "attacks: $CONNS connections from 127.0.0.1 for $SECONDS_RUN s each; ordinary client from 127.0.0.2"

echo; echo "== 1. baseline: the ordinary client alone for $kBaselineSeconds s =="
run_phase baseline baseline
report "$tmp/baseline.client" "$tmp/baseline.samples"
declare -A titles=([B]="slow body (-B) to /index.php/login/v2/poll"
  [X]="slow read (-X) of a 50 MB file through a direct link" [H]="slow headers (-H) to /status.php")
for a in B X H; do
  echo; echo "== 2$a. ${titles[$a]}, $CONNS connections, $SECONDS_RUN s =="
  run_phase "attack-$a" "attack_$a"
  report "$tmp/attack-$a.client" "$tmp/attack-$a.samples"
  attack_summary "attack-$a"
done

echo; echo "== 3. idle flood: $IDLE idle connections, $kStatusRequests GET /status.php beside them =="
run_phase idle idle_flood
cat "$tmp/idle.idle"
report "$tmp/idle.client" "$tmp/idle.samples" | sed 's/^ordinary client/status.php/'
exit 0
