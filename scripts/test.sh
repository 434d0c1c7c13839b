#!/usr/bin/env bash
# Installs everything, builds, and runs every test (unit, engine, page, end to end) under a virtual
# display and a private session bus. Each step says how long it took.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
step() {
  local name=$1 began=$SECONDS
  shift
  "$@"
  echo "== $name: $((SECONDS - began)) s"
}
step install bash scripts/install-deps.sh
step build bash scripts/build.sh
export WEBKIT_DISABLE_COMPOSITING_MODE=1
export NO_AT_BRIDGE=1
step sanitizers bash scripts/test-sanitizers.sh
# A full disk fails tests in odd places; say how much is left before the suite starts.
echo "free space: $(df -h --output=avail . | tail -1)"
step suite xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
  ctest --preset default -j "$(nproc)"
