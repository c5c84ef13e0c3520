#!/usr/bin/env bash
# Runs every benchmark of a release build and prints its figures.
set -euo pipefail
build=${1:-build}
for b in "$build"/bench/*_bench; do
  [[ -x $b ]] || continue
  echo "=== $(basename "$b")"
  "$b"
done
echo "=== http_vs_nginx.sh"; bash "$(dirname "$0")/http_vs_nginx.sh" "$build"
echo "=== propfind_vs_peers.sh"; bash "$(dirname "$0")/propfind_vs_peers.sh" "$build"
echo "=== propfind_rate.sh"; bash "$(dirname "$0")/propfind_rate.sh" "$build"
echo "=== small_get_rate.sh"; bash "$(dirname "$0")/small_get_rate.sh" "$build"
echo "=== thumbnails.sh"; bash "$(dirname "$0")/thumbnails.sh" "$build"
echo "=== ops_at_scale.sh"; bash "$(dirname "$0")/ops_at_scale.sh" "$build"
echo "=== album_propfind.sh"; bash "$(dirname "$0")/album_propfind.sh" "$build"
echo "=== nextcloudcmd_bench.sh"; bash "$(dirname "$0")/nextcloudcmd_bench.sh" "$build"
echo "=== kill_rounds.sh"; bash "$(dirname "$0")/kill_rounds.sh" "$build"
echo "=== chunked_upload.sh"; bash "$(dirname "$0")/chunked_upload.sh" "$build"
echo "=== web_list.sh"; bash "$(dirname "$0")/web_list.sh" "$build"
echo "=== web_upload.sh"; bash "$(dirname "$0")/web_upload.sh" "$build"
