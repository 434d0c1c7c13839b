#!/usr/bin/env bash
# Sending to IMAP: the engine against mbsync (Debian's isync, installed here when missing) pushing
# the same generated messages into a private local Dovecot; medians of three.
# usage: run.sh [vantaEngine] [runs] [messages] [another vantaEngine to compare]
# The server's mail goes to a RAM disk (/dev/shm) unless TMPDIR says otherwise: both clients wait
# alike on the disk's syncs, which on a busy shared machine vary tenfold and drown the clients'
# own costs.
set -euo pipefail
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
engine=${1:-$root/build/bin/vantaEngine}
exec python3 "$here/bench.py" "$engine" "${2:-3}" "${3:-5000}" ${4:+"$4"}
