#!/usr/bin/env python3
"""Regression sweep of the engine on mail and calendars that other programs and test suites wrote.

usage: sweep.py --current <vantaEngine> [--base <vantaEngine>] [--work <dir>] [--threads N] [--quick]

Inputs: the mail Debian's packages ship as test data (python3-flufl.bounce's bounces and
libpython3.11-testsuite's email data, each joined into an mbox, the latter written by Python's
mailbox module), a generated mixed mailbox (tests/bench/engine/make_mbox.py) and the calendars
python3-icalendar ships for its tests. For every input and every output format the engine runs
convert (and explore, extract) as:
  current   with --threads workers (VANTA_ENGINE_THREADS)
  single    the same engine with one worker: replies and outputs must be the same bytes
  base      an older engine, when given: every difference is printed for a person to explain
and the current outputs are judged by independent readers: Python's email and mailbox for EML,
EMLX, MBOX and CSV, olefile for MSG, readpst for PST, icalendar for ICS, pdftotext for PDF.
Then a run of each format on a larger generated mailbox is killed and resumed, and must end with
the files of a run that was never stopped.
Prints one line per input and format and exits 1 when a judge or the one-worker run disagrees.
Run it with Debian's python3 (/usr/bin/python3), which has those packages.
"""
import argparse
import csv
import datetime
import email
import email.policy
import email.utils
import glob
import io
import json
import mailbox
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(ROOT, "tests", "unit", "engine"))
import email_judge  # noqa: E402  the unit tests' reading of subjects and joining of messages
sys.path.insert(0, HERE)
import png_pixels  # noqa: E402
MAIL_FORMATS = ["EML", "EMLX", "MBOX", "CSV", "HTML", "ICS", "PDF", "PNG", "MSG", "PST"]
CALENDAR_FORMATS = ["ICS", "CSV", "HTML", "PDF", "PNG", "EML", "MBOX", "MSG", "PST", "EMLX"]


# ----- inputs

def joined_mbox(out, names, through_mailbox):
    """One mbox of the given message files: written by Python's mailbox (which quotes From lines)
    or joined as they are behind an envelope line, as a mail client's export does."""
    if through_mailbox:
        box = mailbox.mbox(out)
        for name in names:
            with open(name, "rb") as f:
                box.add(f.read())
        box.flush()
        box.close()
        return
    with open(out, "wb") as f:
        for index, name in enumerate(names):
            with open(name, "rb") as message:
                f.write((b"\n" if index else b"") + email_judge.mbox_entry(message.read()))


def package_folder(module):
    try:
        import importlib
        return os.path.join(os.path.dirname(importlib.import_module(module).__file__), "data")
    except ImportError:
        return None


def make_inputs(work, quick):
    inputs = []  # (name, path, kind)
    folder = os.path.join(work, "in")
    os.makedirs(folder, exist_ok=True)
    bounces = package_folder("flufl.bounce.tests")
    if bounces:
        path = os.path.join(folder, "flufl-bounce.mbox")
        joined_mbox(path, sorted(glob.glob(os.path.join(bounces, "*.txt"))), through_mailbox=False)
        inputs.append(("flufl-bounce.mbox", path, "mail"))
    tests = package_folder("test.test_email")
    if tests:
        names = sorted(glob.glob(os.path.join(tests, "*.txt")))
        path = os.path.join(folder, "python-email.mbox")
        joined_mbox(path, names, through_mailbox=True)
        inputs.append(("python-email.mbox", path, "mail"))
        if not quick:
            path = os.path.join(folder, "python-email-joined.mbox")
            joined_mbox(path, names, through_mailbox=False)
            inputs.append(("python-email-joined.mbox", path, "mail"))
    if not quick:
        path = os.path.join(folder, "generated.mbox")
        subprocess.run([sys.executable, os.path.join(ROOT, "tests/bench/engine/make_mbox.py"), path,
                        "--messages", "300", "--bytes", str(3 << 20)], check=True, stdout=subprocess.DEVNULL)
        inputs.append(("generated.mbox", path, "mail"))
    try:
        import icalendar
        calendars = sorted(glob.glob(os.path.join(os.path.dirname(icalendar.__file__), "tests", "*.ics")))
    except ImportError:
        calendars = []
    if quick:
        calendars = [c for c in calendars if os.path.basename(c) in ("recurrence.ics", "timezoned.ics", "multiple.ics", "timezone_rdate.ics")]
    for path in calendars:
        inputs.append((os.path.basename(path), path, "calendar"))
    return inputs


