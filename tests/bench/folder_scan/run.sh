#!/usr/bin/env bash
# The folder scan's walk against find and fd on generated trees (100,000 and 1,000,000 entries).
# Usage: tests/bench/folder_scan/run.sh [build-dir] [sizes...]
# Prints, per tree, the median wall time of 7 warm runs of each tool and whether the path sets of
# the scan and of find are the same.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=${1:-$root/build}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000 1000000)
cmake --build "$build" --target folder_scan_bench >/dev/null
bench="$build/bin/folder_scan_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for size in "${sizes[@]}"; do
  tree="$work/tree-$size"
  python3 "$here/make_tree.py" "$tree" "$size"
  python3 "$here/compare.py" "$bench" "$tree" "$size"
  rm -rf "$tree"
done
