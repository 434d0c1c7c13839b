#!/usr/bin/env bash
# Builds the page into dist/ and then the host, the engine and the tests.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
if [ -f ui/package.json ]; then
  [ -d ui/node_modules ] || (cd ui && npm ci --no-audit --no-fund)
  (cd ui && npm run build)
fi
cmake --preset default
cmake --build --preset default -j "$(nproc)"
