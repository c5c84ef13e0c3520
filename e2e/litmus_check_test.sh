#!/usr/bin/env bash
# The reading of litmus output (litmus_check.sh) on small outputs laid out the
# way litmus writes them: the layouts that can hide a failure, and the list of
# expected failures kept true in both directions. Needs no server; the binary
# argument is not used.
set -euo pipefail
source "$(dirname "$0")/litmus_check.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# "@" stands for a carriage return. propget fails after warnings, so its FAIL
# stands alone after a row of dots; precond's explanation runs over two lines.
base=$(
  cat <<'OUT'
-> running `basic':
@ 0. init.................. @ 0. init.................. pass
@ 1. options............... WARNING: server does not claim Class 2 compliance
    ...................... pass (with 1 warning)
    ...................... @ 2. mkcol_with_body....... @ 2. mkcol_with_body....... FAIL (MKCOL with weird body must fail)
@ 3. finish................ @ 3. finish................ pass
<- summary for `basic': of 4 tests run: 3 passed, 1 failed. 75.0%
-> 1 warning was issued.
-> running `props':
@ 0. init.................. @ 0. init.................. pass
@ 1. propget............... WARNING: Property 0 omitted from results with no status
WARNING: Property 1 omitted from results with no status
    ...................... FAIL (No value given for property {http://example.com/neon/litmus/}prop9)
    ...................... @ 2. precond............... SKIPPED (locking tests skipped,
server does not claim Class 2 compliance)
-> 1 test was skipped.
<- summary for `props': of 2 tests run: 1 passed, 1 failed. 50.0%
-> 2 warnings were issued.
OUT
)
list='# suite number name why
basic 2 mkcol_with_body  MKCOL bodies are not read
props 1 propget          no dead properties'
suites="basic props"

failures=0
# expect NAME OUTPUT LIST SUITES [PROBLEM...]: with no PROBLEM the check must
# pass; otherwise it must fail and report each PROBLEM (a part of its line).
expect() {
  local what=$1 output=$2 lst=$3 ste=$4 p
  shift 4
  printf '%s\n' "${output//@/$'\r'}" >"$tmp/out"
  local rc=0
  # shellcheck disable=SC2086
  litmus_check "$tmp/out" "$lst" $ste 2>"$tmp/err" || rc=$?
  if (($# == 0)); then
    if ((rc != 0)); then
      echo "FAIL: $what: check failed: $(cat "$tmp/err")" >&2
      failures=$((failures + 1))
    fi
    return 0
  fi
  if ((rc == 0)); then
    echo "FAIL: $what: check passed" >&2
    failures=$((failures + 1))
    return 0
  fi
  for p in "$@"; do
    if ! grep -qF -- "$p" "$tmp/err"; then
      echo "FAIL: $what: no \"$p\" in: $(cat "$tmp/err")" >&2
      failures=$((failures + 1))
    fi
  done
}

expect "every failure listed" "$base" "$list" "$suites"
[[ ${LITMUS_FAILURES:-} == 2 ]] || {
  echo "FAIL: counted ${LITMUS_FAILURES:-no} failures, want 2" >&2
  failures=$((failures + 1))
}

expect "failure after warnings, not listed" "$base" "${list/props 1 propget/# }" "$suites" \
  "unexpected failure props 1. propget: FAIL (No value given"
expect "listed test passed" "$base" "$list"$'\nbasic 3 finish  bogus' "$suites" \
  "listed failure basic 3. finish: did not fail (pass)"
expect "listed test skipped" "$base" "$list"$'\nprops 2 precond  bogus' "$suites" \
  "listed failure props 2. precond: did not fail (SKIPPED)"
expect "listed number holds another test" "$base" "${list/basic 2/basic 1}" "$suites" \
  "listed failure basic 1. mkcol_with_body: test 1 there is options" \
  "unexpected failure basic 2. mkcol_with_body"
expect "listed test never ran" "$base" "$list"$'\nhttp 2 expect100  bogus' "$suites" \
  "listed failure http 2. expect100: no such test ran"
expect "list entry without a reason" "$base" "$list"$'\nbasic 0 init' "$suites" \
  'list entry 3 is not "suite number name why"'
expect "wanted suite missing" "$base" "$list" "basic props http" \
  "suite http did not run"
expect "output cut off during a test" "${base%%WARNING: Property 1*}" "$list" "$suites" \
  "props 1. propget: no result" "suite props did not finish"
expect "a test with no result before the next" \
  "${base/@ 0. init.................. pass/}" "$list" "$suites" \
  "basic 0. init: no result"
expect "a test number skipped" "${base//@ 3. finish/@ 4. finish}" "$list" "$suites" \
  "basic 4. finish: expected test number 3 next"
expect "totals disagree with the results read" "${base/3 passed, 1 failed/2 passed, 2 failed}" \
  "$list" "$suites" "suite basic: litmus counts 4 run, 2 passed, 2 failed; read 4 run, 3 passed, 1 failed"
expect "an unknown result is a failure" "${base/finish................ pass/finish................ OOPS}" \
  "$list" "$suites" "unexpected failure basic 3. finish: OOPS"

((failures == 0)) || {
  echo "FAIL: $failures litmus_check cases failed" >&2
  exit 1
}
echo "litmus_check: ok"