# ----- runs

def run_engine(engine, args, threads, cwd):
    env = dict(os.environ, VANTA_ENGINE_THREADS=str(threads), LC_ALL="C.UTF-8", TZ="UTC")
    done = subprocess.run([engine] + args, cwd=cwd, env=env, capture_output=True, timeout=600)
    out = done.stdout.decode("utf-8", "replace").splitlines()
    lines = [line for line in out if line.startswith("{")]
    try:
        reply = json.loads(lines[-1]) if lines else None
    except json.JSONDecodeError:
        reply = None
    return done.returncode, reply, done.stderr.decode("utf-8", "replace")


def convert(engine, source, fmt, out, threads, options=()):
    if os.path.exists(out):
        shutil.rmtree(out)
    os.makedirs(out)
    pause = out + ".pause"
    code, reply, err = run_engine(engine, ["convert", source, fmt, out, "all", "--pause-file", pause, *options], threads, out)
    return code, reply, err


def date_range(start, end):
    return ["--date-filter-enabled", "true", "--start-date", start, "--end-date", end]


def check_ranges(engine, source, kind, fmt, work, threads, variant):
    """A range that leaves nothing: a success with nothing written and no file or folder left;
    a range that takes part of the file: one worker and many give the same bytes."""
    notes = []
    out = os.path.join(work, "range-empty")
    # days before any of the inputs (a recurring event without an end reaches every later year)
    code, reply, err = convert(engine, source, fmt, out, threads, date_range("1900-01-01", "1900-01-02"))
    message = "No events in the chosen dates" if kind == "calendar" else "No messages in the chosen dates"
    if reply and reply.get("TotalItems") == 0:
        pass  # a file without items: the range leaves nothing out
    elif code != 0 or not reply or not reply.get("Success") or reply.get("TotalConverted") != 0 \
            or not reply.get("NothingInRange") or reply.get("Message") != message:
        notes.append(f"FAIL an empty range answers {reply} (exit {code}, {err[-200:]!r})")
    elif os.listdir(out):
        notes.append(f"FAIL an empty range leaves {sorted(os.listdir(out))[:4]}")
    part = date_range("2001-01-01", "2002-12-31") if kind == "mail" else date_range("2005-01-01", "2015-12-31")
    many, one = os.path.join(work, "range-many"), os.path.join(work, "range-one")
    _, reply_many, _ = convert(engine, source, fmt, many, threads, part)
    _, reply_one, _ = convert(engine, source, fmt, one, 1, part)
    if normal_reply(reply_many, many) != normal_reply(reply_one, one):
        notes.append("FAIL with a range the reply differs between one worker and many")
    a, b = tree(one), tree(many)
    if fmt == "PST":
        a, b = pst_tree(one, a), pst_tree(many, b)
    elif fmt == "MSG":
        a, b = msg_tree(one, a), msg_tree(many, b)
    notes += ["FAIL with a range " + d for d in tree_differences(a, b, "one worker", "many")]
    if kind == "mail" and fmt == "EML":
        notes += ["JUDGE " + problem for problem in judge_range(source, b, variant, datetime.date(2001, 1, 1), datetime.date(2002, 12, 31))]
    for folder in ("range-empty", "range-many", "range-one"):
        shutil.rmtree(os.path.join(work, folder), ignore_errors=True)
    return notes, (reply_many or {}).get("TotalConverted")


def normal_reply(reply, out):
    """The reply with the run's own output folder taken out, so two runs compare."""
    text = json.dumps(reply, sort_keys=True, ensure_ascii=False)
    return json.loads(text.replace(out, "<out>"))


def pdf_text(path):
    done = subprocess.run(["pdftotext", "-layout", path, "-"], capture_output=True)
    return done.stdout if done.returncode == 0 else b"<pdftotext failed>"


def pst_read(path):
    target = path + ".readpst"
    shutil.rmtree(target, ignore_errors=True)
    os.makedirs(target)
    done = subprocess.run(["readpst", "-j", "0", "-D", "-e", "-o", target, path], capture_output=True)
    if done.returncode != 0:
        return None, done.stderr
    files = {}
    for base, _, names in os.walk(target):
        for name in names:
            full = os.path.join(base, name)
            with open(full, "rb") as f:
                # readpst makes up each MIME boundary
                files[os.path.relpath(full, target)] = re.sub(rb"LibPST-iamunique-\d+_", b"LibPST-boundary_", f.read())
    shutil.rmtree(target, ignore_errors=True)
    return files, b""


