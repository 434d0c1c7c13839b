#!/usr/bin/env bash
# Calendar reading and HTML to text: each hard input beside a plain input of the same size, at
# two sizes, so the figures show both the distance to the plain file and how the time grows.
#
# usage: run.sh [vantaEngine] [runs]
#   runs: repetitions of each measurement (default 3); the median is reported.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
engine=$(realpath "${1:-$here/../../../build/bin/vantaEngine}")
runs=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export APPDATA="$work/appdata"

# median <command...>: the median wall time of $runs runs, in seconds
median() {
  local times=()
  for _ in $(seq "$runs"); do
    rm -rf "$work/out"
    /usr/bin/time -f "%e" -o "$work/time" timeout 300 "$@" > /dev/null 2> "$work/stderr" || { echo "failed: $*" >&2; tail -3 "$work/stderr" >&2; }
    times+=("$(tail -1 "$work/time")")
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p"
}

extract() { median "$engine" extract "$1" 0; }
filtered() {
  median "$engine" convert "$1" CSV "$work/out" all --pause-file "$work/pause" \
    --date-filter-enabled true --start-date 2040-01-01 --end-date 2040-12-31
}

for scale in 1 2; do
  python3 "$here/make_inputs.py" "$work/x$scale" "$scale"
done
printf '%-34s %10s %10s %8s\n' "case (hard vs plain)" "size 1" "size 2" "2 / 1"
row() {
  local name=$1 how=$2 file=$3
  local a b
  a=$($how "$work/x1/$file")
  b=$($how "$work/x2/$file")
  printf '%-34s %9ss %9ss %8s\n' "$name" "$a" "$b" "$(echo "scale=2; $b / ($a + 0.005)" | bc -l)"
}
row "html: 1 MiB of &" extract html_amp.mbox
row "html: 1 MiB of <style></style>" extract html_style.mbox
row "html: 1 MiB of text (plain)" extract html_plain.mbox
row "ics: 2,000 events, a zone each" extract zones.ics
row "ics: 2,000 events, one zone (plain)" extract zones_plain.ics
row "ics: 1 MiB property on one line" extract long_line.ics
row "ics: 1 MiB property folded (plain)" extract long_plain.ics
row "filter 2040: 200 never-matching" filtered rule_never.ics
row "filter 2040: 200 hourly forever" filtered rule_hourly.ics
row "filter 2040: 200 without rule" filtered rule_plain.ics
