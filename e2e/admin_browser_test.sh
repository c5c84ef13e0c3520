#!/usr/bin/env bash
# The administration console in a real browser (Chromium through
# playwright-core) on the admin listener: logging in (wrong password, an
# account without the admin flag, an admin), creating users, a password
# change and a device signed out that stop working over WebDAV at once,
# folders shared read-only and writable as the other user's PROPFIND shows
# them, an index scan of a few thousand folders watched while the page
# refreshes and then cancelled, a preview job, an account deleted whose
# files stay and show up as a folder without an account, and a scan running
# at shutdown that is stopped before the server goes. Screenshots of the
# console in a light and a dark colour scheme and of a running job are kept
# in e2e/artifacts/admin/.
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

need_browser

admin_port=$(free_port)
start_server "$bin" ", \"admin_listen\": \"127.0.0.1:$admin_port\""
FERNHOLD_PASSWORD=root-secret "$bin" -config "$CFG" user add root 2>/dev/null
FERNHOLD_PASSWORD=alice-secret "$bin" -config "$CFG" user add alice 2>/dev/null
admin=http://127.0.0.1:$admin_port
for _ in $(seq 100); do
  curl -s -o /dev/null "$admin/admin" && break
  sleep 0.05
done

# alice's tree, written straight to the disk: folders to share, two images
# for the preview job and 3,000 folders for the scan to walk.
files=$TMP/data/alice/files
mkdir -p "$files/Photos/Family" "$files/Work"
echo "plan" >"$files/Work/plan.txt"
python3 - "$files" <<'PY'
import os, struct, sys, zlib
root = sys.argv[1]
def png(path, w, h, rgb):
    raw = b"".join(b"\0" + bytes(rgb) * w for _ in range(h))
    chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
    open(path, "wb").write(data)
png(root + "/Photos/Family/sky.png", 64, 48, (60, 140, 220))
png(root + "/Photos/Family/grass.png", 48, 64, (70, 170, 80))
for i in range(30):
    for j in range(100):
        d = os.path.join(root, "tree", "t%02d" % i, "d%03d" % j)
        os.makedirs(d)
        open(os.path.join(d, "f.txt"), "w").write("x")
PY

artifacts=$here/artifacts/admin
rm -rf "$artifacts"
node "$here/browser/admin.mjs" "$admin" "$BASE" "$TMP/data" "$artifacts" ||
  { grep -E 'status=[45]|ERROR' "$TMP/server.log" | tail -5; fail "browser checks failed"; }
for shot in console-light console-dark console-job; do
  [[ -s $artifacts/$shot.png ]] || fail "no screenshot $shot.png"
done
# A scan still running at shutdown is cancelled and waited for: the server
# stops cleanly.
cookie=$(curl -s -i -d 'user=root&password=root-secret' "$admin/admin/login" |
  sed -n 's/^Set-Cookie: fernhold_admin=\([^;]*\).*/\1/p')
[[ -n $cookie ]] || fail "no admin session from curl"
csrf=$(curl -s -b "fernhold_admin=$cookie" "$admin/admin" | grep -o 'name="_csrf" value="[0-9a-f]*"' |
  head -1 | sed 's/.*value="\(.*\)"/\1/')
started=$(curl -s -o /dev/null -w '%{redirect_url}' -b "fernhold_admin=$cookie" \
  -d "_csrf=$csrf&user=alice&path=" "$admin/admin/job-scan")
[[ $started == *"?m=Job%20started" ]] || fail "scan before shutdown: $started"
curl -s -b "fernhold_admin=$cookie" "$admin/admin" | grep -q 'class="job running"' ||
  fail "no running scan before shutdown"
stop_server
[[ $SERVER_RC == 0 ]] || fail "server exited with $SERVER_RC: $(tail -5 "$TMP/server.log")"
grep -q 'msg=stopped\|INFO stopped' "$TMP/server.log" || fail "no clean stop: $(tail -5 "$TMP/server.log")"
echo "admin browser: ok (screenshots in e2e/artifacts/admin)"
