#!/usr/bin/env bash
# An upload from the browser file manager beside curl: a file of SIZE_MIB
# sent with `curl -T` as one WebDAV PUT to the main listener, then picked in
# the page (Chromium through playwright-core, the file given by its path on
# disk) and sent as the page sends it (chunks of 10 MiB and the final MOVE
# through the web prefix of the admin listener), in one run on loopback. The
# page's time runs from the file's pick to its row saying done. Prints both
# wall times and their ratio; the bytes on disk are compared with the source
# both times. It only prints figures: the exit status says whether the
# harness could run, never whether a figure met its target (1.5x).
#
# usage: bash bench/web_upload.sh [build-dir]      (default build-dir: build)
#
# environment:
#   SIZE_MIB=1024         the file sent both ways
#   SERVER_CPUS=4-9       the server's CPUs
#   CLIENT_CPUS=10-14     curl's and the browser's CPUs
#   KEEP_TMP=1            keep the temp folder and print its path
#
# Needs: curl, python3, Chromium, Node.js and e2e/browser's playwright-core
# (installed there by npm ci when missing).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/../e2e/lib.sh"
build=${1:-build}
bin=$(cd "$build" && pwd)/fernhold
[[ -x $bin ]] || { echo "no server binary at $bin"; exit 1; }
SIZE_MIB=${SIZE_MIB:-1024}
SERVER_CPUS=${SERVER_CPUS:-4-9}
CLIENT_CPUS=${CLIENT_CPUS:-10-14}
need_browser

tmp=$(mktemp -d /tmp/fh-webupload-XXXXXX)
server_pid=""
cleanup() {
  local rc=$?
  [[ -n $server_pid ]] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  finish_tmp "$tmp" "$rc"
}
on_exit cleanup

read -r port admin_port < <(free_ports 2)
make_bench_account "$tmp" "$bin" "$port" "$admin_port"
taskset -c "$SERVER_CPUS" "$bin" -config "$cfg" serve 2>"$tmp/server.log" &
server_pid=$!
for _ in $(seq 200); do
  curl -s -o /dev/null "http://127.0.0.1:$admin_port/cloud" && break
  sleep 0.05
done

src=$tmp/source.bin
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$src"
sync

t0=$(date +%s.%N)
code=$(taskset -c "$CLIENT_CPUS" curl -s -o /dev/null -w '%{http_code}' -u bench:benchpass1 \
  -T "$src" "http://127.0.0.1:$port/remote.php/dav/files/bench/by-curl.bin")
t1=$(date +%s.%N)
[[ $code == 201 ]] || { echo "curl PUT answered $code"; exit 1; }
cmp -s "$src" "$files/by-curl.bin" || { echo "curl's upload differs on disk"; exit 1; }
curl_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.2f", b-a}')

cat >"$tmp/page.mjs" <<'JS'
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
const [browserDir, web, file] = process.argv.slice(2);
const { chromium } = createRequire(browserDir + '/package.json')('playwright-core');
const executablePath = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
const browser = await chromium.launch({ executablePath, args: ['--no-sandbox'] });
try {
  const page = await browser.newPage();
  await page.goto(web);
  await page.fill('input[name=user]', 'bench');
  await page.fill('input[name=password]', 'benchpass1');
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  await page.waitForSelector('#bUpload:not([disabled])');
  await page.waitForFunction(() => document.querySelector('#crumbs').textContent === 'My files');
  const start = Date.now();
  await page.setInputFiles('#upPick', file);
  await page.waitForFunction(() => {
    const l = document.querySelector('#upList .up-item');
    if (l && /failed|interrupted/.test(l.className)) throw new Error(l.textContent);
    return l && l.classList.contains('done');
  }, null, { timeout: 0, polling: 50 });
  console.log(((Date.now() - start) / 1000).toFixed(2));
} finally {
  await browser.close();
}
JS
ln -s "$src" "$tmp/by-page.bin"
page_s=$(taskset -c "$CLIENT_CPUS" node "$tmp/page.mjs" "$here/../e2e/browser" \
  "http://127.0.0.1:$admin_port/cloud" "$tmp/by-page.bin")
cmp -s "$src" "$files/by-page.bin" || { echo "the page's upload differs on disk"; exit 1; }

echo "upload of $SIZE_MIB MiB on loopback (server on CPUs $SERVER_CPUS)"
printf '  curl -T, one PUT, main listener:  %8s s\n' "$curl_s"
printf '  the page, chunks and MOVE:        %8s s\n' "$page_s"
awk -v c="$curl_s" -v p="$page_s" 'BEGIN{printf "  ratio page/curl:                  %8.2f (target within 1.5)\n", p/c}'
