#!/usr/bin/env python3
"""Prints what an IMAP account holds, as JSON: {folder: [{message_id, internaldate, subject, size, body}]}.

An independent client (Python's imaplib) checks what the engine uploaded.
usage: imap_dump.py host port user password
"""
import base64
import datetime
import email
import imaplib
import json
import re
import sys


def decode_mutf7(name):
    out, i = "", 0
    while i < len(name):
        if name[i] == "&":
            end = name.index("-", i)
            if end == i + 1:
                out += "&"
            else:
                chunk = name[i + 1:end].replace(",", "/")
                chunk += "=" * (-len(chunk) % 4)
                out += base64.b64decode(chunk).decode("utf-16-be")
            i = end + 1
        else:
            out += name[i]
            i += 1
    return out


host, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
imap = imaplib.IMAP4(host, port)
imap.login(user, password)
result = {}
_, folders = imap.list()
for line in folders:
    text = line.decode()
    m = re.match(r'\((.*?)\) (?:"(.*?)"|NIL) (.*)$', text)
    raw = m.group(3).strip()
    if raw.startswith('"'):
        raw = raw[1:-1].replace('\\"', '"').replace("\\\\", "\\")
    messages = []
    _, count = imap.select('"%s"' % raw, readonly=True)
    data = imap.fetch("1:*", "(INTERNALDATE BODY.PEEK[])")[1] if int(count[0]) > 0 else []
    for part in data:
        if not isinstance(part, tuple):
            continue
        meta = part[0].decode()
        stamp = re.search(r'INTERNALDATE "([^"]+)"', meta).group(1).strip()
        # Servers answer in their own zone; compare in UTC.
        when = datetime.datetime.strptime(stamp, "%d-%b-%Y %H:%M:%S %z").astimezone(datetime.timezone.utc)
        date = when.strftime("%d-%b-%Y %H:%M:%S +0000")
        msg = email.message_from_bytes(part[1])
        messages.append({"message_id": (msg.get("Message-ID") or "").strip(), "internaldate": date,
                         "subject": msg.get("Subject") or "", "size": len(part[1]),
                         "body": part[1].decode("utf-8", "replace")})
    result[decode_mutf7(raw)] = messages
imap.logout()
print(json.dumps(result))
