#!/usr/bin/env bash
# rclone's WebDAV backend (vendor nextcloud) against the server: a generated
# tree with awkward names goes up, is checked, comes back down byte for byte,
# and is renamed and deleted through rclone.
set -euo pipefail
bin=$1
source "$(dirname "$0")/lib.sh"
start_server "$bin"
FERNHOLD_PASSWORD=alice-secret "$bin" -config "$CFG" user add alice 2>/dev/null

src=$TMP/src
mkdir -p "$src/a b/c&d/deep/er" "$src/per%cent" "$src/hash#tag" "$src/Grüße"
echo hello >"$src/a b/x.txt"
printf 'ümlaut\n' >"$src/a b/c&d/Grüße #1.txt"
head -c 300000 /dev/urandom >"$src/per%cent/big.bin"
for i in $(seq 1 40); do echo "file $i" >"$src/a b/c&d/deep/er/f$i.txt"; done
echo "x" >"$src/hash#tag/100% & more.txt"
touch -d '2020-01-02 03:04:05' "$src/Grüße/old.txt"

export RCLONE_CONFIG=/dev/null
remote=":webdav,url='$BASE/remote.php/dav/files/alice',vendor=nextcloud,user=alice,pass='$(rclone obscure alice-secret)':"
rclone copy "$src" "${remote}up" 2>"$TMP/rclone.log" || fail "copy up: $(tail -5 "$TMP/rclone.log")"
rclone check "$src" "${remote}up" 2>"$TMP/check.log" || fail "check: $(tail -5 "$TMP/check.log")"
grep -q ' 0 differences found' "$TMP/check.log" || fail "check: $(cat "$TMP/check.log")"
rclone copy "${remote}up" "$TMP/down" 2>>"$TMP/rclone.log" || fail "copy down"
diff -r "$src" "$TMP/down" || fail "the tree came back different"
[[ $(stat -c %Y "$TMP/down/Grüße/old.txt") == $(stat -c %Y "$src/Grüße/old.txt") ]] || fail "modification time lost"
[[ $(stat -c %Y "$TMP/data/alice/files/up/Grüße/old.txt") == $(stat -c %Y "$src/Grüße/old.txt") ]] ||
  fail "modification time not stored on the server"

rclone moveto "${remote}up/a b/x.txt" "${remote}up/a b/renamed.txt" 2>>"$TMP/rclone.log" || fail "moveto"
rclone purge "${remote}up/per%cent" 2>>"$TMP/rclone.log" || fail "purge"
listing=$(rclone lsf -R "${remote}up")
grep -qx 'a b/renamed.txt' <<<"$listing" || fail "renamed file missing: $listing"
! grep -q 'x.txt' <<<"$listing" || fail "old name still listed"
! grep -q 'per%cent' <<<"$listing" || fail "purged folder still listed"
[[ -e "$TMP/data/alice/files/up/a b/renamed.txt" && ! -e "$TMP/data/alice/files/up/per%cent" ]] ||
  fail "disk does not match"
echo "rclone: ok"
