#!/usr/bin/env bash
# litmus, the WebDAV compliance suite, against a user's files. Its exit
# status says nothing, so its output is read test by test (litmus_check.sh):
# every failure must be on the list below, each there on purpose, and every
# entry on the list must still fail under its number and name.
set -euo pipefail
bin=$1
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/litmus_check.sh"
start_server "$bin"
FERNHOLD_PASSWORD=alice-secret "$bin" -config "$CFG" user add alice 2>/dev/null

# suite number name  why it fails here
expected='
basic  14 mkcol_with_body    MKCOL ignores a request body, so one of an unknown type is not refused: the folder is made
props   2 propfind_invalid   PROPFIND never parses its body (every request gets the full property set): malformed XML gets 207, not 400
props   3 propfind_invalid2  PROPFIND never parses its body: an empty namespace prefix gets 207, not 400
props   7 propget            PROPPATCH answers 200 but stores no dead properties (only oc:favorite): propset values are not given back
props  10 propget            no dead properties: propset values, after propmove
props  12 propget            no dead properties: the propset values propdeletes left
props  14 propget            no dead properties: propreplace values
props  16 propget            no dead properties: propnullns value
props  18 propget            no dead properties: prophighunicode value
props  20 propget            no dead properties: propremoveset value
props  27 propget            no dead properties: propmanyns values
'

cd "$TMP"
timeout 600 litmus -k "$BASE/remote.php/dav/files/alice/" alice alice-secret >"$TMP/litmus.out" 2>&1 || true
grep -E '^<- summary' "$TMP/litmus.out" || true
litmus_check "$TMP/litmus.out" "$expected" basic copymove props locks http ||
  fail "litmus output does not match the expected failures"
echo "litmus: ok ($LITMUS_FAILURES expected failures)"
