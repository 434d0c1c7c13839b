#!/usr/bin/env bash
# Builds the engine's fuzz targets (the fuzz preset, in build-fuzz/) and runs each for SECONDS.
#   scripts/fuzz.sh SECONDS [TARGET...]   fuzz (targets: mbox mime ics html json; all by default)
#   scripts/fuzz.sh --replay [TARGET...]  run every kept reproducer in tests/fixtures/fuzz/TARGET/ once
# FUZZ_JOBS targets run at a time (default 2), FUZZ_BUILD_JOBS compile jobs (default 2). Each
# target's corpus grows in build-fuzz/corpus/TARGET across runs, seeded from the test fixtures;
# crashing inputs land in build-fuzz/crashes/TARGET/ and the run fails. Logs: build-fuzz/logs/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

usage() { echo "usage: $0 SECONDS [TARGET...] | --replay [TARGET...]" >&2; exit 2; }
[ $# -ge 1 ] || usage
mode=fuzz
if [ "$1" = "--replay" ]; then
  mode=replay
else
  [[ "$1" =~ ^[0-9]+$ ]] || usage
  seconds=$1
fi
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(mbox mime ics html json)
for t in "${targets[@]}"; do
  case "$t" in mbox|mime|ics|html|json) ;; *) echo "unknown fuzz target: $t" >&2; exit 2 ;; esac
done

build=build-fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${FUZZ_BUILD_JOBS:-2}"

# Leaks are checked per input; GLib's type system and GMime's tables live as long as the process.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$here/tests/sanitizers/lsan.supp:print_suppressions=0}"

if [ "$mode" = replay ]; then
  status=0
  for t in "${targets[@]}"; do
    shopt -s nullglob
    cases=(tests/fixtures/fuzz/"$t"/*)
    shopt -u nullglob
    [ ${#cases[@]} -gt 0 ] || continue
    echo "replaying ${#cases[@]} reproducer(s) for $t"
    "$build/bin/fuzz_$t" -timeout=30 -rss_limit_mb=2048 "${cases[@]}" >"$build/replay-$t.log" 2>&1 || {
      echo "FAILED: a reproducer still crashes fuzz_$t (log: $build/replay-$t.log)"
      tail -n 40 "$build/replay-$t.log"
      status=1
    }
  done
  exit $status
fi

# Seeds: the fixtures of the kind each target reads (mailboxes are also split into messages, HTML
# parts are taken from the messages, JSON from the fixtures' .json files and a few requests and
# token answers of our own), plus the kept reproducers.
seeds=$build/seeds
rm -rf "$seeds"
mkdir -p "$seeds"/{mbox,mime,ics,html,json}
python3 - "$seeds" tests/fixtures <<'PY'
import email, email.policy, hashlib, mailbox, os, sys
seeds, root = sys.argv[1], sys.argv[2]
def keep(kind, data):
    with open(os.path.join(seeds, kind, hashlib.sha1(data).hexdigest()), "wb") as f:
        f.write(data)
for folder, _, files in os.walk(root):
    for name in files:
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            data = f.read(1 << 20)
        head = data.lstrip(b"\xef\xbb\xbf \t\r\n")[:32].upper()
        if name.endswith(".json"):
            keep("json", data)
        elif name.endswith(".ics") or head.startswith(b"BEGIN:VCALENDAR"):
            keep("ics", data)
        elif name.endswith((".html", ".htm")):
            keep("html", data)
        elif name.endswith(".eml"):
            keep("mime", data)
        elif data.startswith(b"From "):
            keep("mbox", data)
            try:
                for message in mailbox.mbox(path, create=False):
                    raw = message.as_bytes()
                    keep("mime", raw)
                    for part in email.message_from_bytes(raw, policy=email.policy.compat32).walk():
                        if part.get_content_type() == "text/html":
                            keep("html", part.get_payload(decode=True) or b"")
            except Exception:
                pass
for i, text in enumerate([
        '{"command":"send","email_service":"office365","username":"a@example.com","use_oauth":false,'
        '"tenant_id":"t","client_id":"c","client_secret":"s","port":"993","use_ssl":true}',
        '{"access_token":"at","refresh_token":"rt","expires_in":3599,"token_type":"Bearer"}',
        '{"error":"invalid_grant","error_description":"Bad Request"}',
        '{"id":"a","command":"ping"}', '[[[[1]]],{"a":{"b":[null,true,-1.5e3,"\\u00e9"]}}]']):
    keep("json", text.encode())
PY
for t in "${targets[@]}"; do
  [ -d "tests/fixtures/fuzz/$t" ] && cp -r "tests/fixtures/fuzz/$t/." "$seeds/$t/"
  mkdir -p "$build/corpus/$t" "$build/crashes/$t" "$build/logs"
done

run_target() {
  local t=$1 rc=0
  # -max_len leaves room for inputs that cross the mbox reader's window edge many times over.
  # FUZZ_FLAGS adds libFuzzer flags (e.g. "-fork=1 -ignore_crashes=1" to go on past a crash).
  # shellcheck disable=SC2086
  nice "$build/bin/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=65536 \
    -dict="engine/fuzz/$t.dict" -artifact_prefix="$build/crashes/$t/" -print_final_stats=1 ${FUZZ_FLAGS:-} \
    "$build/corpus/$t" "$seeds/$t" >"$build/logs/$t.log" 2>&1 || rc=$?
  echo "$rc" >"$build/logs/$t.rc"
}

touch "$build/logs/start"
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "${FUZZ_JOBS:-2}" ]; do wait -n || true; done
  run_target "$t" &
done
wait
status=0
for t in "${targets[@]}"; do
  # With -ignore_crashes the run itself succeeds; any new crashing input still fails it.
  found=$(find "$build/crashes/$t" -type f -newer "$build/logs/start" | wc -l)
  if [ "$(cat "$build/logs/$t.rc")" = 0 ] && [ "$found" = 0 ]; then result=ok; else result=FAILED; status=1; fi
  runs=$(grep -oE '^#[0-9]+' "$build/logs/$t.log" | tail -n 1 | tr -d '#' || true)
  cov=$(grep -E '^#[0-9]+' "$build/logs/$t.log" | tail -n 1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' || true)
  echo "fuzz_$t: $result, ${runs:-?} runs, ${cov:-no coverage line}, $found new crashing input(s)"
  if [ "$result" = FAILED ]; then
    grep -E 'ERROR: |invariant broken|SUMMARY|Test unit written' "$build/logs/$t.log" | head -n 8 || true
    find "$build/crashes/$t" -type f -newer "$build/logs/start" | head -n 5 || true
  fi
done
exit $status
