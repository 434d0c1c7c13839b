#!/usr/bin/env bash
# The Explorer's load of a large folder through the real host, beside the engine alone.
# usage: run.sh [mailbox|-] [rounds] [baseline host]   (without a mailbox, or with -, one of 100,000
# messages in 1 GiB is generated; a baseline host is another build, measured in the same rounds)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- python3 -u "$here/run.py" "$root/build/bin/tessaline" "$@"
