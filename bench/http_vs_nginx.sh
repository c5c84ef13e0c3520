#!/usr/bin/env bash
# Compares fernhold's HTTP serving with nginx (a plain static file server) on
# loopback, in one run, and prints figures and fernhold/nginx ratios.
# It only prints figures: the exit status says whether the harness could run,
# never whether a figure met its target.
#
# usage: bash bench/http_vs_nginx.sh [build-dir]      (default build-dir: build)
#
# environment:
#   KEEP_TMP=1     keep the temp folder (configs, server logs) and print its path
#   BIG_SIZE=1G    size of the large file, in head -c syntax (default 1G)
#   IDLE_COUNT=1000  number of idle connections held open
#   WRK_SECONDS=10   duration of each wrk run
#   GET_RUNS=3       runs of the large GET per server (the median is reported)
#   PUT_RUNS=3       runs of the large PUT per server (the median is reported)
#
# Needs: curl, wrk, nginx (nginx-light is enough, its dav module takes the
# reference PUT), sqlite3, python3, sha256sum, base64.
#
# What is measured:
#   1. GET of the large file, one curl client, GET_RUNS runs per server
#      (alternating), median MiB/s.
#   2. GET of a 4 KiB file, wrk -t2 -c16 (16 keep-alive connections), req/s.
#   3. PUT of the large file with curl -T, PUT_RUNS runs per server
#      (alternating), median MiB/s, and the server's resident memory sampled
#      every 20 ms while they run (peak over all runs), plus VmHWM after them
#      (the high-water mark is reset just before the first upload). fernhold fsyncs
#      an upload before it answers and nginx does not, so nginx's figure is
#      also given with an fsync of its stored file counted in.
#   4. Resident memory with IDLE_COUNT idle keep-alive connections that each
#      did one authenticated GET, and with IDLE_COUNT connections that each
#      sent half a request header; a fresh curl is timed while they are open.
#   5. Resident memory of the idle server just after start.
# fernhold memory is its VmRSS. nginx memory is the sum of Pss (proportional
# set size: shared pages split between the processes that map them) over its
# master and worker processes, as a sum of their VmRSS would count the shared
# libraries and the shared zone once per worker. nginx figures are reference.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
if [[ ! -d $build ]]; then
  echo "http_vs_nginx: build dir '$build' not found" >&2
  exit 2
fi
build=$(cd "$build" && pwd)
bin=$build/fernhold
BIG_SIZE=${BIG_SIZE:-1G}
IDLE_COUNT=${IDLE_COUNT:-1000}
WRK_SECONDS=${WRK_SECONDS:-10}
GET_RUNS=${GET_RUNS:-3}
PUT_RUNS=${PUT_RUNS:-3}

NGINX=$(command -v nginx || echo /usr/sbin/nginx)
for tool in curl wrk sqlite3 python3 sha256sum base64 cmp; do
  command -v "$tool" >/dev/null || { echo "http_vs_nginx: $tool not found" >&2; exit 2; }
done
[[ -x $NGINX ]] || { echo "http_vs_nginx: nginx not found" >&2; exit 2; }
[[ -x $bin ]] || { echo "http_vs_nginx: $bin not found (build it: ninja -C $build fernhold)" >&2; exit 2; }

# Many sockets are held open at once, by the clients and by the servers
# (which inherit this limit).
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

tmp=$(mktemp -d "${TMPDIR:-/tmp}/fernhold-http-bench.XXXXXX")
srv_pid="" ngx_pid="" idle_pid="" sampler_pid=""

# ---- helpers ----

# Whether process $1 is running (a zombie counts as gone).
alive() {
  local st
  [[ -n $1 && -r /proc/$1/stat ]] || return 1
  read -r _ _ st _ <"/proc/$1/stat" 2>/dev/null || return 1
  [[ $st != Z ]]
}