def msg_streams(path):
    import olefile
    with olefile.OleFileIO(path) as ole:
        return {"/".join(entry): ole.openstream(entry).read() for entry in ole.listdir(streams=True, storages=False)}


def tree(out):
    """Every output file as relative path -> what two runs must share: the bytes, or for a PDF its
    text (a PDF carries its making date)."""
    files = {}
    for base, _, names in os.walk(out):
        for name in names:
            full = os.path.join(base, name)
            rel = os.path.relpath(full, out)
            if name.endswith(".pause"):
                continue
            if name.lower().endswith(".pdf"):
                files[rel] = b"pdftotext:" + pdf_text(full)
            else:
                with open(full, "rb") as f:
                    files[rel] = f.read()
    return files


def tree_differences(a, b, a_name, b_name, limit=4):
    notes = []
    for rel in sorted(set(a) - set(b))[:limit]:
        notes.append(f"only in {a_name}: {rel}")
    for rel in sorted(set(b) - set(a))[:limit]:
        notes.append(f"only in {b_name}: {rel}")
    changed = [rel for rel in sorted(set(a) & set(b)) if a[rel] != b[rel]]
    for rel in changed[:limit]:
        notes.append(f"differs: {rel} ({first_difference(a[rel], b[rel])})")
    if len(changed) > limit:
        notes.append(f"... {len(changed) - limit} more files differ")
    return notes


def first_difference(x, y):
    at = next((i for i in range(min(len(x), len(y))) if x[i] != y[i]), min(len(x), len(y)))
    return f"{len(x)} vs {len(y)} bytes, first at {at}: {x[max(0, at - 30):at + 40]!r} vs {y[max(0, at - 30):at + 40]!r}"


# ----- judges



def subject_of(message):
    subject = email_judge.subject_of(message)
    return subject.strip() if subject is not None else None


def source_messages(path, variant=None):
    """The messages as Python's mailbox reads them, with the quoting of From lines taken off as
    the variant the engine names does it (Python's mailbox leaves the quoting as it is): mboxo
    reads '>From ' as 'From ', mboxrd takes one '>' off any number of them."""
    box = mailbox.mbox(path, create=False)
    messages = [box.get_bytes(key) for key in box.keys()]
    if variant == "mboxo":
        messages = [re.sub(rb"(?m)^>From ", b"From ", m) for m in messages]
    elif variant == "mboxrd":
        messages = [re.sub(rb"(?m)^>(>*From )", rb"\1", m) for m in messages]
    return messages


def message_bytes_equal(ours, theirs):
    """Our copy of a message against Python's read of the source: the same bytes, give or take
    the line ends and the blank line at the end an mbox puts between messages."""
    return message_bytes_key(ours) == message_bytes_key(theirs)


def single_output(files, suffix, problems):
    """The one output file of a format that writes one, or None with the problem noted."""
    written = [p for p in files if p.endswith(suffix)]
    if len(written) != 1:
        problems.append(f"{len(written)} {suffix} files")
        return None
    return written[0]


