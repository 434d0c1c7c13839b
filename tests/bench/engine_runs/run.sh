#!/usr/bin/env bash
# Builds and runs the engine-run figures (relay throughput, cost of one collected run).
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake --build "$build" --target engine_runs_bench
"$build/tests/unit/engine_runs/engine_runs_bench"
