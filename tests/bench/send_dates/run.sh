#!/usr/bin/env bash
# The engine's send into a local mail profile, without a date filter and with three filters
# (keeping every message, one month, none), on a generated mbox of 50,000 messages.
# usage: run.sh [vantaEngine] [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
engine=${1:-$root/build/bin/vantaEngine}
runs=${2:-5}
exec python3 "$here/bench.py" "$engine" "$runs"