# Sends SIGTERM to child $1, waits up to $3 s, then SIGKILL; prints how it
# ended and leaves the exit status in stopped_rc. Must not run in a subshell
# (wait needs the child).
stopped_rc=""
stop_child() {
  local pid=$1 name=$2 grace=$3 rc t0 waited
  [[ -n $pid ]] || return 0
  t0=$(date +%s.%N)
  if alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null
    for ((i = 0; i < grace * 20; i++)); do alive "$pid" || break; sleep 0.05; done
    if alive "$pid"; then
      echo "$name did not exit ${grace}s after SIGTERM; sending SIGKILL"
      kill -KILL "$pid" 2>/dev/null
    fi
  fi
  wait "$pid" 2>/dev/null
  rc=$?
  stopped_rc=$rc
  waited=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN{printf "%.2f", b-a}')
  echo "$name (pid $pid) exit status $rc, ${waited}s after SIGTERM"
}

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  [[ -n $sampler_pid ]] && { kill "$sampler_pid" 2>/dev/null; wait "$sampler_pid" 2>/dev/null; }
  [[ -n $idle_pid ]] && { kill "$idle_pid" 2>/dev/null; wait "$idle_pid" 2>/dev/null; }
  [[ -n $srv_pid ]] && alive "$srv_pid" && stop_child "$srv_pid" fernhold 20
  [[ -n $ngx_pid ]] && alive "$ngx_pid" && stop_child "$ngx_pid" nginx 10 >/dev/null
  finish_tmp "$tmp" "$rc"
}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
on_exit cleanup


# Memory of a server in KiB: "fernhold" -> its VmRSS; "nginx" -> sum of Pss.
mem_kib() {
  if [[ $1 == fernhold ]]; then proc_kib "$srv_pid"; else sum_pss_kib "${ngx_all[@]}"; fi
}

# The nginx master and its workers, into the array ngx_all.
ngx_all=()
nginx_pids() { mapfile -t ngx_all < <(echo "$ngx_pid"; pgrep -P "$ngx_pid"); }


# Samples a server's memory (as mem_kib counts it) every 20 ms until SIGTERM;
# writes "max_kib samples first_us last_us max_gap_us" to file $1 after the
# first sample (to say it runs) and when stopped. Runs in the background (a
# subshell): the trap makes SIGTERM wait for the current sample, so the file
# is never half written. Nothing is written between those two: a write to the
# disk that holds the upload can stall behind the server's fsync (the journal
# commit), which would stop the sampling. Neither the reads of /proc nor the
# wait fork a process (the wait is a read with a timeout on a pipe that never
# gets data), so the interval stays near 20 ms even on a busy machine.
sample_mem() {
  local out=$1 kind=$2 max=0 n=0 sum p k v _ file=status field=VmRSS: pids
  if [[ $kind == fernhold ]]; then pids=("$srv_pid"); else pids=("${ngx_all[@]}") file=smaps_rollup field=Pss:; fi
  local t0=${EPOCHREALTIME/./} now prev gap=0 tick
  prev=$t0
  exec {tick}<> <(:)
  trap 'echo "$max $n $t0 $now $gap" >"$out"; exit 0' TERM
  while :; do
    sum=0
    for p in "${pids[@]}"; do
      { while read -r k v _; do
          [[ $k == "$field" ]] && { sum=$((sum + v)); break; }
        done <"/proc/$p/$file"; } 2>/dev/null
    done
    n=$((n + 1))
    ((sum > max)) && max=$sum
    now=${EPOCHREALTIME/./}
    ((now - prev > gap)) && gap=$((now - prev))
    prev=$now
    ((n == 1)) && echo "$max $n $t0 $now $gap" >"$out"
    read -r -t 0.02 -u "$tick" _
  done
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END{if (NR%2) print a[(NR+1)/2]; else printf "%.1f\n", (a[NR/2]+a[NR/2+1])/2}'; }

# 100*a/b with one decimal, or "-" when either is not a number.
pct() {
  awk -v a="$1" -v b="$2" 'BEGIN{
    if (a !~ /^[0-9.]+$/ || b !~ /^[0-9.]+$/ || b+0 == 0) { print "-"; exit }
    printf "%.1f %%", 100*a/b }'
}

