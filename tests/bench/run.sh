#!/usr/bin/env bash
# Runs every benchmark that has a run script below this folder, under a display and a session bus.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
for script in "$here"/*/run.py; do
  [ -e "$(dirname "$script")/run.sh" ] && continue  # its own run script starts it
  echo "== $(basename "$(dirname "$script")")"
  xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- python3 "$script" "$root/build/bin/tessaline"
done
for script in "$here"/*/run.sh; do
  [ -e "$script" ] || continue
  echo "== $(basename "$(dirname "$script")")"
  bash "$script"
done
