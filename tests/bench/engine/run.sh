#!/usr/bin/env bash
# Engine benchmark: every engine step on a large generated mbox, each beside its peers and beside
# an older engine (the baseline) measured in the same run. Peers: `grep -c '^From '` and `cp` as
# the floors of reading and copying the file, `git mailsplit`, a plain C split (split_mbox.c,
# compiled here) and mblaze's `mdeliver -M` splitting it into files, Python's mailbox + email
# parse and `mu index` for extract and Python's mailbox writing .eml files. Every engine step runs on each CPU set
# of CPUS (taskset), the baseline on the same set right after it. Then the growth with the file's
# size (a quarter, a half and the whole, or the files of GROWTH_FILES) and the memory of one
# 100 MiB message.
#
# usage: run.sh [vantaEngine] [mbox] [runs] [baseline vantaEngine]
#   vantaEngine: default the build's own.
#   mbox: an existing mailbox; when missing or "-", 100,000 messages in 1 GiB are generated into a
#         temporary folder (make_mbox.py) and removed afterwards.
#   runs: repetitions of each measurement (default 3); medians are reported.
# Environment:
#   STEPS  a subset of the steps to run (see `steps=` below); mdeliver syncs every message and
#          takes minutes, so it runs only when named.
#   CPUS   CPU sets for the engine steps (default "all 0,1": every CPU, and two); "all" runs
#          without taskset.
#   DOC_MESSAGES  PDF and PNG draw every message and take milliseconds each: they run on the
#          file's first this many messages (default 2000) and report the time per message.
#   WORK   where the temporary folder goes (another disk).
#   GROWTH_FILES  mailboxes of growing size for the growth step, in place of the input's parts.
# Wall, user and system time and peak resident memory come from /usr/bin/time; the file is read
# once first so all runs see a warm page cache.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
engine=$(realpath "${1:-$here/../../../build/bin/vantaEngine}")
mbox=${2:--}
runs=${3:-3}
baseline=${4:-}
[ -n "$baseline" ] && baseline=$(realpath "$baseline")
cpu_sets=${CPUS:-"all 0,1"}
doc_messages=${DOC_MESSAGES:-2000}
work=$(mktemp -d "${WORK:-${TMPDIR:-/tmp}}/engine-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ "$mbox" = "-" ]; then
  mbox="$work/bench.mbox"
  python3 "$here/make_mbox.py" "$mbox"
fi
mbox=$(realpath "$mbox")
export APPDATA="$work/appdata"
steps=${STEPS:-"grep cp mailsplit c-split explore extract python-parse python-eml mu-index convert-MBOX convert-EML convert-EMLX convert-CSV convert-ICS convert-HTML convert-MSG convert-PST convert-PDF convert-PNG growth big-message"}
wants() { [[ " $steps " == *" $1 "* ]]; }

# measure <name> <command...>: runs it $runs times (outputs removed between runs) and prints
# the medians of wall, user and system time and the largest peak memory.
measure() {
  local name=$1
  shift
  local walls=() users=() syss=() mems=()
  for _ in $(seq "$runs"); do
    rm -rf "$work/out"
    # What the step before wrote (a copy's gigabytes) is on the disk first, not in this run's time.
    sync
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
  printf '%-36s %8.2f s  user %7.2f  sys %6.2f  %8.1f MiB   (walls: %s)\n' "$name" "$e" "$u" "$s" "$(echo "$m / 1024" | bc -l)" "${walls[*]}"
  echo "$name|$e|$u|$s|$m" >> "$work/results"
}
wall_of() { awk -F'|' -v n="$1" '$1 == n { print $2 }' "$work/results"; }
ratio() {  # ratio <label> <name> <peer name>: the peer's wall time over ours
  local a b
  a=$(wall_of "$2"); b=$(wall_of "$3")
  [ -n "$a" ] && [ -n "$b" ] && awk -v l="$1" -v a="$a" -v b="$b" 'BEGIN { printf "  %-52s %6.2fx\n", l, (a > 0 ? b / a : 0) }'
  return 0
}

# cut_mbox <fraction> <output> [messages]: the file up to the first message that starts past the
# fraction, or its first `messages` messages.
cut_mbox() {
  python3 - "$mbox" "$1" "$2" "${3:-0}" <<'PY'
import os, sys
path, fraction, target, messages = sys.argv[1], float(sys.argv[2]), sys.argv[3], int(sys.argv[4])
with open(path, "rb") as f:
    if messages > 0:
        seen, previous_blank = 0, True
        while True:
            at = f.tell()
            line = f.readline()
            if not line:
                break
            if line.startswith(b"From ") and previous_blank:
                seen += 1
                if seen > messages:
                    break
            previous_blank = line in (b"\n", b"\r\n")
    else:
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

pin() {  # pin <set>: the command prefix that runs on the set
  if [ "$1" = "all" ]; then echo env; else echo "taskset -c $1"; fi
}

# engine_step <label suffix> <cpu set> <step args...>: the engine, then the baseline, on the set.
engine_step() {
  local tag=$1 set=$2
  shift 2
  # shellcheck disable=SC2046
  measure "$tag" $(pin "$set") "$engine" "$@"
  # shellcheck disable=SC2046
  [ -n "$baseline" ] && measure "$tag (baseline)" $(pin "$set") "$baseline" "$@"
  return 0
}

engine_steps() {  # engine_steps <suffix> <mbox> <cpu set>
  local tag=$1 file=$2 set=$3
  wants extract && engine_step "extract$tag" "$set" extract "$file" 0
  for format in MBOX EML EMLX CSV ICS HTML MSG PST; do
    wants "convert-$format" && engine_step "convert $format$tag" "$set" convert "$file" "$format" "$work/out" all --pause-file "$work/no-pause"
  done
  return 0
}

size=$(stat -c %s "$mbox")
count=$(grep -c '^From ' "$mbox")
echo "input: $mbox, $((size / 1048576)) MiB, $count lines that begin with 'From '; $runs runs each"
echo "engine: $engine; baseline: ${baseline:-none}; CPU sets: $cpu_sets"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
cat "$mbox" > /dev/null
# grep stops at the first match when its output is /dev/null, so its count goes to a file.
wants grep && measure "grep -c '^From '" sh -c 'grep -c "^From " "$1" > "$2"' grep "$mbox" "$work/count"
wants cp && measure "cp" sh -c 'mkdir -p "$2" && cp "$1" "$2/"' cp "$mbox" "$work/out"
# The engine puts a finished mailbox on disk before it says so; the floor of that is a copy that
# is synced.
wants cp && measure "cp + sync" sh -c 'mkdir -p "$2" && cp "$1" "$2/" && sync --data "$2/$(basename "$1")"' cp "$mbox" "$work/out"
# Splitting into one file per message, as EML does: git, a plain C loop, and mblaze into a Maildir.
wants mailsplit && measure "git mailsplit" sh -c 'mkdir -p "$2" && git mailsplit -o"$2" "$1"' mailsplit "$mbox" "$work/out"
split_built() { [ -x "$work/split_mbox" ] || cc -O2 -o "$work/split_mbox" "$here/split_mbox.c"; }
if wants c-split; then
  split_built
  measure "C split" "$work/split_mbox" "$mbox" "$work/out"
  measure "C split + sync" sh -c '"$1" "$2" "$3" && sync -f "$3"' split "$work/split_mbox" "$mbox" "$work/out"
fi
if wants mdeliver; then
  if command -v mdeliver > /dev/null; then
    measure "mblaze mdeliver -M" sh -c 'mkdir -p "$2/cur" "$2/new" "$2/tmp" && mdeliver -M "$2" < "$1"' mdeliver "$mbox" "$work/out"
  else
    echo "mdeliver: not installed (Debian's mblaze)"
  fi
fi
wants explore && measure explore "$engine" explore "$mbox"
wants python-parse && measure "python mailbox+email parse" python3 "$here/python_peers.py" parse "$mbox"
wants python-eml && measure "python mailbox to .eml" python3 "$here/python_peers.py" eml "$mbox" "$work/out"
# mu indexes a Maildir (parse and store of every message), the peer of extract: the mailbox is
# split into one first, and each run makes a new index.
if wants mu-index; then
  if command -v mu > /dev/null; then
    split_built
    mkdir -p "$work/maildir/cur" "$work/maildir/new" "$work/maildir/tmp"
    "$work/split_mbox" "$mbox" "$work/maildir/cur"
    measure "mu index" sh -c 'mu init --muhome="$2" --maildir="$1" > /dev/null && mu index --muhome="$2" --quiet' mu "$work/maildir" "$work/out"
    rm -rf "$work/maildir"
  else
    echo "mu: not installed (Debian's maildir-utils)"
  fi
fi
for set in $cpu_sets; do
  engine_steps " [$set]" "$mbox" "$set"
done
if wants convert-PDF || wants convert-PNG; then
  cut_mbox 0 "$work/docs.mbox" "$doc_messages"
  for set in $cpu_sets; do
    for format in PDF PNG; do
      wants "convert-$format" && engine_step "convert $format [$set]" "$set" convert "$work/docs.mbox" "$format" "$work/out" all --pause-file "$work/no-pause"
    done
  done
  rm -f "$work/docs.mbox"
fi
echo "load after the main steps: $(cut -d' ' -f1-3 /proc/loadavg)"

# Growth: extract, MBOX, EML and PST on files of growing size, on the first CPU set; time should
# grow with the size and peak memory stay flat. GROWTH_FILES names the files (e.g. 0.25, 1 and
# 4 GiB); without it, a quarter and a half of the input beside the whole of the main steps.
growth_steps=" extract convert-MBOX convert-EML convert-PST "
first_set=${cpu_sets%% *}
if wants growth; then
  if [ -n "${GROWTH_FILES:-}" ]; then
    for file in $GROWTH_FILES; do
      file=$(realpath "$file")
      cat "$file" > /dev/null
      echo "growth: $(basename "$file"), $(( $(stat -c %s "$file") / 1048576 )) MiB"
      steps=$growth_steps engine_steps " ($(basename "$file")) [$first_set]" "$file" "$first_set"
      echo "($(basename "$file"))|$(stat -c %s "$file")" >> "$work/growth"
    done
  else
    cut_mbox 0.25 "$work/quarter.mbox"
    cut_mbox 0.5 "$work/half.mbox"
    for part in quarter half; do
      steps=$growth_steps engine_steps " ($part) [$first_set]" "$work/$part.mbox" "$first_set"
      echo "($part)|$(stat -c %s "$work/$part.mbox")" >> "$work/growth"
    done
    rm -f "$work/quarter.mbox" "$work/half.mbox"
    echo "|$size" >> "$work/growth"
  fi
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
  steps=" extract convert-MBOX convert-EML convert-HTML convert-PST " engine_steps " (100 MiB message)" "$work/big.mbox" all
  rm -f "$work/big.mbox"
fi
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

echo
echo "ratios (the other's median wall time / ours):"
for set in $cpu_sets; do
  ratio "extract [$set] vs baseline" "extract [$set]" "extract [$set] (baseline)"
  for format in MBOX EML EMLX CSV ICS HTML MSG PST PDF PNG; do
    ratio "convert $format [$set] vs baseline" "convert $format [$set]" "convert $format [$set] (baseline)"
  done
  ratio "convert EML [$set] vs git mailsplit" "convert EML [$set]" "git mailsplit"
  ratio "convert EML [$set] vs C split" "convert EML [$set]" "C split"
  ratio "convert EML [$set] vs mblaze mdeliver -M" "convert EML [$set]" "mblaze mdeliver -M"
  ratio "extract [$set] vs Python parse" "extract [$set]" "python mailbox+email parse"
  ratio "extract [$set] vs mu index" "extract [$set]" "mu index"
  ratio "convert MBOX [$set] vs cp + sync" "convert MBOX [$set]" "cp + sync"
done
ratio "explore vs grep" explore "grep -c '^From '"
if wants convert-PDF || wants convert-PNG; then
  echo "milliseconds per message ($doc_messages messages):"
  awk -F'|' -v n="$doc_messages" '$1 ~ /^convert (PDF|PNG)/ { printf "  %-52s %8.2f ms\n", $1, $2 * 1000 / n }' "$work/results"
fi
if [ -s "$work/growth" ]; then
  echo "growth on [$first_set]: median wall time per GiB of input and peak memory, by file size:"
  for name in extract "convert MBOX" "convert EML" "convert PST"; do
    for who in "" " (baseline)"; do
      while IFS='|' read -r label bytes; do
        run="$name${label:+ $label} [$first_set]$who"
        awk -F'|' -v n="$run" -v b="$bytes" '$1 == n { printf "  %-52s %7.0f MiB %8.2f s %6.2f s/GiB %7.1f MiB peak\n", n, b / 1048576, $2, $2 * 1073741824 / b, $5 / 1024 }' "$work/results"
      done < "$work/growth"
    done
  done
fi
echo "system time / user time:"
awk -F'|' '$3 > 0 { printf "  %-52s %6.2f\n", $1, $4 / $3 }' "$work/results"
