#!/usr/bin/env bash
# Compares the speed of a PROPFIND Depth 1 listing of a folder of small files
# on fernhold, Apache (mod_dav + mod_dav_fs) and nginx (dav module plus the
# dav-ext module, which is what answers PROPFIND) on loopback, in one run, and
# prints the figures side by side with the time to merely lstat the entries.
# It only prints figures: the exit status says whether the harness could run,
# never whether a figure met its target.
#
# usage: bash bench/propfind_vs_peers.sh [build-dir]      (default build-dir: build)
#
# environment:
#   KEEP_TMP=1      keep the temp folder (configs, logs, last bodies) and print its path
#   RUNS_1K=20      repeated PROPFINDs of the 1,000-file folder per server
#   RUNS_10K=10     repeated PROPFINDs of the 10,000-file folder per server
#   FLOOR_RUNS=9    runs of the lstat floor per folder (the median is reported)
#
# Needs: curl, python3, apache2 (package apache2, modules from
# /usr/lib/apache2/modules), nginx with ngx_http_dav_ext_module (package
# libnginx-mod-http-dav-ext). A peer that is missing is reported and skipped.
#
# What is measured, per folder (f1k: 1,000 files, f10k: 10,000 files of a few
# bytes each, made once; all three servers serve the same folder on disk):
#   first   one PROPFIND Depth 1 (fernhold indexes the folder on its first
#           listing), in ms
#   median, min   of the repeated PROPFINDs of the unchanged folder, in ms,
#           timed by curl (%{time_total}: a new connection each time); curl
#           drops these bodies (-o /dev/null), so that its own cost of writing
#           a file (about 1 ms per MB here) is not counted against the server
#           that sends more bytes; the transfer over loopback is counted
#   bytes   size of the last response body, and the number of <response>
#           elements in the body of the first request (kept in a file)
#   memory  after the runs: fernhold VmRSS; Apache and nginx the sum of Pss
#           over their processes (from /proc/<pid>/smaps_rollup); for
#           fernhold also its peak resident size during the repeated
#           requests (VmHWM, reset through /proc/<pid>/clear_refs before them)
#   floor   readdir of the folder plus an fstatat(AT_SYMLINK_NOFOLLOW) of
#           every entry relative to the open folder, timed in-process around
#           just that loop (<build>/bench/dirstat_floor), median of
#           FLOOR_RUNS: the least any listing must spend on the disk. Shown
#           beside it for reference: os.scandir plus an lstat of each in one
#           python3 process (timed inside python, so no interpreter start-up,
#           but an interpreter's cost per entry), and, each as one process
#           with its start-up (fork, exec, dynamic loading): find -printf '%s'
#           (an lstat of every entry) and ls -f | wc -l (the entries only, no
#           stat). The ratios (/floor) are to the in-process floor.
# No request body is sent, so every server answers an allprop request.
set -uo pipefail

build=${1:-build}
if [[ ! -d $build ]]; then
  echo "propfind_vs_peers: build dir '$build' not found" >&2
  exit 2
fi
build=$(cd "$build" && pwd)
bin=$build/fernhold
RUNS_1K=${RUNS_1K:-20}
RUNS_10K=${RUNS_10K:-10}
FLOOR_RUNS=${FLOOR_RUNS:-9}

for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "propfind_vs_peers: $tool not found" >&2; exit 2; }
done
[[ -x $bin ]] || { echo "propfind_vs_peers: $bin not found (build it: ninja -C $build fernhold)" >&2; exit 2; }

APACHE=$(command -v apache2 || echo /usr/sbin/apache2)
APACHE_MODS=/usr/lib/apache2/modules
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
NGINX_DAV_EXT=/usr/lib/nginx/modules/ngx_http_dav_ext_module.so

tmp=$(mktemp -d "${TMPDIR:-/tmp}/fernhold-propfind-bench.XXXXXX")
srv_pid="" apa_pid="" ngx_pid=""

# ---- helpers ----

alive() {
  local st
  [[ -n $1 && -r /proc/$1/stat ]] || return 1
  read -r _ _ st _ <"/proc/$1/stat" 2>/dev/null || return 1
  [[ $st != Z ]]
}

