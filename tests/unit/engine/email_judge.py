#!/usr/bin/env python3
"""Reads messages with Python's email package, as an independent judge of the engine's reading.

usage: email_judge.py <message file>...   prints one JSON object per file:
  subject       the Subject: encoded words decoded by email.header, raw 8-bit text decoded by
                Python's own codecs as UTF-8, else in the charset the message declares (its
                Content-Type, else its first text part), then windows-1252
  content_type  of the first part that is not a multipart
  body          that part's decoded text (null when it is not text)
  date          the Date as ISO 8601 (null when email.utils cannot read it)
usage: email_judge.py --mbox <file>   prints the bytes of each message (base64), as mailbox reads them
usage: email_judge.py --mbox-subjects <file>   prints the subject (as above) of each message
usage: email_judge.py --file-names <message file>   prints the file name of each part that has
  one, as email.policy.default reads it (encoded words decoded, RFC 2231 joined)
usage: email_judge.py --packaged <file>   joins the mail that Debian's packages ship as test data
  (python3-flufl.bounce, libpython3.11-testsuite) into one mbox and prints how many messages it
  holds (0 when neither package is installed)
"""
import base64
import glob
import importlib
import os
import email
import email.header
import email.policy
import email.utils
import json
import mailbox
import re
import sys


def first_leaf(message):
    for part in message.walk():
        if not part.is_multipart():
            return part
    return message


def declared_charset(message):
    if message.get_param("charset") is not None:
        return message.get_content_charset()
    for part in message.walk():
        if not part.is_multipart() and part.get_content_maintype() == "text" and part.get_param("charset"):
            return part.get_content_charset()
    return None


def decode_raw(raw, charset):
    for name in [c for c in ("utf-8", charset, "cp1252") if c]:
        try:
            return raw.decode(name)
        except (LookupError, UnicodeDecodeError):
            continue
    return raw.decode("latin-1")


def subject_of(message):
    values = [value for name, value in message.raw_items() if name.lower() == "subject"]
    if not values:
        return None
    value = re.sub(r"\r?\n(?=[ \t])", "", values[0])
    raw = value.encode("ascii", "surrogateescape")
    if any(b >= 0x80 for b in raw):
        return decode_raw(raw, declared_charset(message))
    words = email.header.decode_header(value)
    return "".join(text.decode(cs or "ascii", "replace") if isinstance(text, bytes) else text for text, cs in words)


def date_of(message):
    value = message.get("date")
    if value is None:
        return None
    try:
        when = email.utils.parsedate_to_datetime(str(value))
    except (TypeError, ValueError):
        return None
    return when.isoformat() if when is not None else None


def judge(path):
    with open(path, "rb") as f:
        message = email.message_from_binary_file(f, policy=email.policy.compat32)
    leaf = first_leaf(message)
    body = None
    if leaf.get_content_maintype() == "text":
        body = leaf.get_payload(decode=True).decode(leaf.get_content_charset() or "utf-8", "replace")
    return {"subject": subject_of(message), "content_type": leaf.get_content_type(), "body": body, "date": date_of(message)}


def mbox_entry(data):
    """A message file as an mbox holds it: behind an envelope line, ending with a line end."""
    if not data.endswith(b"\n"):
        data += b"\n"
    if not data.startswith(b"From "):
        data = b"From judge@example.com Mon Jan  1 00:00:00 2001\n" + data
    return data


def packaged(out):
    messages = []
    for module in ("flufl.bounce.tests", "test.test_email"):
        try:
            folder = os.path.join(os.path.dirname(importlib.import_module(module).__file__), "data")
        except ImportError:
            continue
        for name in sorted(glob.glob(os.path.join(folder, "*.txt"))):
            with open(name, "rb") as f:
                messages.append(mbox_entry(f.read()))
    with open(out, "wb") as f:
        f.write(b"\n".join(messages))
    return len(mailbox.mbox(out, create=False).keys()) if messages else 0


def main():
    if sys.argv[1] == "--mbox":
        box = mailbox.mbox(sys.argv[2], create=False)
        for key in box.keys():
            print(json.dumps(base64.b64encode(box.get_bytes(key)).decode()))
        return
    if sys.argv[1] == "--mbox-subjects":
        box = mailbox.mbox(sys.argv[2], create=False)
        for key in box.keys():
            print(json.dumps(subject_of(email.message_from_bytes(box.get_bytes(key), policy=email.policy.compat32))))
        return
    if sys.argv[1] == "--file-names":
        with open(sys.argv[2], "rb") as f:
            message = email.message_from_binary_file(f, policy=email.policy.default)
        print(json.dumps([part.get_filename() for part in message.walk() if part.get_filename() is not None], ensure_ascii=False))
        return
    if sys.argv[1] == "--packaged":
        print(packaged(sys.argv[2]))
        return
    for path in sys.argv[1:]:
        print(json.dumps(judge(path)))


if __name__ == "__main__":
    main()
