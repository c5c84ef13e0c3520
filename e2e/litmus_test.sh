#!/usr/bin/env bash
# litmus, the WebDAV compliance suite, against a user's files. Its exit
# status says nothing, so the per-test lines are parsed: every failure must be
# one of the expected ones below, each there on purpose.
set -euo pipefail
bin=$1
source "$(dirname "$0")/lib.sh"
start_server "$bin"
FERNHOLD_PASSWORD=alice-secret "$bin" -config "$CFG" user add alice 2>/dev/null

# suite:test -> why it fails here
declare -A expected=(
  [basic:mkcol_with_body]="a MKCOL body is not read; the folder is made"
  [props:propfind_invalid]="PROPFIND bodies are not parsed; every request gets the full property set"
  [props:propfind_invalid2]="PROPFIND bodies are not parsed"
  [props:propget]="PROPPATCH stores no dead properties (only the favorite flag)"
)

cd "$TMP"
timeout 600 litmus -k "$BASE/remote.php/dav/files/alice/" alice alice-secret >"$TMP/litmus.out" 2>&1 || true
suite=""
unexpected=0
seen=0
while IFS= read -r line; do
  if [[ $line =~ ^-\>\ running\ \`([a-z]+)\' ]]; then suite=${BASH_REMATCH[1]}; fi
  if [[ $line =~ ^-\>\ running\ \`([a-z]+)\': ]]; then suite=${BASH_REMATCH[1]}; fi
  if [[ $line =~ \ *[0-9]+\.\ ([a-z_0-9]+)\.*\ .*FAIL ]]; then
    name=${BASH_REMATCH[1]}
    seen=$((seen + 1))
    if [[ -z ${expected[$suite:$name]:-} ]]; then
      echo "unexpected failure: $suite:$name: $line" >&2
      unexpected=$((unexpected + 1))
    fi
  fi
done <"$TMP/litmus.out"
grep -E '^<- summary' "$TMP/litmus.out"
for s in basic copymove http; do
  grep -q "^<- summary for \`$s'" "$TMP/litmus.out" || fail "suite $s did not run"
done
(( unexpected == 0 )) || fail "$unexpected unexpected litmus failures"
echo "litmus: ok ($seen expected failures)"
