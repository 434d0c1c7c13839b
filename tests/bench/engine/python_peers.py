#!/usr/bin/env python3
"""The engine benchmark's peers: what Python's standard library does with the same mailbox.

usage: python_peers.py parse <mbox>           mailbox + email: every message parsed, its subject,
                                               addresses and date read, every text part decoded
       python_peers.py eml <mbox> <folder>     mailbox: every message written to its own .eml file
"""
import email
import email.policy
import mailbox
import os
import sys


def parse(path):
    box = mailbox.mbox(path, factory=None, create=False)
    count = 0
    for key in box.iterkeys():
        message = email.message_from_bytes(box.get_bytes(key), policy=email.policy.default)
        for name in ("subject", "from", "to", "cc", "date", "message-id"):
            message.get(name)
        for part in message.walk():
            if part.get_content_maintype() == "text":
                part.get_content()
            elif not part.is_multipart():
                part.get_payload(decode=True)
        count += 1
    print(count)


def eml(path, folder):
    os.makedirs(folder, exist_ok=True)
    box = mailbox.mbox(path, create=False)
    count = 0
    for count, message in enumerate(box, 1):
        with open(os.path.join(folder, f"{count:06d}.eml"), "wb") as out:
            out.write(message.as_bytes())
    print(count)


if __name__ == "__main__":
    if sys.argv[1] == "parse":
        parse(sys.argv[2])
    else:
        eml(sys.argv[2], sys.argv[3])
