#!/usr/bin/env bash
# The serve command's lifecycle with the built binary: the "no users" warning,
# an admin address taken by another process (the main port still serves and
# the admin listener is retried), SIGTERM with nothing running (status 0,
# "stopping" and "stopped" logged), and
# SIGTERM while a request is still running past the 10-second deadline
# (status 1, without waiting for it, removing the upload's temporary file;
# one left by a killed process goes at the next start).
set -euo pipefail
bin=$1
source "$(dirname "$0")/lib.sh"

# Another process holds the admin port.
admin_port=$(free_port)
python3 -c "
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', $admin_port)); s.listen(1); time.sleep(60)" &
holder=$!
sleep 0.3

start_server "$bin" ", \"admin_listen\": \"127.0.0.1:$admin_port\""
grep -q 'WARN no users yet: create the first admin with `fernhold user add <name>`' "$TMP/server.log" ||
  fail "no warning about users: $(cat "$TMP/server.log")"
grep -q 'ERROR admin listener failed, retrying in 10s listen=127.0.0.1:'"$admin_port" "$TMP/server.log" ||
  fail "no admin retry line: $(cat "$TMP/server.log")"
code=$(curl -s -o /dev/null -w '%{http_code}' -X OPTIONS "$BASE/remote.php/dav/")
[[ $code == 200 ]] || fail "main port answered $code while the admin port is taken"
stop_server
[[ $SERVER_RC == 0 ]] || fail "SIGTERM gave status $SERVER_RC"
grep -q 'INFO stopping signal=SIGTERM' "$TMP/server.log" || fail "no stopping line: $(tail -3 "$TMP/server.log")"
tail -n 1 "$TMP/server.log" | grep -q 'INFO stopped$' || fail "no stopped line: $(tail -3 "$TMP/server.log")"
kill "$holder" 2>/dev/null || true
rm -rf "$TMP"

# A request that is still running at the deadline: an upload whose body never
# finishes, though it keeps above the minimum rate. The server gives up after
# 10 s and exits with status 1.
start_server "$bin"
FERNHOLD_PASSWORD=alice-secret "$bin" -config "$CFG" user add alice 2>/dev/null
python3 - "$PORT" <<'PY' &
import base64, socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
auth = base64.b64encode(b"alice:alice-secret").decode()
s.sendall(("PUT /remote.php/dav/files/alice/slow.bin HTTP/1.1\r\nHost: x\r\n"
           "Authorization: Basic %s\r\nContent-Length: 100000000\r\n\r\n" % auth).encode())
end = time.time() + 30
while time.time() < end:
    try:
        s.sendall(b"x" * 2000)  # 4 KB/s
    except OSError:
        break
    time.sleep(0.5)
PY
slow=$!
sleep 1
start=$(date +%s)
stop_server
took=$(( $(date +%s) - start ))
kill "$slow" 2>/dev/null || true
[[ $SERVER_RC == 1 ]] || fail "a request past the deadline gave status $SERVER_RC"
(( took >= 9 && took <= 20 )) || fail "stopping took $took s, expected the 10 s deadline"
grep -q 'error: context deadline exceeded' "$TMP/server.log" || fail "no deadline error: $(tail -3 "$TMP/server.log")"
[[ ! -e $TMP/data/alice/files/slow.bin ]] || fail "a partial upload reached its target"
# The process ended under the upload and removed its temporary file on the
# way out.
left=$(find "$TMP/data/alice/tmp" -maxdepth 1 -name 'put-*' | wc -l)
(( left == 0 )) || fail "the unfinished upload's file stayed in tmp ($left)"
grep -q 'INFO removed the working files of unfinished requests files=1' "$TMP/server.log" ||
  fail "no removal line: $(tail -3 "$TMP/server.log")"
# What a process killed outright leaves goes at the next start.
printf 'partial' >"$TMP/data/alice/tmp/put-0123456789abcdef"
"$bin" -config "$CFG" serve 2>"$TMP/server2.log" &
SERVER_PID=$!
for _ in $(seq 100); do curl -s -o /dev/null "$BASE/status.php" && break; sleep 0.05; done
stop_server
grep -q 'INFO removed the working files of requests a previous run left unfinished files=1' "$TMP/server2.log" ||
  fail "no sweep line: $(cat "$TMP/server2.log")"
[[ -z $(find "$TMP/data/alice/tmp" -maxdepth 1 -name 'put-*') ]] || fail "the next start left the upload's file"
echo "serve lifecycle: ok"
