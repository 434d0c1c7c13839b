#!/usr/bin/env bash
# PST export speed and memory: a generated 1 GiB mbox (100,000 messages) converted to PST, beside
# the same mbox converted to MBOX as the baseline. Prints medians of the runs.
# usage: run.sh [vantaEngine] [runs]   (BENCH_MBOX=<file> reuses a generated mailbox)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
engine=${1:-$root/build/bin/vantaEngine}
runs=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mbox=${BENCH_MBOX:-$work/bench.mbox}
if [ ! -e "$mbox" ]; then
  echo "generating $mbox"
  python3 "$root/tests/bench/engine/make_mbox.py" "$mbox"
fi
messages=$(grep -c '^From ' "$mbox" || true)
echo "input: $(du -h "$mbox" | cut -f1), $messages messages"

measure() {  # format -> "seconds peak_kib" per line
  local format=$1
  for _ in $(seq "$runs"); do
    rm -rf "$work/out"
    /usr/bin/time -f "%e %M" -o "$work/time" "$engine" convert "$mbox" "$format" "$work/out" all \
      --pause-file "$work/no-pause" --include-attachments true >"$work/reply" 2>/dev/null
    grep -q '"Success":true' "$work/reply" || { echo "$format run failed: $(head -c 300 "$work/reply")"; exit 1; }
    cat "$work/time"
  done
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

for format in MBOX PST; do
  measure "$format" >"$work/$format.times"
  secs=$(cut -d' ' -f1 "$work/$format.times" | median)
  peak=$(cut -d' ' -f2 "$work/$format.times" | median)
  rate=$(awk -v m="$messages" -v s="$secs" 'BEGIN {printf "%.0f", m / s}')
  printf '%-5s median %6.1f s  %7s messages/s  peak %5.0f MiB\n' "$format" "$secs" "$rate" "$(awk -v k="$peak" 'BEGIN {print k / 1024}')"
  echo "$secs" >"$work/$format.median"
done
awk -v p="$(cat "$work/PST.median")" -v m="$(cat "$work/MBOX.median")" 'BEGIN {printf "PST / MBOX time ratio: %.2f\n", p / m}'