# Whether $1 op $2 holds, as "yes"/"NO", or "-" when $1 is not a number.
meets() {
  awk -v a="$1" -v op="$2" -v b="$3" 'BEGIN{
    if (a !~ /^[0-9.]+$/) { print "-"; exit }
    ok = (op == ">=") ? (a+0 >= b+0) : (a+0 < b+0)
    print ok ? "yes" : "NO" }'
}

fh_dead_reported=0
# Whether the fernhold server is still running; reports once when it is not.
fh_up() {
  alive "$srv_pid" && return 0
  if ((fh_dead_reported == 0)); then
    fh_dead_reported=1
    wait "$srv_pid" 2>/dev/null
    echo "!! fernhold is no longer running (exit status $?); last log lines:"
    tail -n 20 "$tmp/fernhold.log" | sed 's/^/   | /'
  fi
  return 1
}

# ---- set-up ----

read -r port admin_port ngx_port < <(free_ports 3)

echo "fernhold vs nginx over HTTP on 127.0.0.1"
echo "binary: $bin"
echo "host: $(nproc) CPUs, $(awk '/MemTotal/{printf "%.1f GiB", $2/1048576}' /proc/meminfo) RAM, kernel $(uname -r)"
echo "nginx: $("$NGINX" -v 2>&1 | sed 's/^nginx version: //'), worker_processes auto ($(nproc) workers)"
echo "curl: $(curl --version | head -1 | cut -d' ' -f1-2), wrk: $(wrk -v 2>&1 | head -1 | cut -d' ' -f2)"
echo "fd limit: $(ulimit -n); ports: fernhold $port, admin $admin_port, nginx $ngx_port; temp: $tmp"
echo

make_bench_account "$tmp" "$bin" "$port" "$admin_port"

# An app password in the form the server hands out (32 random bytes, base64url).
apppw=$(head -c 32 /dev/urandom | base64 -w0 | tr '+/' '-_' | tr -d '=')
apphash=$(printf %s "$apppw" | sha256sum | cut -d' ' -f1)
sqlite3 "$tmp/fernhold.db" "INSERT INTO app_passwords(user,hash,label,created) VALUES('bench','$apphash','bench',strftime('%s','now'))" ||
  { echo "could not insert the app password"; exit 1; }
auth_b64=$(printf %s "bench:$apppw" | base64 -w0)

t0=$(date +%s.%N)
head -c "$BIG_SIZE" /dev/urandom >"$files/big.bin"
big_bytes=$(stat -c %s "$files/big.bin")
head -c 4096 /dev/urandom >"$files/small.bin"
echo "large file: $big_bytes bytes of random data from 'head -c $BIG_SIZE /dev/urandom' (not sparse, not compressible), made in $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN{printf "%.1f", b-a}') s; small file: 4096 random bytes"
cat "$files/big.bin" >/dev/null  # both servers read it from the page cache

mkdir -p "$tmp/nginx-put" "$tmp/nginx-body" "$tmp/nginx-tmp" "$tmp/logs"
ngx_conf=$tmp/nginx.conf
cat >"$ngx_conf" <<EOF
user root;
worker_processes auto;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/logs/nginx-error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  keepalive_timeout 120s;
  default_type application/octet-stream;
  client_body_temp_path $tmp/nginx-body;
  proxy_temp_path $tmp/nginx-tmp/proxy;
  fastcgi_temp_path $tmp/nginx-tmp/fastcgi;
  uwsgi_temp_path $tmp/nginx-tmp/uwsgi;
  scgi_temp_path $tmp/nginx-tmp/scgi;
  server {
    listen 127.0.0.1:$ngx_port;
    root $files;
    # reference upload: the body goes to a temp file, then is renamed here
    location /put/ {
      root $tmp/nginx-put;
      dav_methods PUT;
      create_full_put_path on;
      client_max_body_size 0;
    }
  }
}
EOF

