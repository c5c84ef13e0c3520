#!/usr/bin/env bash
# The desktop client's GUI (nextcloud-desktop) set up through its account
# wizard on a virtual display: bench/desktop_wizard.sh presses the wizard's
# default buttons, signs in through Login Flow v2 as a browser would, and
# checks that the client reaches "All synced" with a file travelling each way.
# Its screenshots of every step and the client's and the server's logs are
# kept in e2e/artifacts/desktop_wizard/.
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
artifacts=$here/artifacts/desktop_wizard
rm -rf "$artifacts"
out=$(mktemp)
trap 'rm -f "$out"' EXIT

rc=0
ARTIFACTS=$artifacts bash "$here/../bench/desktop_wizard.sh" "$bin" | tee "$out" || rc=$?
verdict=$(tail -n 1 "$out")
[[ $rc == 0 && $verdict == "desktop wizard: All synced" ]] ||
  fail "exit status $rc, ${verdict#desktop wizard: } (logs in $artifacts)"
for page in welcome server-address browser-sign-in folders all-synced; do
  compgen -G "$artifacts/[0-9][0-9]-$page.png" >/dev/null || fail "no screenshot of $page"
done
echo "desktop wizard: ok (screenshots in e2e/artifacts/desktop_wizard)"
