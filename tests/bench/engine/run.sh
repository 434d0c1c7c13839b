#!/usr/bin/env bash
# Engine benchmark: every engine step on a large generated mbox, each beside its peer measured in
# the same run: `grep -c '^From '` and `cp` as the floors of reading and copying the file, Python's
# mailbox + email parse for extract, Python's mailbox writing .eml files for the conversions, and
# optionally an older engine's PST run. Then the growth with the file's size (a quarter, a half
# and the whole) and the memory of one 100 MiB message.
#
# usage: run.sh <vantaEngine> [mbox] [runs] [baseline vantaEngine for PST]
#   mbox: an existing mailbox; when missing or "-", 100,000 messages in 1 GiB are generated into a
#         temporary folder (make_mbox.py) and removed afterwards.
#   runs: repetitions of each measurement (default 3); medians are reported.
# Wall, user and system time and peak resident memory come from /usr/bin/time; the file is read
# once first so all runs see a warm page cache. Set STEPS to a subset ("extract convert-MBOX
# ...") to run fewer, and WORK to keep the temporary folder on another disk.
set -euo pipefail
engine=$(realpath "$1")
mbox=${2:--}
runs=${3:-3}
baseline=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${WORK:-${TMPDIR:-/tmp}}/engine-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ "$mbox" = "-" ]; then
  mbox="$work/bench.mbox"
  python3 "$here/make_mbox.py" "$mbox"
fi
mbox=$(realpath "$mbox")
export APPDATA="$work/appdata"
steps=${STEPS:-"grep cp explore extract python-parse python-eml convert-MBOX convert-EML convert-CSV convert-HTML convert-PST growth big-message"}
wants() { [[ " $steps " == *" $1 "* ]]; }

# measure <name> <command...>: runs it $runs times (outputs removed between runs) and prints
# the medians of wall, user and system time and the largest peak memory.
measure() {
  local name=$1
  shift
  local walls=() users=() syss=() mems=()
  for _ in $(seq "$runs"); do
    rm -rf "$work/out"
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" > /dev/null 2> "$work/stderr" || { echo "$name failed"; tail -3 "$work/stderr"; exit 1; }
    read -r e u s m < <(tail -1 "$work/time")
    walls+=("$e"); users+=("$u"); syss+=("$s"); mems+=("$m")
  done
  rm -rf "$work/out"
  local mid=$(( (runs + 1) / 2 ))
  local e u s m
  e=$(printf '%s\n' "${walls[@]}" | sort -n | sed -n "${mid}p")
  u=$(printf '%s\n' "${users[@]}" | sort -n | sed -n "${mid}p")
  s=$(printf '%s\n' "${syss[@]}" | sort -n | sed -n "${mid}p")
  m=$(printf '%s\n' "${mems[@]}" | sort -n | tail -1)
  printf '%-28s %8.2f s  user %7.2f  sys %6.2f  %8.1f MiB   (walls: %s)\n' "$name" "$e" "$u" "$s" "$(echo "$m / 1024" | bc -l)" "${walls[*]}"
  echo "$name|$e|$u|$s|$m" >> "$work/results"
}
wall_of() { awk -F'|' -v n="$1" '$1 == n { print $2 }' "$work/results"; }
ratio() {  # ratio <label> <name> <peer name>
  local a b
  a=$(wall_of "$2"); b=$(wall_of "$3")
  [ -n "$a" ] && [ -n "$b" ] && awk -v l="$1" -v a="$a" -v b="$b" 'BEGIN { printf "  %-44s %6.2fx\n", l, (a > 0 ? b / a : 0) }'
  return 0
}

# cut_mbox <fraction> <output>: the file up to the first message that starts past the fraction.
cut_mbox() {
  python3 - "$mbox" "$1" "$2" <<'PY'
import os, sys
path, fraction, target = sys.argv[1], float(sys.argv[2]), sys.argv[3]
with open(path, "rb") as f:
    f.seek(int(os.path.getsize(path) * fraction))
    f.readline()
    while True:
        at = f.tell()
        line = f.readline()
        if not line or line.startswith(b"From "):
            break
    f.seek(0)
    with open(target, "wb") as out:
        left = at
        while left > 0:
            block = f.read(min(left, 1 << 24))
            out.write(block)
            left -= len(block)
PY
}