"$NGINX" -c "$ngx_conf" -p "$tmp" 2>"$tmp/logs/nginx-stderr.log" &
ngx_pid=$!
"$bin" -config "$cfg" serve 2>"$tmp/fernhold.log" &
srv_pid=$!

fh_url=http://127.0.0.1:$port/remote.php/dav/files/bench
ngx_url=http://127.0.0.1:$ngx_port

ready=0
for ((i = 0; i < 300; i++)); do
  if ! alive "$srv_pid"; then break; fi
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 -u "bench:$apppw" "$fh_url/small.bin")
  [[ $code == 200 ]] && { ready=1; break; }
  sleep 0.1
done
ready_after=$(awk -v i="$i" 'BEGIN{printf "%.1f", i*0.1}')
if ((ready == 0)); then
  echo "fernhold did not answer 200 for small.bin within 30 s (last code: ${code:-none})"
  alive "$srv_pid" || { wait "$srv_pid"; echo "it exited with status $?"; }
  echo "log:"; tail -n 40 "$tmp/fernhold.log" | sed 's/^/   | /'
  exit 1
fi
for ((i = 0; i < 100; i++)); do
  [[ $(curl -s -o /dev/null -w '%{http_code}' "$ngx_url/small.bin") == 200 ]] && break
  sleep 0.1
done
[[ $(curl -s -o /dev/null -w '%{http_code}' "$ngx_url/small.bin") == 200 ]] ||
  { echo "nginx did not come up:"; cat "$tmp/logs/nginx-stderr.log" "$tmp/logs/nginx-error.log"; exit 1; }
echo "fernhold answered 200 after about $ready_after s"

sleep 1
fh_idle_kib=$(proc_kib "$srv_pid")
fh_threads=$(proc_kib "$srv_pid" Threads)
nginx_pids
ngx_idle_kib=$(mem_kib nginx)
echo "idle after start: fernhold VmRSS $(mib "$fh_idle_kib") MiB ($fh_threads threads); nginx $(mib "$ngx_idle_kib") MiB (Pss) over ${#ngx_all[@]} processes"
echo

# ---- 1. large GET ----

echo "== 1. GET $big_bytes bytes, one curl client, $GET_RUNS runs each, alternating (MiB/s)"
# get_big label url [curl args...]: prints MiB/s, or "err"
get_big() {
  local label=$1 url=$2 out code size speed
  shift 2
  out=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{speed_download}' "$@" "$url")
  read -r code size speed <<<"$out"
  if [[ $code != 200 || $size != "$big_bytes" ]]; then
    echo "   $label: HTTP $code, $size bytes (expected 200, $big_bytes)" >&2
    echo err
    return
  fi
  awk -v s="$speed" 'BEGIN{printf "%.1f", s/1048576}'
}
fh_get=() ngx_get=()
for ((run = 0; run < GET_RUNS; run++)); do
  v=err; fh_up && v=$(get_big fernhold "$fh_url/big.bin" -u "bench:$apppw")
  fh_get+=("$v")
  ngx_get+=("$(get_big nginx "$ngx_url/big.bin")")
done
echo "   fernhold runs: ${fh_get[*]}"
echo "   nginx runs:    ${ngx_get[*]}"
fh_get_med=err; [[ " ${fh_get[*]} " != *" err "* ]] && fh_get_med=$(median "${fh_get[@]}")
ngx_get_med=err; [[ " ${ngx_get[*]} " != *" err "* ]] && ngx_get_med=$(median "${ngx_get[@]}")
echo "   median: fernhold $fh_get_med, nginx $ngx_get_med, ratio $(pct "$fh_get_med" "$ngx_get_med")"
echo

# ---- 2. small GET with wrk ----