def judge_mail(fmt, source, out, files, reply, variant):
    """Problems an independent reader finds in the current run's output for a mailbox."""
    expected = source_messages(source, variant)
    n = len(expected)
    problems = []
    if reply is None or not reply.get("Success"):
        return [f"reply not a success: {reply and reply.get('Message')}"]
    if reply.get("TotalConverted") != n:
        problems.append(f"TotalConverted {reply.get('TotalConverted')}, Python reads {n} messages")
    if fmt in ("EML", "EMLX"):
        ours = [files[rel] for rel in sorted(r for r in files if r.lower().endswith("." + fmt.lower()))]
        if fmt == "EMLX":
            unwrapped = []
            for data in ours:
                head, _, rest = data.partition(b"\n")
                length = int(head.strip() or b"-1")
                unwrapped.append(rest[:length])
                if not rest[length:].lstrip().startswith(b"<?xml"):
                    problems.append("an EMLX file has no property list after its message")
            ours = unwrapped
        if len(ours) != n:
            problems.append(f"{len(ours)} {fmt} files for {n} messages")
        for index, (mine, theirs) in enumerate(zip(ours, expected)):
            if not message_bytes_equal(mine, theirs):
                problems.append(f"message {index + 1}: {fmt} bytes differ from the source ({first_difference(mine, theirs)})")
                break
    elif fmt == "MBOX":
        written = single_output(files, ".mbox", problems)
        if written is None:
            return problems
        ours = source_messages(os.path.join(out, written))
        if len(ours) != n:
            problems.append(f"Python reads {len(ours)} messages from our MBOX, {n} from the source")
        # our MBOX is mboxo: a From line of the message is quoted, a quoted one written as it is
        unquoted = lambda data: re.sub(rb"(?m)^>+From ", b"From ", data)
        for index, (mine, theirs) in enumerate(zip(ours, expected)):
            if not message_bytes_equal(unquoted(mine), unquoted(theirs)):
                problems.append(f"message {index + 1}: MBOX bytes differ from the source ({first_difference(mine, theirs)})")
                break
    elif fmt == "CSV":
        written = [p for p in files if p.endswith(".csv")]
        rows = list(csv.reader(io.StringIO(files[written[0]].decode("utf-8-sig")))) if len(written) == 1 else []
        if len(rows) - 1 != n:
            problems.append(f"CSV has {len(rows) - 1} rows for {n} messages")
        elif "Subject" in rows[0]:
            column = rows[0].index("Subject")
            for index, (row, theirs) in enumerate(zip(rows[1:], expected)):
                subject = subject_of(email.message_from_bytes(theirs, policy=email.policy.compat32)) or ""
                if " ".join(row[column].split()) != " ".join(subject.split()) and subject:
                    problems.append(f"row {index + 1}: CSV subject {row[column]!r}, Python reads {subject!r}")
                    break
    elif fmt == "MSG":
        ours = sorted(os.path.join(out, r) for r in files if r.lower().endswith(".msg"))
        if len(ours) != n:
            problems.append(f"{len(ours)} MSG files for {n} messages")
        for index, (path, theirs) in enumerate(zip(ours, expected)):
            try:
                streams = msg_streams(path)
            except Exception as error:
                problems.append(f"olefile cannot read {os.path.basename(path)}: {error}")
                break
            subject = subject_of(email.message_from_bytes(theirs, policy=email.policy.compat32))
            stored = streams.get("__substg1.0_0037001F")
            if subject and stored is not None and " ".join(stored.decode("utf-16-le").split()) != " ".join(subject.split()):
                problems.append(f"{os.path.basename(path)}: MSG subject {stored.decode('utf-16-le')!r}, Python reads {subject!r}")
                break
    elif fmt == "PST":
        written = single_output(files, ".pst", problems)
        if written is None:
            return problems
        read, err = pst_read(os.path.join(out, written))
        if read is None:
            return problems + [f"readpst fails: {err[:200]!r}"]
        count = len([r for r in read if r.endswith(".eml")])
        if count != n:
            problems.append(f"readpst finds {count} messages, Python reads {n}")
        # the subjects readpst reads, as a set of counts (readpst numbers the messages its own way)
        theirs = sorted(" ".join((subject_of(email.message_from_bytes(m, policy=email.policy.compat32)) or "").split()) for m in expected)
        ours = sorted(" ".join((subject_of(email.message_from_bytes(data, policy=email.policy.compat32)) or "").split())
                      for rel, data in read.items() if rel.endswith(".eml"))
        missing = [subject for subject in theirs if subject not in ours]
        if count == n and ours != theirs:
            problems.append(f"readpst reads other subjects than Python, e.g. Python's {missing[:2]!r}")
    elif fmt in ("PDF", "PNG", "HTML"):
        suffix = "." + fmt.lower()
        count = len([r for r in files if r.lower().endswith(suffix) and not os.path.basename(r).startswith("index")])
        if count != n:
            problems.append(f"{count} {fmt} files for {n} messages")
        if fmt == "PDF":
            for rel in sorted(r for r in files if r.lower().endswith(".pdf"))[:n]:
                if b"pdftotext failed" in files[rel]:
                    problems.append(f"pdftotext cannot read {rel}")
                    break
    return problems


