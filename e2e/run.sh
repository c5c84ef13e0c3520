#!/usr/bin/env bash
# Runs every end-to-end test against the given release binary. Each test is an
# executable e2e/*_test.sh taking the binary's path; all of them run, and the
# script fails when any of them failed.
set -uo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/fernhold}")

failed=()
count=0
for t in e2e/*_test.sh; do
  [[ -e $t ]] || continue
  count=$((count + 1))
  echo "=== $t"
  if bash "$t" "$bin"; then
    echo "--- PASS $t"
  else
    echo "--- FAIL $t"
    failed+=("$t")
  fi
done
echo "e2e: $count tests, ${#failed[@]} failed ${failed[*]}"
((${#failed[@]} == 0))
