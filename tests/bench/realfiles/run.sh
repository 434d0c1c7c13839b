#!/usr/bin/env bash
# Real-file regression sweep: every output format of the engine on mail and calendars that other
# programs and test suites wrote (Debian's test-data packages), judged by independent readers, one
# worker against many, and beside an older engine when one is given (see sweep.py).
#
# usage: run.sh [vantaEngine] [older vantaEngine]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
engine=$(realpath "${1:-$here/../../../build/bin/vantaEngine}")
args=(--current "$engine")
[ -n "${2:-}" ] && args+=(--base "$(realpath "$2")")
exec /usr/bin/python3 "$here/sweep.py" "${args[@]}"