echo "== 2. GET 4 KiB, wrk -t2 -c16 -d${WRK_SECONDS}s (16 keep-alive connections)"
# CPU time (user + system) used so far by the processes given, in clock ticks.
cpu_ticks() {
  local s=0 p line f
  for p in "$@"; do
    read -r line <"/proc/$p/stat" 2>/dev/null || continue
    line=${line##*) }  # the fields after the command name
    read -ra f <<<"$line"
    s=$((s + f[11] + f[12]))  # utime and stime (fields 14 and 15 of the line)
  done
  echo "$s"
}
clk_tck=$(getconf CLK_TCK)

# run_wrk label url: prints req/s on stdout, details (with the server's CPU
# use during the run) on stderr
run_wrk() {
  local label=$1 url=$2 out rps lat errs non2xx c0 c1 pids cpu
  if [[ $label == fernhold ]]; then pids=("$srv_pid"); else pids=("${ngx_all[@]}"); fi
  c0=$(cpu_ticks "${pids[@]}")
  out=$(wrk -t2 -c16 -d"${WRK_SECONDS}s" -H "Authorization: Basic $auth_b64" "$url" 2>&1)
  c1=$(cpu_ticks "${pids[@]}")
  cpu=$(awk -v a="$c0" -v b="$c1" -v hz="$clk_tck" -v d="$WRK_SECONDS" -v r="$(awk '/^Requests\/sec:/{print $2}' <<<"$out")" \
    'BEGIN{s=(b-a)/hz; printf "%.1f CPU-s in %d s (%.1f cores)", s, d, s/d; if (r > 0) printf ", %.0f us of CPU per request", 1e6*s/(r*d)}')
  rps=$(awk '/^Requests\/sec:/{print $2}' <<<"$out")
  lat=$(awk '$1=="Latency"{print $2" avg, "$3" stdev, "$4" max"}' <<<"$out")
  errs=$(grep -m1 'Socket errors' <<<"$out" | sed 's/^ *//')
  non2xx=$(grep -m1 'Non-2xx' <<<"$out" | sed 's/^ *//')
  {
    echo "   $label: ${rps:-?} req/s; latency $lat"
    echo "   $label: server used $cpu"
    [[ -n $errs ]] && echo "   $label: $errs"
    [[ -n $non2xx ]] && echo "   $label: $non2xx"
    [[ -z $rps ]] && sed 's/^/   | /' <<<"$out"
  } >&2
  if [[ -n $rps && -z $non2xx ]]; then echo "$rps"; else echo err; fi
}
fh_rps=err; fh_up && fh_rps=$(run_wrk fernhold "$fh_url/small.bin")
nginx_pids
ngx_rps=$(run_wrk nginx "$ngx_url/small.bin")
echo "   ratio: $(pct "$fh_rps" "$ngx_rps")"
echo

# ---- 3. large PUT ----

echo "== 3. PUT $big_bytes bytes with curl -T, $PUT_RUNS runs each, alternating (memory sampled every 20 ms)"
echo "   (the file system is flushed with sync -f before each upload, so none starts behind another's writeback)"
# run_put label url [curl args...]: prints one line; sets put_speed (MiB/s or
# err), put_sync (nginx: MiB/s with the fsync), put_peak_kib, and put_ok
# (the stored copy matched).
run_put() {
  local label=$1 url=$2 out code size speed total stored
  shift 2
  if [[ $label == fernhold ]]; then stored=$files/put.bin; else stored=$tmp/nginx-put/put/put.bin; fi
  sync -f "$tmp"
  rm -f "$tmp/peak"
  sample_mem "$tmp/peak" "$label" &
  sampler_pid=$!
  for ((i = 0; i < 100; i++)); do [[ -s $tmp/peak ]] && break; sleep 0.01; done
  out=$(curl -s -o /dev/null -w '%{http_code} %{size_upload} %{speed_upload} %{time_total}' \
    -T "$files/big.bin" "$@" "$url")
  kill "$sampler_pid" 2>/dev/null
  wait "$sampler_pid" 2>/dev/null
  sampler_pid=""
  read -r code size speed total <<<"$out"
  local t_first t_last gap every
  read -r put_peak_kib put_samples t_first t_last gap <"$tmp/peak" 2>/dev/null || { put_peak_kib=err; put_samples=0; }
  every=$(awk -v n="$put_samples" -v a="${t_first:-0}" -v b="${t_last:-0}" -v g="${gap:-0}" \
    'BEGIN{if (n > 1) printf "one per %.0f ms on average, longest gap %.0f ms", (b-a)/1000/n, g/1000; else print "?"}')
  if [[ $code == 20[14] && $size == "$big_bytes" ]]; then
    put_speed=$(awk -v s="$speed" 'BEGIN{printf "%.1f", s/1048576}')
  else
    put_speed=err
  fi
  local what=VmRSS extra=""
  [[ $label == nginx ]] && what="Pss sum"
  # fernhold fsyncs an upload before answering; nginx does not. For a like-
  # for-like reference, an fsync of nginx's stored file is timed and counted in.
  put_sync=err
  if [[ $label == nginx && $put_speed != err ]]; then
    local t0 t1
    t0=$EPOCHREALTIME
    if sync "$stored"; then
      t1=$EPOCHREALTIME
      put_sync=$(awk -v a="$t0" -v b="$t1" -v t="$total" -v n="$big_bytes" 'BEGIN{printf "%.1f", n/1048576/(t+b-a)}')
      extra="; fsync of the file $(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.2f", b-a}') s, with it $put_sync MiB/s"
    fi
  fi
  put_ok=0
  [[ -f $stored ]] && cmp -s "$stored" "$files/big.bin" && put_ok=1
  ((put_ok)) || extra+="; !! the stored file differs from the source or is missing"
  rm -f "$stored"  # disk space (fernhold's index keeps a row for it; nothing reads it again)
  echo "   $label: HTTP $code, $size bytes in ${total}s = $put_speed MiB/s; peak $what $(mib "$put_peak_kib") MiB over $put_samples samples ($every)$extra"
}
fh_puts=() fh_put_peak=0 ngx_puts=() ngx_syncs=() ngx_put_peak=0 fh_hwm=err
if fh_up; then
  # Reset the high-water mark so VmHWM covers the uploads only.
  echo 5 >"/proc/$srv_pid/clear_refs" 2>/dev/null || echo "   (could not reset VmHWM; it covers the whole run)"
