#!/usr/bin/env bash
# Installs everything, builds, and starts the application.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/install-deps.sh
bash scripts/build.sh
exec build/bin/tessaline "$@"
