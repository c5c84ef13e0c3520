# Shared helpers of the end-to-end tests: a temporary server started from the
# release binary on free loopback ports, stopped on exit.
#   start_server BIN [extra JSON members]   sets $TMP, $CFG, $PORT, $BASE, $SERVER_PID
#   stop_server                             SIGTERM, waits, sets $SERVER_RC
#   need_browser                            Chromium and the pinned playwright-core
fail() { echo "FAIL: $*" >&2; exit 1; }

# Checks for Chromium and npm and makes sure e2e/browser holds the pinned
# playwright-core, which drives the system's Chromium and never downloads a
# browser; it is installed again whenever the version there is another.
need_browser() {
  local dir pinned have
  dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/browser
  command -v chromium >/dev/null || fail "chromium is not installed (scripts/install-deps.sh)"
  command -v npm >/dev/null || fail "npm is not installed (scripts/install-deps.sh)"
  pinned=$(node -p 'require(process.argv[1]).dependencies["playwright-core"]' "$dir/package.json")
  have=$(node -p 'require(process.argv[1]).version' "$dir/node_modules/playwright-core/package.json" 2>/dev/null || true)
  if [[ $have != "$pinned" ]]; then
    (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error) ||
      fail "npm ci in e2e/browser failed"
  fi
}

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