fi
nginx_pids
for ((run = 0; run < PUT_RUNS; run++)); do
  if fh_up; then
    run_put fernhold "$fh_url/put.bin" -u "bench:$apppw"
    ((put_ok)) || put_speed=err
    fh_puts+=("$put_speed")
    [[ $put_peak_kib =~ ^[0-9]+$ ]] && ((put_peak_kib > fh_put_peak)) && fh_put_peak=$put_peak_kib
  else
    fh_puts+=(err)
  fi
  run_put nginx "$ngx_url/put/put.bin"
  ((put_ok)) || put_speed=err put_sync=err
  ngx_puts+=("$put_speed") ngx_syncs+=("$put_sync")
  [[ $put_peak_kib =~ ^[0-9]+$ ]] && ((put_peak_kib > ngx_put_peak)) && ngx_put_peak=$put_peak_kib
done
if fh_up; then
  fh_hwm=$(proc_kib "$srv_pid" VmHWM)
  echo "   fernhold: VmHWM after the uploads $(mib "$fh_hwm") MiB, VmRSS now $(mib "$(proc_kib "$srv_pid")") MiB, $(proc_kib "$srv_pid" Threads) threads"
fi
((fh_put_peak > 0)) || fh_put_peak=err
((ngx_put_peak > 0)) || ngx_put_peak=err
med_or_err() { if [[ " $* " == *" err "* ]]; then echo err; else median "$@"; fi; }
fh_put=$(med_or_err "${fh_puts[@]}")
ngx_put=$(med_or_err "${ngx_puts[@]}")
ngx_put_sync=$(med_or_err "${ngx_syncs[@]}")
echo "   median: fernhold $fh_put, nginx $ngx_put (with fsync $ngx_put_sync); ratio $(pct "$fh_put" "$ngx_put"), against nginx with fsync $(pct "$fh_put" "$ngx_put_sync")"
echo

