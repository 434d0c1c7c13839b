#!/usr/bin/env bash
# The sanitizer part of CI, run by scripts/test.sh once the packages are installed: the engine's
# and the host's unit tests built and run under AddressSanitizer and UndefinedBehaviorSanitizer
# (the asan preset, build-asan/), every kept fuzz reproducer replayed, then every fuzz target run
# for a short fixed time (SANITIZER_FUZZ_SECONDS, 45 by default).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=$(nproc)

cmake --preset asan
# Only the unit tests and what they run: every unit-test executable is named *_tests. The
# end-to-end tests drive the WebKit host and stay in the normal build.
mapfile -t unit_targets < <(cmake --build --preset asan --target help | grep -oE '^[A-Za-z0-9_]+_tests\b' | sort -u)
cmake --build --preset asan -j "$jobs" --target "${unit_targets[@]}"
WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 \
  xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- ctest --preset asan -j "$jobs"
echo "== sanitizer build and unit tests: $SECONDS s"

fuzz_jobs=$((jobs < 4 ? jobs : 4))
replay_began=$SECONDS
FUZZ_BUILD_JOBS=$jobs bash scripts/fuzz.sh --replay
fuzz_began=$SECONDS
FUZZ_JOBS=$fuzz_jobs bash scripts/fuzz.sh "${SANITIZER_FUZZ_SECONDS:-45}"
echo "== fuzz build and replay: $((fuzz_began - replay_began)) s, fuzzing: $((SECONDS - fuzz_began)) s"
