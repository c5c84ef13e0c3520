#!/usr/bin/env bash
# The browser file manager in a real browser (Chromium through
# playwright-core): signing in, the tree, the path line and the list of a
# folder, paging of a large folder, rename, move and delete checked on the
# disk, a batch whose items fail, albums, a hostile file name shown as text,
# the viewer pane, uploads (button, drops, chunks, replace into the trash,
# cancel, resumption), and no script error or policy violation on the way.
# Screenshots of the main view and the upload panel in a light and a dark
# colour scheme are kept in e2e/artifacts/webui/.
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

need_browser

admin_port=$(free_port)
start_server "$bin" ", \"admin_listen\": \"127.0.0.1:$admin_port\""
FERNHOLD_PASSWORD=alice-secret "$bin" -config "$CFG" user add alice 2>/dev/null
web=http://127.0.0.1:$admin_port/cloud
for _ in $(seq 100); do
  curl -s -o /dev/null "$web" && break
  sleep 0.05
done

# The fixture, written straight to the disk: the server reconciles it when a
# folder is listed.
files=$TMP/data/alice/files
mkdir -p "$files/docs/sub" "$files/photos" "$files/many"
echo "notes" >"$files/docs/notes.txt"
echo "deep" >"$files/docs/sub/deep.txt"
mkdir -p "$files/docs/sub/in"
for i in 1 2 3 4 5; do echo "x$i" >"$files/docs/sub/x$i.txt"; echo "in $i" >"$files/docs/sub/in/x$i.txt"; done
for n in a b c d; do echo "file $n" >"$files/$n.txt"; done
echo "hostile" >"$files/<img src=x onerror=alert(1)>.txt"
head -c 5000 /dev/zero >"$files/zeros.bin"
python3 - "$files/photos" <<'PY'
import struct, sys, zlib
def png(path, w, h, rgb):
    raw = b"".join(b"\0" + bytes(rgb) * w for _ in range(h))
    chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
    open(path, "wb").write(data)
png(sys.argv[1] + "/sky.png", 64, 48, (60, 140, 220))
png(sys.argv[1] + "/grass.png", 48, 64, (70, 170, 80))
PY
for i in $(seq -w 1 1000); do : >"$files/many/f$i.txt"; done

artifacts=$here/artifacts/webui
rm -rf "$artifacts"
node "$here/browser/webui.mjs" "$web" alice alice-secret "$files" "$artifacts" ||
  { grep -E 'status=[45]' "$TMP/server.log" | tail -5; fail "browser checks failed"; }
for shot in main-light main-dark upload-light upload-dark; do
  [[ -s $artifacts/$shot.png ]] || fail "no screenshot $shot.png"
done
echo "webui browser: ok (screenshots in e2e/artifacts/webui)"
