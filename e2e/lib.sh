# Shared helpers of the end-to-end tests: a temporary server started from the
# release binary on free loopback ports, stopped on exit.
#   start_server BIN [extra JSON members]   sets $TMP, $CFG, $PORT, $BASE, $SERVER_PID
#   stop_server                             SIGTERM, waits, sets $SERVER_RC
fail() { echo "FAIL: $*" >&2; exit 1; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

start_server() {
  local bin=$1 extra=${2:-}
  TMP=$(mktemp -d)
  PORT=$(free_port)
  BASE=http://127.0.0.1:$PORT
  CFG=$TMP/config.json
  cat >"$CFG" <<JSON
{"listen": "127.0.0.1:$PORT", "db_path": "$TMP/fernhold.db", "data_dir": "$TMP/data",
 "cache_dir": "$TMP/cache", "access_log": true $extra}
JSON
  "$bin" -config "$CFG" serve 2>"$TMP/server.log" &
  SERVER_PID=$!
  trap 'stop_server; rm -rf "$TMP"' EXIT
  for _ in $(seq 100); do
    curl -s -o /dev/null "$BASE/status.php" && return 0
    kill -0 "$SERVER_PID" 2>/dev/null || fail "server exited: $(cat "$TMP/server.log")"
    sleep 0.05
  done
  fail "server did not answer"
}

stop_server() {
  [[ -n ${SERVER_PID:-} ]] || return 0
  kill -TERM "$SERVER_PID" 2>/dev/null || true
  SERVER_RC=0
  wait "$SERVER_PID" || SERVER_RC=$?
  SERVER_PID=
}