# SIGTERM to child $1, wait up to $2 s, then SIGKILL.
stop_child() {
  local pid=$1 grace=$2 i
  [[ -n $pid ]] || return 0
  if alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null
    for ((i = 0; i < grace * 20; i++)); do alive "$pid" || break; sleep 0.05; done
    alive "$pid" && kill -KILL "$pid" 2>/dev/null
  fi
  wait "$pid" 2>/dev/null
}

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  stop_child "$srv_pid" 20
  stop_child "$apa_pid" 10
  stop_child "$ngx_pid" 10
  finish_tmp "$tmp" "$rc"
}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
on_exit cleanup


# A server's parent process and its children.
tree_pids() { echo "$1"; pgrep -P "$1"; }


median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END{if (NR%2) printf "%.2f\n", a[(NR+1)/2]; else printf "%.2f\n", (a[NR/2]+a[NR/2+1])/2}'; }
minimum() { printf '%s\n' "$@" | sort -g | head -1 | awk '{printf "%.2f\n", $1}'; }

# ---- set-up ----

read -r port admin_port apa_port ngx_port < <(free_ports 4)

echo "PROPFIND Depth 1 listing: fernhold vs Apache mod_dav vs nginx dav(-ext), on 127.0.0.1"
echo "binary: $bin"
echo "host: $(nproc) CPUs, $(awk '/MemTotal/{printf "%.1f GiB", $2/1048576}' /proc/meminfo) RAM, kernel $(uname -r); temp: $tmp ($(df -T "$tmp" | awk 'NR==2{print $2}'))"
echo "curl: $(curl --version | head -1 | cut -d' ' -f1-2); ports: fernhold $port, admin $admin_port, apache $apa_port, nginx $ngx_port"

make_bench_account "$tmp" "$bin" "$port" "$admin_port"

t0=$EPOCHREALTIME
mkdir -p "$files/f1k" "$files/f10k"
for ((i = 0; i < 1000; i++)); do printf 'file %d\n' "$i" >"$files/f1k/file-$i.txt"; done
for ((i = 0; i < 10000; i++)); do printf 'file %d\n' "$i" >"$files/f10k/file-$i.txt"; done
echo "made f1k (1,000 files) and f10k (10,000 files) of 7-11 bytes each in $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN{printf "%.1f", b-a}') s"

