# Shared helpers of the benchmark scripts (sourced).

# VmRSS (or another field given as $2) of process $1, in KiB; 0 when gone.
proc_kib() {
  local k v _ field=${2:-VmRSS}
  { while read -r k v _; do
      [[ $k == "$field:" ]] && { echo "$v"; return; }
    done <"/proc/$1/status"; } 2>/dev/null
  echo 0
}

# Sum of Pss over pids, in KiB.
sum_pss_kib() {
  local s=0 p k v _
  for p in "$@"; do
    { while read -r k v _; do
        [[ $k == Pss: ]] && { s=$((s + v)); break; }
      done <"/proc/$p/smaps_rollup"; } 2>/dev/null
  done
  echo "$s"
}
