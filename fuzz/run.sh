#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzz build (`make fuzz` makes one), each for
# FUZZ_SECONDS (default 600), at most FUZZ_JOBS (default 8) at once.
#
#   fuzz/run.sh <build-dir> [target...]     (default: every target)
#
# Each target starts from its seed corpus fuzz/corpus/<name> (left as it is)
# and adds what it finds to a working corpus, <build-dir>/fuzz-work/<name>/
# corpus, kept for the next run. Its log is <build-dir>/fuzz-work/<name>/log.
# A finding (crash, failed check, sanitizer report, leak, timeout, running out
# of memory) leaves its input as <build-dir>/fuzz-work/<name>/crash-...
# (leak-, timeout-, oom-) and makes the run fail. FUZZ_ARGS adds libFuzzer
# options to every target; FUZZ_WORK puts the working folders elsewhere.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: fuzz/run.sh <build-dir> [target...]}
shift
seconds=${FUZZ_SECONDS:-600}
jobs_max=${FUZZ_JOBS:-8}
work=${FUZZ_WORK:-$build/fuzz-work}

# Symbolised stacks in the reports, with the symbolizer of the compiler when there is one.
if [[ -z "${ASAN_SYMBOLIZER_PATH:-}" ]]; then
  for s in llvm-symbolizer-19 llvm-symbolizer; do
    if command -v "$s" >/dev/null 2>&1; then
      export ASAN_SYMBOLIZER_PATH="$(command -v "$s")"
      break
    fi
  done
fi

targets=("$@")
if ((${#targets[@]} == 0)); then
  for d in "$here"/corpus/*/; do targets+=("$(basename "$d")"); done
fi
for t in "${targets[@]}"; do
  [[ -x "$build/fuzz/${t}_fuzz" ]] || { echo "run.sh: no fuzz target $build/fuzz/${t}_fuzz" >&2; exit 2; }
done

run_one() {
  local t=$1 dir="$work/$1"
  mkdir -p "$dir/corpus"
  rm -f "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-*
  local dict=()
  [[ -f "$here/$t.dict" ]] && dict=(-dict="$here/$t.dict")
  local rc=0
  # shellcheck disable=SC2086
  ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/" "${dict[@]}" ${FUZZ_ARGS:-} \
    "$dir/corpus" "$here/corpus/$t" >"$dir/log" 2>&1 || rc=$?
  echo "$rc" >"$dir/rc"
}

echo "fuzzing ${#targets[@]} targets for ${seconds}s each, ${jobs_max} at once; logs in $work/<target>/log"
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs_max)); do wait -n || true; done
  run_one "$t" &
done
wait

failed=0
printf '%-14s %12s %8s %16s  %s\n' target executions exec/s corpus finding
for t in "${targets[@]}"; do
  dir="$work/$t"
  log="$dir/log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  # The live corpus at the end: inputs and bytes, seeds included.
  corp=$(grep -o 'corp: [0-9]*/[0-9]*[a-zA-Z]*' "$log" | tail -1 | sed 's/corp: //')
  finding=none
  artifacts=$(find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' \
    -o -name 'timeout-*' -o -name 'oom-*' \) | sort | tr '\n' ' ')
  if [[ -n "$artifacts" || "$(cat "$dir/rc")" != 0 ]]; then
    failed=1
    finding="exit $(cat "$dir/rc") ${artifacts:-(no input saved)}"
  fi
  printf '%-14s %12s %8s %16s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "${corp:-?}" "$finding"
done
if ((failed)); then
  echo "run.sh: findings above; see the logs in $work/<target>/log" >&2
  exit 1
fi
