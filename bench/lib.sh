# Shared helpers of the benchmark scripts (sourced).

# VmRSS (or another field given as $2) of process $1, in KiB; 0 when gone.
proc_kib() {
  local k v _ field=${2:-VmRSS}
  { while read -r k v _; do
      [[ $k == "$field:" ]] && { echo "$v"; return; }
    done <"/proc/$1/status"; } 2>/dev/null
  echo 0
}

# Sum of Pss over pids, in KiB.
sum_pss_kib() {
  local s=0 p k v _
  for p in "$@"; do
    { while read -r k v _; do
        [[ $k == Pss: ]] && { s=$((s + v)); break; }
      done <"/proc/$p/smaps_rollup"; } 2>/dev/null
  done
  echo "$s"
}

# The end of a script's cleanup: keeps the temp folder $1 when KEEP_TMP=1
# (printing where), else removes it; then exits with status $2.
finish_tmp() {
  if [[ ${KEEP_TMP:-} == 1 ]]; then
    echo "temp folder kept: $1"
  else
    rm -rf "$1"
  fi
  exit "$2"
}

# Runs function $1 when the script ends, also on Ctrl-C and SIGTERM.
on_exit() {
  trap "$1" EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# KiB $1 as MiB with one decimal.
mib() { awk -v k="$1" 'BEGIN{printf "%.1f", k/1024}'; }

# $1 distinct free loopback ports on one line, each 20000 or above and none
# of the ports `make run` uses; all are held until every one is found.
free_ports() {
  python3 - "$1" <<'PY'
import socket, sys
held, ports = [], []
while len(ports) < int(sys.argv[1]):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    if p < 20000 or p in (8085, 8086):
        s.close()
        continue
    held.append(s)
    ports.append(p)
print(*ports)
PY
}

# Writes a fernhold configuration below temp folder $1 (main listener on port
# $3, admin listener on $4, previews off, no per-client caps: the whole load
# comes from one address) and creates the account "bench" (password
# "benchpass1") with server binary $2. Sets cfg (the configuration file) and
# files (the account's files folder); exits when that fails.
make_bench_account() {
  cfg=$1/fernhold.json
  cat >"$cfg" <<JSON
{"listen": "127.0.0.1:$3", "db_path": "$1/fernhold.db", "data_dir": "$1/data",
 "cache_dir": "$1/cache", "admin_listen": "127.0.0.1:$4", "preview": {"enabled": false},
 "max_connections_per_client": 0, "max_requests_per_client": 0}
JSON
  if ! FERNHOLD_PASSWORD=benchpass1 "$2" -config "$cfg" user add bench >"$1/user-add.log" 2>&1; then
    echo "user add failed:"; cat "$1/user-add.log"; exit 1
  fi
  files=$1/data/bench/files
  [[ -d $files ]] || { echo "user add did not create $files"; ls -R "$1/data"; exit 1; }
}

# Writes $1/nginx.conf: nginx serving folder $3 with its dav module and the
# dav-ext module ($5, which answers PROPFIND) on 127.0.0.1:$2 with $4 worker
# processes ("auto" for one per CPU), logs below $1/logs, no access log.
nginx_dav_conf() {
  cat >"$1/nginx.conf" <<EOF
load_module $5;
user root;
worker_processes $4;
daemon off;
pid $1/nginx.pid;
error_log $1/logs/nginx-error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $1/nginx-body;
  server {
    listen 127.0.0.1:$2;
    root $3;
    location / {
      dav_methods PUT DELETE MKCOL COPY MOVE;
      dav_ext_methods PROPFIND OPTIONS;
    }
  }
}
EOF
}

# Starts "$bin -config $cfg serve", its log appended to $tmp/fernhold.log,
# and waits until $base/status.php answers; sets srv_pid. Exits when the
# server does not come up within 30 s.
start_fernhold() {
  "$bin" -config "$cfg" serve 2>>"$tmp/fernhold.log" &
  srv_pid=$!
  local i
  for ((i = 0; i < 300; i++)); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' "$base/status.php") == 200 ]] && return 0
    sleep 0.1
  done
  echo "fernhold did not come up; log:"; tail -n 20 "$tmp/fernhold.log"; exit 1
}