# ---- 4. idle connections ----

echo "== 4. $IDLE_COUNT idle connections held open"
# run_idle label mode port path: sets idle_kib, idle_curl_ms
run_idle() {
  local label=$1 mode=$2 p=$3 path=$4 st="" curl_out code ctime user_args=() threads=""
  [[ $label == fernhold ]] && user_args=(--user bench --password "$apppw")
  rm -f "$tmp/idle.status"
  python3 "$here/idle_clients.py" --port "$p" --count "$IDLE_COUNT" --mode "$mode" \
    --path "$path" "${user_args[@]}" --status "$tmp/idle.status" --hold 90 2>"$tmp/idle.err" &
  idle_pid=$!
  for ((i = 0; i < 1200; i++)); do
    [[ -f $tmp/idle.status ]] && { read -r st <"$tmp/idle.status"; break; }
    alive "$idle_pid" || break
    sleep 0.05
  done
  if [[ $st != ready* ]]; then
    echo "   $label $mode: clients did not get ready: $st $(cat "$tmp/idle.err")"
    kill "$idle_pid" 2>/dev/null; wait "$idle_pid" 2>/dev/null; idle_pid=""
    idle_kib=err idle_curl_ms=err
    return
  fi
  sleep 0.5  # let the server finish with the last of them
  idle_kib=$(mem_kib "$label")
  [[ $label == fernhold ]] && threads=", $(proc_kib "$srv_pid" Threads) threads"
  local curl_auth=()
  [[ $label == fernhold ]] && curl_auth=(-u "bench:$apppw")
  curl_out=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 10 "${curl_auth[@]}" "http://127.0.0.1:$p$path")
  read -r code ctime <<<"$curl_out"
  if [[ $code == 200 ]]; then
    idle_curl_ms=$(awk -v t="$ctime" 'BEGIN{printf "%.1f", t*1000}')
  else
    idle_curl_ms=err
  fi
  read -r st <"$tmp/idle.status"
  kill "$idle_pid" 2>/dev/null
  wait "$idle_pid" 2>/dev/null
  idle_pid=""
  local fin; read -r fin <"$tmp/idle.status"
  echo "   $label $mode: ${st#ready }"
  local what=VmRSS; [[ $label == nginx ]] && what="Pss sum"
  echo "   $label $mode: $what $(mib "$idle_kib") MiB$threads; fresh GET: HTTP $code in ${ctime}s; at the end: ${fin#done }"
  sleep 1  # the server drops the closed connections
}
fh_ka=err fh_ka_ms=err fh_half=err fh_half_ms=err
if fh_up; then
  fh_before=$(proc_kib "$srv_pid")
  echo "   fernhold VmRSS before: $(mib "$fh_before") MiB"
  run_idle fernhold full "$port" /remote.php/dav/files/bench/small.bin
  fh_ka=$idle_kib fh_ka_ms=$idle_curl_ms
fi
if fh_up; then
  run_idle fernhold half "$port" /remote.php/dav/files/bench/small.bin
  fh_half=$idle_kib fh_half_ms=$idle_curl_ms
  fh_up && echo "   fernhold VmRSS after they closed: $(mib "$(proc_kib "$srv_pid")") MiB, threads $(proc_kib "$srv_pid" Threads)"
