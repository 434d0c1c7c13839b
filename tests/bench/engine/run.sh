#!/usr/bin/env bash
# Engine benchmark: explore, extract and convert (MBOX, EML) on a large generated mbox, beside
# `grep -c '^From '` on the same file as the floor of reading it.
#
# usage: run.sh <vantaEngine> [mbox] [runs]
#   mbox: an existing mailbox; when missing, 100,000 messages in 1 GiB are generated into a
#         temporary folder (make_mbox.py) and removed afterwards.
#   runs: repetitions of each measurement (default 3); the median is reported.
# Wall time and peak resident memory come from /usr/bin/time; the file is read once first so all
# runs see a warm page cache.
set -euo pipefail
engine=$(realpath "$1")
mbox=${2:-}
runs=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$mbox" ]; then
  mbox="$work/bench.mbox"
  python3 "$here/make_mbox.py" "$mbox"
fi
export APPDATA="$work/appdata"

# measure <name> <command...>: runs it $runs times, prints "name median_s peak_MiB"
measure() {
  local name=$1
  shift
  local times=() mems=()
  for _ in $(seq "$runs"); do
    rm -rf "$work/out"
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" > /dev/null 2> "$work/stderr" || { echo "$name failed"; tail -3 "$work/stderr"; exit 1; }
    read -r t m < "$work/time"
    times+=("$t")
    mems+=("$m")
  done
  local t m
  t=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
  m=$(printf '%s\n' "${mems[@]}" | sort -n | tail -1)
  printf '%-22s %8.2f s %8.1f MiB\n' "$name" "$t" "$(echo "$m / 1024" | bc -l)"
  echo "$name $t $m" >> "$work/results"
}

size=$(stat -c %s "$mbox")
count=$(grep -c '^From ' "$mbox")
echo "input: $mbox, $((size / 1048576)) MiB, $count lines that begin with 'From '"
cat "$mbox" > /dev/null
# grep stops at the first match when its output is /dev/null, so its count goes to a file.
measure "grep -c '^From '" sh -c 'grep -c "^From " "$1" > "$2"' grep "$mbox" "$work/count"
measure explore "$engine" explore "$mbox"
measure extract "$engine" extract "$mbox" 0
measure "convert MBOX" "$engine" convert "$mbox" MBOX "$work/out" all --pause-file "$work/no-pause"
measure "convert EML" "$engine" convert "$mbox" EML "$work/out" all --pause-file "$work/no-pause"

floor=$(head -1 "$work/results" | awk '{ print $(NF-1) }')
echo
echo "ratio to the grep floor (median wall time):"
awk -v floor="$floor" 'NR > 1 { name = $1; for (i = 2; i < NF - 1; i++) name = name " " $i; printf "  %-20s %6.1fx\n", name, $(NF-1) / floor }' "$work/results"