def judge_listing(source, lists):
    """extract against Python: as many messages, in order, with the subjects Python reads."""
    variant = (lists.get("explore") or {}).get("Variant")
    expected = source_messages(source, variant)
    items = [item for key, value in lists.items() if key.startswith("extract") and isinstance(value, dict)
             for item in value.get("Messages", [])]
    problems = []
    if len(items) != len(expected):
        problems.append(f"extract lists {len(items)} messages, Python reads {len(expected)}")
    for index, (item, theirs) in enumerate(zip(items, expected)):
        subject = subject_of(email.message_from_bytes(theirs, policy=email.policy.compat32)) or ""
        if " ".join(item.get("Subject", "").split()) != " ".join(subject.split()):
            problems.append(f"message {index + 1}: extract reads the subject {item.get('Subject')!r}, Python {subject!r}")
            break
    return problems


def judge_range(source, files, variant, first, last):
    """The messages a date range kept against those whose Date Python puts on those days (the
    day as the message's own zone has it; a year of three digits counts from 1900, RFC 5322
    section 4.3, where Python reads the year as written)."""
    kept = {message_bytes_key(data) for rel, data in files.items() if rel.lower().endswith(".eml")}
    problems = []
    for index, raw in enumerate(source_messages(source, variant)):
        value = email.message_from_bytes(raw, policy=email.policy.compat32).get("Date")
        try:
            when = email.utils.parsedate_to_datetime(str(value)) if value is not None else None
        except (TypeError, ValueError):
            when = None
        if when is not None and 100 <= when.year < 1000:
            when = when.replace(year=when.year + 1900)
        inside = when is not None and first <= when.date() <= last
        if inside != (message_bytes_key(raw) in kept):
            problems.append(f"message {index + 1} (Date {value!r}) is {'left out of' if inside else 'kept in'} the range {first} to {last}")
    return problems[:3]


def message_bytes_key(data):
    return data.replace(b"\r\n", b"\n").rstrip(b"\n")


def calendar_components(data):
    import icalendar
    found = []
    for calendar in icalendar.Calendar.from_ical(data, multiple=True):
        for part in calendar.walk():
            if part.name in ("VEVENT", "VTODO", "VJOURNAL"):
                found.append((part.name, str(part.get("UID", "")), str(part.get("RECURRENCE-ID", "") and part.decoded("RECURRENCE-ID")),
                              str(part.get("SUMMARY", ""))))
    return found


def judge_calendar(fmt, source, out, files, reply, variant):
    with open(source, "rb") as f:
        try:
            expected = calendar_components(f.read())
        except Exception as error:
            return [] if reply is not None else [f"no reply (icalendar: {error})"]
    if reply is None:
        return ["no reply"]
    problems = []
    if reply.get("Success") and reply.get("TotalConverted", 0) != len(expected) and not reply.get("NothingInRange"):
        problems.append(f"TotalConverted {reply.get('TotalConverted')}, icalendar reads {len(expected)} items")
    if not reply.get("Success") and reply.get("TotalConverted") == reply.get("TotalItems") == len(expected) and expected:
        problems.append(f"every item was written, yet the reply is not a success: {reply.get('Errors')}")
    if fmt == "ICS" and reply.get("Success"):
        written = single_output(files, ".ics", problems)
        if written is None:
            return problems
        try:
            ours = calendar_components(files[written])
        except Exception as error:
            return problems + [f"icalendar cannot read our ICS: {error}"]
        if sorted(ours) != sorted(expected):
            problems.append(f"icalendar reads {sorted(set(ours) ^ set(expected))[:3]} in one but not the other")
    return problems


# ----- sweep

def listing_runs(engine, source, threads, cwd):
    """explore, then extract of every folder it lists: the replies two engines must share."""
    _, explored, _ = run_engine(engine, ["explore", source], threads, cwd)
    replies = {"explore": explored}
    folders = []
    stack = list((explored or {}).get("Folders", []))
    while stack:
        folder = stack.pop(0)
        folders.append(folder.get("Id"))
        stack.extend(folder.get("SubFolders", []))
    for folder in folders:
        _, extracted, _ = run_engine(engine, ["extract", source, str(folder)], threads, cwd)
        replies[f"extract {folder}"] = extracted
    return replies


