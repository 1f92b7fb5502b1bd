#!/usr/bin/env bash
# Runs every benchmark: the Google Benchmark binaries built under BUILD_DIR/bench and the
# load scripts bench/*.sh (each takes the build directory as its argument).
set -euo pipefail
build_dir=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
for b in $(find "$build_dir/bench" -maxdepth 1 -type f -name '*_bench' -perm -u+x | sort); do
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.5 || status=1
done
for s in $(find "$root/bench" -maxdepth 1 -type f -name '*.sh' | sort); do
  echo "== $(basename "$s")"
  bash "$s" "$build_dir" || status=1
done
exit $status