# Apache runs its children as www-data: the tree must be readable by others.
chmod o+rx "$tmp" "$tmp/data" "$tmp/data/bench" "$files" "$files/f1k" "$files/f10k"
chmod o+r "$files"/f1k/* "$files"/f10k/*
mkdir -p "$tmp/logs" "$tmp/apache-lock" "$tmp/nginx-body"
chown www-data "$tmp/apache-lock" 2>/dev/null

# ---- start the servers ----

"$bin" -config "$cfg" serve 2>"$tmp/fernhold.log" &
srv_pid=$!

have_apache=0 apache_why=""
if [[ ! -x $APACHE ]]; then
  apache_why="apache2 not installed (apt-get install -y apache2)"
elif ! id www-data >/dev/null 2>&1; then
  apache_why="no user www-data to run Apache's children"
else
  cat >"$tmp/httpd.conf" <<EOF
ServerRoot "$tmp"
ServerName 127.0.0.1
Listen 127.0.0.1:$apa_port
PidFile "$tmp/apache.pid"
ErrorLog "$tmp/logs/apache-error.log"
LogLevel warn
User www-data
Group www-data
LoadModule mpm_event_module $APACHE_MODS/mod_mpm_event.so
LoadModule authz_core_module $APACHE_MODS/mod_authz_core.so
LoadModule dav_module $APACHE_MODS/mod_dav.so
LoadModule dav_fs_module $APACHE_MODS/mod_dav_fs.so
DavLockDB "$tmp/apache-lock/DavLock"
KeepAlive On
DocumentRoot "$files"
<Directory />
  AllowOverride None
  Require all denied
</Directory>
<Directory "$files">
  Dav On
  AllowOverride None
  Require all granted
</Directory>
EOF
  "$APACHE" -f "$tmp/httpd.conf" -DFOREGROUND 2>"$tmp/logs/apache-stderr.log" &
  apa_pid=$!
  have_apache=1
fi

have_nginx=0 nginx_why=""
if [[ ! -x $NGINX ]]; then
  nginx_why="nginx not installed"
elif [[ ! -f $NGINX_DAV_EXT ]]; then
  nginx_why="no PROPFIND in this build (the core dav module has none; $NGINX_DAV_EXT from libnginx-mod-http-dav-ext is missing)"
else
  nginx_dav_conf "$tmp" "$ngx_port" "$files" auto "$NGINX_DAV_EXT"
  "$NGINX" -c "$tmp/nginx.conf" -p "$tmp" 2>"$tmp/logs/nginx-stderr.log" &
  ngx_pid=$!
  have_nginx=1
fi

fh_url=http://127.0.0.1:$port/remote.php/dav/files/bench
apa_url=http://127.0.0.1:$apa_port
ngx_url=http://127.0.0.1:$ngx_port

# wait_up url want [curl args...]: whether url answers HTTP want within 30 s
wait_up() {
  local url=$1 want=$2 code i
  shift 2
  for ((i = 0; i < 300; i++)); do
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$@" "$url")
    [[ $code == "$want" ]] && return 0
    sleep 0.1
  done
  echo "   (last code from $url: $code)"
  return 1
}

# Readiness is checked with an OPTIONS of the root, which lists nothing, so
# the first PROPFIND of a folder stays the first.
if ! wait_up "$fh_url/" 200 -X OPTIONS -u bench:benchpass1; then
  echo "fernhold did not come up; log:"; tail -n 40 "$tmp/fernhold.log" | sed 's/^/   | /'
  exit 1
fi
if ((have_apache)) && ! wait_up "$apa_url/" 200 -X OPTIONS; then
  have_apache=0 apache_why="did not come up: $(cat "$tmp/logs/apache-stderr.log" "$tmp/logs/apache-error.log" 2>/dev/null | tail -n 5 | tr '\n' ' ')"
fi
if ((have_nginx)) && ! wait_up "$ngx_url/" 200 -X OPTIONS; then
  have_nginx=0 nginx_why="did not come up: $(cat "$tmp/logs/nginx-stderr.log" "$tmp/logs/nginx-error.log" 2>/dev/null | tail -n 5 | tr '\n' ' ')"
fi
# Warm fernhold's password cache (the check above already sent the password
# once; a second request makes sure the cached path is the one timed).
curl -s -o /dev/null -X OPTIONS -u bench:benchpass1 "$fh_url/"

echo "fernhold: up, pid $srv_pid"
if ((have_apache)); then
  echo "apache: $("$APACHE" -v | sed -n 's/^Server version: //p'), mpm_event, mod_dav + mod_dav_fs, $(tree_pids "$apa_pid" | wc -l) processes"
else
  echo "apache: $apache_why"
fi
if ((have_nginx)); then
  echo "nginx: $("$NGINX" -v 2>&1 | sed 's/^nginx version: //') with ngx_http_dav_ext_module, worker_processes auto, $(tree_pids "$ngx_pid" | wc -l) processes"
else
  echo "nginx: $nginx_why"
fi
echo

# ---- the floor ----

floor_bin=$build/bench/dirstat_floor
[[ -x $floor_bin ]] || { echo "propfind_vs_peers: $floor_bin not found (build it: ninja -C $build dirstat_floor)" >&2; exit 2; }
echo "== floor: read the folder's entries with an lstat of each"
declare -A floor_ms py_ms ls_ms find_ms
for d in f1k f10k; do
  read -r floor_ms[$d] floor_min floor_n < <("$floor_bin" "$files/$d" "$FLOOR_RUNS")
  [[ -n ${floor_ms[$d]} ]] || { echo "dirstat_floor failed on $files/$d"; exit 1; }
  py_ms[$d]=$(python3 - "$files/$d" "$FLOOR_RUNS" <<'EOF'
import os, sys, time
path, runs = sys.argv[1], int(sys.argv[2])
ts = []
for _ in range(runs):
    t = time.perf_counter()
    n = 0
    with os.scandir(path) as it:
        for e in it:
            e.stat(follow_symlinks=False)
            n += 1
    ts.append((time.perf_counter() - t) * 1000)
ts.sort()
print("%.2f" % ts[len(ts) // 2])
EOF
)
  lsr=()
  for ((r = 0; r < FLOOR_RUNS; r++)); do
    t0=$EPOCHREALTIME
    (cd "$files/$d" && ls -f | wc -l >/dev/null)
    lsr+=("$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN{printf "%.2f", (b-a)*1000}')")
  done
  ls_ms[$d]=$(median "${lsr[@]}")
  fr=()
  for ((r = 0; r < FLOOR_RUNS; r++)); do
    t0=$EPOCHREALTIME
    find "$files/$d" -mindepth 1 -maxdepth 1 -printf '%s\n' | wc -l >/dev/null
    fr+=("$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN{printf "%.2f", (b-a)*1000}')")
  done
  find_ms[$d]=$(median "${fr[@]}")
  echo "   $d: in-process readdir + fstatat of each ($floor_n entries): median ${floor_ms[$d]} ms, min $floor_min ms"
  echo "   $d: python scandir + lstat of each: ${py_ms[$d]} ms; find -printf '%s' (lstat of each): ${find_ms[$d]} ms; 'ls -f | wc -l' (no stat): ${ls_ms[$d]} ms (medians of $FLOOR_RUNS; find and ls include their process start-up)"
done
echo

# ---- the listings ----

# propfind out_file url [curl args...]: prints "code time_total size"
propfind() {
  local out=$1 url=$2
  shift 2
  curl -s -o "$out" -w '%{http_code} %{time_total} %{size_download}' -X PROPFIND -H 'Depth: 1' "$@" "$url"
}

declare -A R_first R_med R_min R_bytes R_n R_mem R_peak R_note
servers=(fernhold)
((have_apache)) && servers+=(apache)
((have_nginx)) && servers+=(nginx)

for d in f1k f10k; do
  if [[ $d == f1k ]]; then runs=$RUNS_1K; else runs=$RUNS_10K; fi
  echo "== $d: one first PROPFIND Depth 1, then $runs repeated, per server (ms)"
  for s in "${servers[@]}"; do
    args=()
    case $s in
      fernhold) url=$fh_url/$d/ args=(-u bench:benchpass1) ;;
      apache) url=$apa_url/$d/ ;;
      nginx) url=$ngx_url/$d/ ;;
    esac
    body=$tmp/body-$s-$d.xml
    read -r code t size < <(propfind "$body" "$url" "${args[@]}")
    R_first[$s,$d]=$(awk -v t="$t" 'BEGIN{printf "%.2f", t*1000}')
    note=""
    [[ $code == 207 ]] || note="first: HTTP $code"
    ts=()
    # The peak resident size is counted from here (where the kernel lets us).
    [[ $s == fernhold ]] && { echo 5 >"/proc/$srv_pid/clear_refs"; } 2>/dev/null
    for ((r = 0; r < runs; r++)); do
      read -r code t size < <(propfind /dev/null "$url" "${args[@]}")
      [[ $code == 207 ]] || note="${note:+$note; }run $r: HTTP $code"
      ts+=("$(awk -v t="$t" 'BEGIN{printf "%.3f", t*1000}')")
    done
    R_med[$s,$d]=$(median "${ts[@]}")
    R_min[$s,$d]=$(minimum "${ts[@]}")
    R_bytes[$s,$d]=$size
    R_n[$s,$d]=$(grep -oiE '<([a-z0-9]+:)?response[ >]' "$body" | wc -l)
    case $s in
      fernhold) R_mem[$s,$d]=$(proc_kib "$srv_pid") R_peak[$s,$d]=$(proc_kib "$srv_pid" VmHWM) ;;
      apache) mapfile -t p < <(tree_pids "$apa_pid"); R_mem[$s,$d]=$(sum_pss_kib "${p[@]}") ;;
      nginx) mapfile -t p < <(tree_pids "$ngx_pid"); R_mem[$s,$d]=$(sum_pss_kib "${p[@]}") ;;
    esac
    R_note[$s,$d]=$note
    peak=""
    [[ -n ${R_peak[$s,$d]:-} ]] && peak=" (peak during the runs $(mib "${R_peak[$s,$d]}"))"
    printf '   %-8s first %9s  median %9s  min %9s  %9s bytes, %5s <response>  mem %6s MiB%s%s\n' \
      "$s" "${R_first[$s,$d]}" "${R_med[$s,$d]}" "${R_min[$s,$d]}" "$size" "${R_n[$s,$d]}" \
      "$(mib "${R_mem[$s,$d]}")" "$peak" "${note:+   !! $note}"
  done
  echo
done

alive "$srv_pid" || { wait "$srv_pid"; echo "!! fernhold exited (status $?) during the run"; tail -n 20 "$tmp/fernhold.log" | sed 's/^/   | /'; }
echo "fernhold log: $(wc -l <"$tmp/fernhold.log") lines; lines with error/warn/panic: $(grep -ciE 'error|warn|panic|fatal' "$tmp/fernhold.log")"
echo

# ---- summary ----

ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b+0 == 0) print "-"; else printf "%.1fx", a/b }'; }
echo "== summary (ms from curl %{time_total}; memory: fernhold VmRSS after the runs (peak during them), apache/nginx sum of Pss over their processes)"
echo "(/floor: median over the in-process readdir + fstatat floor)"
printf '%-5s %-8s %9s %9s %9s %10s %12s %9s  %s\n' folder server "first" median min bytes "mem MiB" "/floor" "notes"
for d in f1k f10k; do
  for s in "${servers[@]}"; do
    notes=""
    if [[ $s == fernhold ]]; then
      if [[ $d == f10k ]]; then
        notes=$(awk -v a="${R_med[$s,$d]}" -v f="${floor_ms[$d]}" -v g="${py_ms[$d]}" 'BEGIN{printf "within 2x of floor: %s (of the python floor: %s)", (a <= 2*f) ? "yes" : "NO", (a <= 2*g) ? "yes" : "NO"}')
      fi
      for p in "${servers[@]}"; do
        [[ $p == fernhold ]] && continue
        notes+=$(awk -v a="${R_med[$s,$d]}" -v b="${R_med[$p,$d]}" -v p="$p" 'BEGIN{printf "%sfaster than %s: %s", "; ", p, (a < b) ? "yes" : "NO"}')
      done
      notes=${notes#; }
    fi
    [[ -n ${R_note[$s,$d]} ]] && notes+=" !! ${R_note[$s,$d]}"
    mem=$(mib "${R_mem[$s,$d]}")
    [[ -n ${R_peak[$s,$d]:-} ]] && mem+=" ($(mib "${R_peak[$s,$d]}"))"
    printf '%-5s %-8s %9s %9s %9s %10s %12s %9s  %s\n' "$d" "$s" "${R_first[$s,$d]}" "${R_med[$s,$d]}" "${R_min[$s,$d]}" \
      "${R_bytes[$s,$d]}" "$mem" "$(ratio "${R_med[$s,$d]}" "${floor_ms[$d]}")" "$notes"
  done
  printf '%-5s %-8s %9s %9s %9s %10s %12s %9s  %s\n' "$d" floor "" "${floor_ms[$d]}" "" "" "" "1.0x" "in-process readdir + fstatat of each, median/$FLOOR_RUNS"
  printf '%-5s %-8s %9s %9s %9s %10s %12s %9s  %s\n' "$d" "(python)" "" "${py_ms[$d]}" "" "" "" "$(ratio "${py_ms[$d]}" "${floor_ms[$d]}")" "python scandir + lstat of each, timed inside python, median/$FLOOR_RUNS"
  printf '%-5s %-8s %9s %9s %9s %10s %12s %9s  %s\n' "$d" "(find)" "" "${find_ms[$d]}" "" "" "" "$(ratio "${find_ms[$d]}" "${floor_ms[$d]}")" "find -printf '%s', one process incl. start-up, median/$FLOOR_RUNS"
done
((have_apache)) || echo "apache: $apache_why"
((have_nginx)) || echo "nginx: $nginx_why"
exit 0
