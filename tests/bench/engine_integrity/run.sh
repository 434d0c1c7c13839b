#!/usr/bin/env bash
# What a run's integrity costs: conversions of one generated mailbox (MBOX, EML, CSV), each run
# whole, and a resume from a checkpoint halfway, which checks the input before it goes on.
# Medians of ROUNDS runs; with BASELINE_ENGINE set (an engine built from an older commit), the
# same runs with it, alternated, and the ratio.
#
# usage: run.sh [messages]   (BUILD_DIR, ROUNDS and BASELINE_ENGINE from the environment)
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${BUILD_DIR:-$root/build}
engine="$build/bin/vantaEngine"
baseline=${BASELINE_ENGINE:-}
rounds=${ROUNDS:-3}
messages=${1:-40000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export APPDATA="$work/data"

python3 "$root/tests/bench/engine/make_mbox.py" "$work/in.mbox" --messages "$messages" --bytes $((messages * 5000)) > /dev/null

# Seconds of one run of `engine` with the arguments after it.
timed() {
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null 2>&1 || true
  end=$(date +%s.%N)
  awk "BEGIN { print $end - $start }"
}

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

convert_once() {  # engine format
  rm -rf "$work/out" "$APPDATA"
  timed "$1" convert "$work/in.mbox" "$2" "$work/out" all --pause-file "$work/no-pause"
}

resume_once() {  # engine: stopped halfway by a kill, then resumed
  rm -rf "$work/out" "$APPDATA"
  "$1" convert "$work/in.mbox" EML "$work/out" all --pause-file "$work/no-pause" > /dev/null 2>&1 &
  local pid=$!
  while kill -0 "$pid" 2> /dev/null; do
    [ "$(find "$work/out" -type f 2> /dev/null | head -n $((messages / 2)) | wc -l)" -ge $((messages / 2)) ] && break
    sleep 0.05
  done
  sleep 1.2  # past the next checkpoint
  kill -9 "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
  timed "$1" convert "$work/in.mbox" EML "$work/out" all --pause-file "$work/no-pause" --resume true
}

report() {  # label, then the function that gives one figure for the engine it is given
  local label=$1 run=$2
  local now=() then=()
  for ((r = 0; r < rounds; r++)); do
    now+=("$("$run" "$engine")")
    if [ -n "$baseline" ]; then then+=("$("$run" "$baseline")"); fi
  done
  local m
  m=$(printf '%s\n' "${now[@]}" | median)
  if [ -n "$baseline" ]; then
    local b
    b=$(printf '%s\n' "${then[@]}" | median)
    printf '%-28s %8.2f s   baseline %8.2f s   ratio %.2f\n' "$label" "$m" "$b" "$(awk "BEGIN { print $m / $b }")"
  else
    printf '%-28s %8.2f s\n' "$label" "$m"
  fi
}

echo "$messages messages, $(du -h "$work/in.mbox" | cut -f1), medians of $rounds"
convert_mbox() { convert_once "$1" MBOX; }
convert_eml() { convert_once "$1" EML; }
convert_csv() { convert_once "$1" CSV; }
report "convert to MBOX" convert_mbox
report "convert to EML" convert_eml
report "convert to CSV" convert_csv
report "resume EML from halfway" resume_once
