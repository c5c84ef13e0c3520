#!/usr/bin/env bash
# A folder that another user shares read-only, in the browser file manager
# (Chromium through playwright-core): bob shares "pub" with alice, who sees
# "pub (bob)" in her root; inside it the toolbar offers only what a
# read-only folder allows, the API refuses every change with its message and
# the disk stays as it was, and copying out of it works. No script error, no
# policy violation and no request for /favicon.ico on the way. The screenshot
# e2e/artifacts/webui/share-light.png shows the shared folder.
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

need_browser

admin_port=$(free_port)
start_server "$bin" ", \"admin_listen\": \"127.0.0.1:$admin_port\""
FERNHOLD_PASSWORD=alice-secret "$bin" -config "$CFG" user add alice 2>/dev/null
FERNHOLD_PASSWORD=bob-secret "$bin" -config "$CFG" user add bob 2>/dev/null
web=http://127.0.0.1:$admin_port/cloud

# The fixture, written straight to the disk: the server reconciles it when a
# folder is listed.
alice=$TMP/data/alice/files
bob=$TMP/data/bob/files
mkdir -p "$alice/docs" "$bob/pub/inner" "$bob/private"
echo "mine" >"$alice/mine.txt"
echo "quarterly report" >"$bob/pub/report.txt"
echo "# notes" >"$bob/pub/notes.md"
echo "deep" >"$bob/pub/inner/deep.txt"
echo "not shared" >"$bob/private/secret.txt"

# Shares are read when the server starts; the command line has no verb for
# them, so the row goes into the store's table with the server stopped.
stop_server
python3 - "$TMP/fernhold.db" <<'PY'
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1])
db.execute("INSERT INTO shares(owner,path,target,readonly,created) VALUES('bob','pub','alice',1,?)",
           (int(time.time()),))
db.commit()
PY
"$bin" -config "$CFG" serve 2>>"$TMP/server.log" &
SERVER_PID=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "$web" && break
  kill -0 "$SERVER_PID" 2>/dev/null || fail "server exited: $(cat "$TMP/server.log")"
  sleep 0.05
done

before=$(cd "$bob" && find . -printf '%p %s\n' | sort | md5sum)
artifacts=$here/artifacts/webui
mkdir -p "$artifacts"
rm -f "$artifacts/share-light.png"
node "$here/browser/webui_share.mjs" "$web" alice alice-secret "$alice" "$artifacts" ||
  { grep -E 'status=[45]' "$TMP/server.log" | tail -5; fail "browser checks failed"; }
[[ -s $artifacts/share-light.png ]] || fail "no screenshot share-light.png"
after=$(cd "$bob" && find . -printf '%p %s\n' | sort | md5sum)
[[ $before == "$after" ]] || fail "the shared folder changed on the disk: $(cd "$bob" && find . | sort)"
cmp -s "$bob/pub/report.txt" "$alice/report.txt" || fail "the copy out of the share is not the file"
echo "webui share browser: ok (screenshot in e2e/artifacts/webui/share-light.png)"