def kill_and_resume(engine, work, threads):
    """Each format on a larger generated mailbox: a run killed (SIGKILL) a tenth and half way into
    the time a whole run takes, then resumed, ends with the files of a run that was never stopped."""
    source = os.path.join(work, "in", "kill.mbox")
    subprocess.run([sys.executable, os.path.join(ROOT, "tests/bench/engine/make_mbox.py"), source,
                    "--messages", "3000", "--bytes", str(60 << 20)], check=True, stdout=subprocess.DEVNULL)
    failures = 0
    env = dict(os.environ, VANTA_ENGINE_THREADS=str(threads), LC_ALL="C.UTF-8", TZ="UTC")
    for fmt in ["EML", "MBOX", "CSV", "HTML", "MSG", "PST"]:
        whole, stopped = os.path.join(work, "kill", fmt, "whole"), os.path.join(work, "kill", fmt, "stopped")
        started = time.monotonic()
        convert(engine, source, fmt, whole, threads)
        took = time.monotonic() - started
        # a fixed delay outlives the whole run once the engine is quick: a tenth and a half of it
        for delay in (round(took * 0.1, 3), round(took * 0.5, 3)):
            if os.path.exists(stopped):
                shutil.rmtree(stopped)
            os.makedirs(stopped)
            args = ["convert", source, fmt, stopped, "all", "--pause-file", stopped + ".pause", "--resume", "true"]
            child = subprocess.Popen([engine] + args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(delay)
            child.kill()
            # a run that ended between a look and the kill was not killed: its status says which
            if child.wait() != -signal.SIGKILL:
                # the run was whole before the kill: a second run would be a new one, numbered
                print(f"kill and resume {fmt} after {delay} s: done before the kill, not tried")
                continue
            _, reply, _ = run_engine(engine, args, threads, stopped)
            a, b = tree(whole), tree(stopped)
            empty = [name for name in os.listdir(stopped) if os.path.isdir(os.path.join(stopped, name))
                     and not os.listdir(os.path.join(stopped, name))]
            if fmt == "PST":
                a, b = pst_tree(whole, a), pst_tree(stopped, b)
            elif fmt == "MSG":
                a, b = msg_tree(whole, a), msg_tree(stopped, b)
            notes = tree_differences(a, b, "a whole run", "a resumed one")
            if empty:
                notes.append(f"the killed run left the empty folder {empty} and the resumed one wrote beside it")
            if not reply or not reply.get("Success") or reply.get("TotalConverted") != 3000:
                notes.append(f"the resumed run answers {reply and {k: reply.get(k) for k in ('Success', 'TotalConverted', 'Message')}}")
            verdict = "FAIL" if notes else "ok"
            failures += bool(notes)
            print(f"kill and resume {fmt} after {delay} s: {verdict}")
            for note in notes:
                print("  FAIL " + note)
        shutil.rmtree(os.path.join(work, "kill", fmt), ignore_errors=True)
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--current", required=True)
    parser.add_argument("--base")
    parser.add_argument("--work", default=None)
    parser.add_argument("--threads", type=int, default=max(2, min(8, os.cpu_count() or 2)))
    parser.add_argument("--quick", action="store_true", help="a few inputs and formats, for a quick test")
    parser.add_argument("--formats", default=None, help="comma-separated formats to run")
    parser.add_argument("--inputs", default=None, help="comma-separated input names to run")
    args = parser.parse_args()
    import tempfile
    global SWEEP_START
    SWEEP_START = int(time.time())
    work = args.work or tempfile.mkdtemp(prefix="realfiles-sweep-")
    os.makedirs(work, exist_ok=True)
    inputs = make_inputs(work, args.quick)
    if not inputs:
        print("no inputs: none of the packages with test data is installed")
        return 0
    chosen = set(args.formats.split(",")) if args.formats else None
    if args.inputs:
        inputs = [i for i in inputs if i[0] in args.inputs.split(",")]
    failures = 0
    base_differences = 0
    for name, source, kind in inputs:
        formats = MAIL_FORMATS if kind == "mail" else CALENDAR_FORMATS
        if args.quick:
            formats = ["EML", "MBOX", "CSV", "MSG", "PST"] if kind == "mail" else ["ICS", "CSV"]
        if chosen:
            formats = [f for f in formats if f in chosen]
        cwd = os.path.join(work, "cwd")
        os.makedirs(cwd, exist_ok=True)
        current_lists = listing_runs(args.current, source, args.threads, cwd)
        single_lists = listing_runs(args.current, source, 1, cwd)
        notes = []
        if current_lists != single_lists:
            notes.append("FAIL explore/extract differ between one worker and many")
            failures += 1
        if args.base:
            base_lists = listing_runs(args.base, source, 1, cwd)
            for key in current_lists:
                if key.startswith("extract") and base_lists.get(key) != current_lists[key]:
                    before, after = base_lists.get(key) or [], current_lists[key]
                    if isinstance(after, dict):
                        before, after = (before or {}).get("Messages", []), after.get("Messages", [])
                    fields = {}
                    for old, new in zip(before, after):
                        for field in set(old) | set(new):
                            if old.get(field) != new.get(field):
                                fields.setdefault(field, []).append((old.get("Id"), old.get(field), new.get(field)))
                    notes.append(f"BASE {key}: {len(before)} -> {len(after)} items")
                    if isinstance(current_lists[key], dict):
                        for field in sorted(set(base_lists.get(key) or {}) | set(current_lists[key])):
                            old_value, new_value = (base_lists.get(key) or {}).get(field), current_lists[key].get(field)
                            if field != "Messages" and old_value != new_value:
                                notes.append(f"BASE   reply {field}: {json.dumps(old_value)[:200]} -> {json.dumps(new_value)[:200]}")
                    for field, changes in sorted(fields.items()):
                        notes.append(f"BASE   {field} differs in {len(changes)} items, e.g. {changes[0][0]}: "
                                     f"{json.dumps(changes[0][1], ensure_ascii=False)[:160]} -> {json.dumps(changes[0][2], ensure_ascii=False)[:160]}")
                    base_differences += 1
                elif base_lists.get(key) != current_lists[key]:
                    notes.append(f"BASE {key} differs: {json.dumps(base_lists.get(key))[:300]} -> {json.dumps(current_lists[key])[:300]}")
                    base_differences += 1
        if kind == "mail":
            for problem in judge_listing(source, current_lists):
                notes.append("JUDGE " + problem)
                failures += 1
        print(f"{name} explore/extract: {'same' if not notes else ''}")
        for note in notes:
            print("  " + note)
        for fmt in formats:
            tag = re.sub(r"[^A-Za-z0-9.-]", "_", name)
            outs = {which: os.path.join(work, "out", tag, fmt, which) for which in ("current", "single", "base")}
            code, reply, err = convert(args.current, source, fmt, outs["current"], args.threads)
            code1, reply1, _ = convert(args.current, source, fmt, outs["single"], 1)
            files, files1 = tree(outs["current"]), tree(outs["single"])
            if fmt == "PST":
                files1, many = pst_tree(outs["single"], files1), pst_tree(outs["current"], files)
            elif fmt == "MSG":
                files1, many = msg_tree(outs["single"], files1), msg_tree(outs["current"], files)
            else:
                many = files
            notes = []
            verdict = "ok"
            if code != 0 or reply is None:
                notes.append(f"FAIL exit {code}, reply {reply}, stderr {err[-300:]!r}")
            if normal_reply(reply, outs["current"]) != normal_reply(reply1, outs["single"]):
                notes.append("FAIL the reply differs between one worker and many")
            for difference in tree_differences(files1, many, "one worker", "many"):
                notes.append("FAIL " + difference)
            judge = judge_mail if kind == "mail" else judge_calendar
            variant = (current_lists.get("explore") or {}).get("Variant")
            for problem in judge(fmt, source, outs["current"], files, reply, variant):
                notes.append("JUDGE " + problem)
            range_notes, in_range = check_ranges(args.current, source, kind, fmt, os.path.join(work, "out", tag, fmt), args.threads, variant)
            notes += range_notes
            if any(n.startswith(("FAIL", "JUDGE")) for n in notes):
                verdict = "FAIL"
                failures += 1
            if args.base:
                _, reply_base, _ = convert(args.base, source, fmt, outs["base"], 1)
                files_base = tree(outs["base"])
                if fmt == "PST":
                    files_base, files = pst_tree(outs["base"], files_base), pst_tree(outs["current"], files)
                if fmt == "MSG":
                    files_base, files = msg_tree(outs["base"], files_base), msg_tree(outs["current"], files)
                if fmt == "PNG":
                    files_base, files = png_tree(outs["base"], files_base), png_tree(outs["current"], files)
                before, after = normal_reply(reply_base, outs["base"]), normal_reply(reply, outs["current"])
                if before != after:
                    changed = sorted(k for k in set(before or {}) | set(after or {}) if (before or {}).get(k) != (after or {}).get(k))
                    for key in changed:
                        notes.append(f"BASE reply {key}: {json.dumps((before or {}).get(key))[:200]} -> {json.dumps((after or {}).get(key))[:200]}")
                for difference in tree_differences(files_base, files, "base", "current"):
                    notes.append("BASE " + difference)
                if any(n.startswith("BASE") for n in notes):
                    base_differences += 1
                    if verdict == "ok":
                        verdict = "differs from base"
            summary = (f"{(reply or {}).get('TotalConverted')}/{(reply or {}).get('TotalItems')} "
                       f"{'Success' if (reply or {}).get('Success') else 'not Success'}, {in_range} in a range")
            print(f"{name} {fmt}: {verdict} ({summary}, {len(files)} files)")
            for note in notes:
                print("  " + note)
            shutil.rmtree(os.path.join(work, "out", tag, fmt), ignore_errors=True)
    if not args.quick and not args.inputs:
        failures += kill_and_resume(args.current, work, args.threads)
    print(f"{failures} failures, {base_differences} differences from the base engine to explain")
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


def pst_tree(out, files):
    """A PST as readpst reads it (the file carries ids and times of its making)."""
    result = {rel: data for rel, data in files.items() if not rel.endswith(".pst")}
    for rel in [r for r in files if r.endswith(".pst")]:
        read, err = pst_read(os.path.join(out, rel))
        for name, data in (read or {"<readpst failed>": err}).items():
            result[rel + ":" + name] = masked_run_times(data)
    return result


SWEEP_START = None


def masked_filetimes(stream):
    """A property stream with each time of the run's own making (a message without a Date gets
    the time it is written) zeroed, so that two runs compare."""
    data = bytearray(stream)
    start = 32 if (len(data) - 32) % 16 == 0 else 8
    for at in range(start, len(data) - 15, 16):
        tag, = struct.unpack_from("<I", data, at)
        value, = struct.unpack_from("<Q", data, at + 8)
        if tag & 0xFFFF == 0x0040 and during_sweep(value / 10_000_000 - 11644473600):
            data[at + 8:at + 16] = bytes(8)
    return bytes(data)


def during_sweep(seconds):
    return SWEEP_START - 3600 <= seconds <= time.time() + 3600


def masked_run_times(data):
    """readpst's text with the times of the run's own making taken out: a message without a
    Date gets the time it was converted, an event without a DTSTAMP too."""
    def date(match):
        try:
            when = email.utils.parsedate_to_datetime(match.group(1).decode())
        except (TypeError, ValueError):
            return match.group(0)
        return b"Date: <run>" if when is not None and during_sweep(when.timestamp()) else match.group(0)

    def stamp(match):
        when = datetime.datetime.strptime(match.group(1).decode(), "%Y%m%dT%H%M%S").replace(tzinfo=datetime.timezone.utc)
        return b"DTSTAMP:<run>" if during_sweep(when.timestamp()) else match.group(0)

    data = re.sub(rb"(?m)^Date: (.+)$", date, data)
    return re.sub(rb"(?m)^DTSTAMP:(\d{8}T\d{6})Z$", stamp, data)


def msg_tree(out, files):
    result = {rel: data for rel, data in files.items() if not rel.endswith(".msg")}
    for rel in [r for r in files if r.endswith(".msg")]:
        try:
            for name, data in msg_streams(os.path.join(out, rel)).items():
                result[rel + ":" + name] = masked_filetimes(data) if name.endswith("__properties_version1.0") else data
        except Exception as error:
            result[rel] = f"<olefile: {error}>".encode()
    return result


def png_tree(out, files):
    """Pictures by the pixels they show, not by their bytes (compression and colour type may differ)."""
    result = dict(files)
    for rel in [r for r in files if r.endswith(".png")]:
        try:
            width, height, rgb = png_pixels.pixels(os.path.join(out, rel))
            result[rel] = b"%dx%d:" % (width, height) + rgb
        except Exception as error:
            result[rel] = f"<png: {error}>".encode()
    return result


if __name__ == "__main__":
    sys.exit(main())