engine_steps() {  # engine_steps <suffix> <mbox>
  local tag=$1 file=$2
  wants extract && measure "extract$tag" "$engine" extract "$file" 0
  for format in MBOX EML CSV HTML PST; do
    wants "convert-$format" && measure "convert $format$tag" "$engine" convert "$file" "$format" "$work/out" all --pause-file "$work/no-pause"
  done
  return 0
}

size=$(stat -c %s "$mbox")
count=$(grep -c '^From ' "$mbox")
echo "input: $mbox, $((size / 1048576)) MiB, $count lines that begin with 'From '; $runs runs each"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
cat "$mbox" > /dev/null
# grep stops at the first match when its output is /dev/null, so its count goes to a file.
wants grep && measure "grep -c '^From '" sh -c 'grep -c "^From " "$1" > "$2"' grep "$mbox" "$work/count"
wants cp && measure "cp" sh -c 'mkdir -p "$2" && cp "$1" "$2/"' cp "$mbox" "$work/out"
# The engine puts a finished mailbox on disk before it says so; the floor of that is a copy that
# is synced.
wants cp && measure "cp + sync" sh -c 'mkdir -p "$2" && cp "$1" "$2/" && sync --data "$2/$(basename "$1")"' cp "$mbox" "$work/out"
wants explore && measure explore "$engine" explore "$mbox"
wants python-parse && measure "python mailbox+email parse" python3 "$here/python_peers.py" parse "$mbox"
wants python-eml && measure "python mailbox to .eml" python3 "$here/python_peers.py" eml "$mbox" "$work/out"
engine_steps "" "$mbox"
if [ -n "$baseline" ] && wants convert-PST; then
  measure "convert PST (baseline)" "$baseline" convert "$mbox" PST "$work/out" all --pause-file "$work/no-pause"
fi
echo "load after the main steps: $(cut -d' ' -f1-3 /proc/loadavg)"

if wants growth; then
  cut_mbox 0.25 "$work/quarter.mbox"
  cut_mbox 0.5 "$work/half.mbox"
  for part in quarter half; do
    steps=" extract convert-MBOX convert-EML " engine_steps " ($part)" "$work/$part.mbox"
  done
  rm -f "$work/quarter.mbox" "$work/half.mbox"
fi

if wants big-message; then
  # One message with a 100 MiB attachment.
  python3 - "$work/big.mbox" <<'PY'
import base64, os, sys
with open(sys.argv[1], "wb") as out:
    out.write(b"From big@example.com Mon Jan  1 00:00:00 2024\nFrom: big@example.com\nSubject: big\n"
              b"MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nsee the file\n"
              b"--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=big.bin\n"
              b"Content-Transfer-Encoding: base64\n\n")
    chunk = os.urandom(57 * 1024)
    for _ in range((100 << 20) // (76 * 1024) + 1):
        out.write(base64.encodebytes(chunk))
    out.write(b"--b--\n")
PY
  echo "one message of $(( $(stat -c %s "$work/big.mbox") / 1048576 )) MiB:"
  steps=" extract convert-MBOX convert-EML convert-HTML convert-PST " engine_steps " (100 MiB message)" "$work/big.mbox"
  rm -f "$work/big.mbox"
fi
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

echo
echo "ratios (peer's median wall time / ours; goals in brackets):"
ratio "extract vs Python parse [>= 4]" extract "python mailbox+email parse"
for format in EML CSV HTML; do ratio "convert $format vs Python .eml [>= 4]" "convert $format" "python mailbox to .eml"; done
ratio "cp vs convert MBOX [>= 0.2, within 5x]" "convert MBOX" cp
ratio "cp + sync vs convert MBOX" "convert MBOX" "cp + sync"
ratio "convert PST vs baseline PST [>= 2]" "convert PST" "convert PST (baseline)"
ratio "explore vs grep" explore "grep -c '^From '"
echo "system time / user time [<= 0.2]:"
awk -F'|' '$3 > 0 { printf "  %-44s %6.2f\n", $1, $4 / $3 }' "$work/results"