fi
nginx_pids
run_idle nginx full "$ngx_port" /small.bin
ngx_ka=$idle_kib ngx_ka_ms=$idle_curl_ms
run_idle nginx half "$ngx_port" /small.bin
ngx_half=$idle_kib ngx_half_ms=$idle_curl_ms
echo

# ---- the end ----

echo "== stopping"
fh_exit="not running"
if alive "$srv_pid"; then
  printf '   '; stop_child "$srv_pid" fernhold 20
  fh_exit=$stopped_rc
else
  fh_up >/dev/null
fi
srv_pid=""
printf '   '; stop_child "$ngx_pid" nginx 10
ngx_pid=""
log_lines=$(wc -l <"$tmp/fernhold.log")
echo "   fernhold log: $log_lines lines, $(stat -c %s "$tmp/fernhold.log") bytes; lines with error/warn/panic: $(grep -ciE 'error|warn|panic|fatal' "$tmp/fernhold.log")"
grep -iE 'error|warn|panic|fatal' "$tmp/fernhold.log" | head -n 5 | cut -c1-200 | sed 's/^/   | /'
echo

kib_mib() { [[ $1 =~ ^[0-9]+$ ]] && mib "$1" || echo "$1"; }
row() { printf '%-46s %10s %10s   %s\n' "$@"; }
echo "== summary (fernhold memory = VmRSS; nginx memory = sum of Pss over its ${#ngx_all[@]} processes)"
row "figure" "fernhold" "nginx" "ratio / target"
row "GET 1 file of $BIG_SIZE, 1 client, MiB/s (median/$GET_RUNS)" "$fh_get_med" "$ngx_get_med" "$(pct "$fh_get_med" "$ngx_get_med")  (target >= 90 %: $(meets "$(pct "$fh_get_med" "$ngx_get_med" | cut -d' ' -f1)" ">=" 90))"
row "GET 4 KiB, 16 keep-alive conns, req/s" "$fh_rps" "$ngx_rps" "$(pct "$fh_rps" "$ngx_rps")  (target >= 60 %: $(meets "$(pct "$fh_rps" "$ngx_rps" | cut -d' ' -f1)" ">=" 60))"
row "PUT 1 file of $BIG_SIZE, curl -T, MiB/s (median/$PUT_RUNS)" "$fh_put" "$ngx_put" "$(pct "$fh_put" "$ngx_put")"
row "  nginx counted with an fsync of the file" "" "$ngx_put_sync" "$(pct "$fh_put" "$ngx_put_sync")  (fernhold fsyncs uploads)"
fh_put_peak_mib=$(kib_mib "$fh_put_peak")
row "PUT: peak memory sampled every 20 ms, MiB" "$fh_put_peak_mib" "$(kib_mib "$ngx_put_peak")" "target < 40 MiB: $(meets "$fh_put_peak_mib" "<" 40)"
fh_hwm_mib=$(kib_mib "$fh_hwm")
row "PUT: VmHWM after the uploads, MiB" "$fh_hwm_mib" "-" "target < 40 MiB: $(meets "$fh_hwm_mib" "<" 40)"
row "memory idle after start, MiB" "$(kib_mib "$fh_idle_kib")" "$(kib_mib "$ngx_idle_kib")" "(reference)"
fh_ka_mib=$(kib_mib "$fh_ka")
row "memory, $IDLE_COUNT idle keep-alive conns, MiB" "$fh_ka_mib" "$(kib_mib "$ngx_ka")" "target < 48 MiB: $(meets "$fh_ka_mib" "<" 48)"
row "  fresh curl GET meanwhile, ms" "$fh_ka_ms" "$ngx_ka_ms" "(answered at once?)"
row "memory, $IDLE_COUNT half-header conns, MiB" "$(kib_mib "$fh_half")" "$(kib_mib "$ngx_half")" "(reference)"
row "  fresh curl GET meanwhile, ms" "$fh_half_ms" "$ngx_half_ms" "(answered at once?)"
row "fernhold exit status after SIGTERM" "$fh_exit" "" ""
exit 0
