#!/usr/bin/env python3
"""Writes a large mboxrd file of generated messages for the engine benchmark.

usage: make_mbox.py <output> [--messages N] [--bytes B]

The messages mix plain text, HTML alternatives and base64 attachments, quoted "From " lines,
headers encoded in several charsets (UTF-8, ISO-8859-1/15, windows-1252, KOI8-R, ISO-2022-JP)
and raw 8-bit ones, and average B/N bytes each (default: 100,000 messages in 1 GiB).
"""
import argparse
import base64
import random
import time


# Header text in the charsets real mailboxes carry, as RFC 2047 encoded words: (greeting,
# charset, encoding); None is plain ASCII.
GREETINGS = [
    ("", None, None),
    ("Grüße", "UTF-8", "Q"),
    ("Café crème", "ISO-8859-1", "Q"),
    ("Prix en €", "ISO-8859-15", "Q"),
    ("“Quoted” – notes", "windows-1252", "Q"),
    ("Привет", "KOI8-R", "B"),
    ("日本語の件名", "ISO-2022-JP", "B"),
    ("", None, None),
]


# Text bodies in 8-bit charsets, each with a line that needs it.
BODY_CHARSETS = [("Grüße", "utf-8"), ("Café crème", "iso-8859-1"), ("“Quoted”", "windows-1252"), ("Привет", "koi8-r")]


def encoded_word(text, charset, encoding):
    data = text.encode(charset)
    if encoding == "B":
        return f"=?{charset}?B?{base64.b64encode(data).decode()}?="
    quoted = "".join(chr(b) if (48 <= b < 123 and chr(b) not in "=?_") else "_" if b == 32 else f"={b:02X}" for b in data)
    return f"=?{charset}?Q?{quoted}?="


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("output")
    parser.add_argument("--messages", type=int, default=100_000)
    parser.add_argument("--bytes", type=int, default=1 << 30)
    args = parser.parse_args()
    rng = random.Random(20240101)
    target = args.bytes // args.messages
    words = ("plan rates budget meeting report draft review team office quarter numbers agenda notes "
             "project client invoice travel schedule update question answer thanks regards").split()
    blob = base64.encodebytes(bytes(rng.getrandbits(8) for _ in range(1 << 16)))
    start = 1_700_000_000
    with open(args.output, "wb", buffering=1 << 22) as out:
        for n in range(args.messages):
            when = start + n * 600
            stamp = time.strftime("%a %b %e %H:%M:%S %Y", time.gmtime(when))
            date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(when))
            subject = " ".join(rng.choice(words) for _ in range(5))
            greeting, charset, encoding = GREETINGS[n % len(GREETINGS)]
            sender = f"Sender {n % 500}"
            if charset is not None:
                subject = encoded_word(greeting + " " + subject, charset, encoding)
                sender = encoded_word(greeting + " " + sender, charset, "Q" if encoding == "B" else "B")
            elif n % 7 == 0:
                subject = "Grüße " + subject  # raw 8-bit, as old mailers write it
            head = (f"From sender{n % 500}@example.com {stamp}\n"
                    f"From: {sender} <sender{n % 500}@example.com>\n"
                    f"To: team{n % 20}@example.org\n"
                    f"Subject: {subject}\n"
                    f"Date: {date}\n"
                    f"Message-ID: <gen-{n}@example.com>\n"
                    "MIME-Version: 1.0\n").encode()
            lines = []
            size = len(head)
            while size < target * 0.55:
                line = " ".join(rng.choice(words) for _ in range(12))
                if rng.random() < 0.01:
                    line = ">From the archive: " + line
                lines.append(line)
                size += len(line) + 1
            body_greeting, body_charset = BODY_CHARSETS[n % len(BODY_CHARSETS)]
            text = "\n".join(lines).encode() + b"\n" + body_greeting.encode(body_charset) + b"\n"
            text_type = b"Content-Type: text/plain; charset=" + body_charset.encode() + b"\n"
            if n % 3 == 0:
                chunk = max(0, target - size - 400)
                offset = rng.randrange(0, len(blob) - chunk - 1) if chunk < len(blob) - 1 else 0
                attachment = blob[offset:offset + chunk]
                cut = attachment.rfind(b"\n") + 1
                body = (b"Content-Type: multipart/mixed; boundary=\"b" + str(n).encode() + b"\"\n\n"
                        b"--b" + str(n).encode() + b"\n" + text_type + b"\n" + text +
                        b"--b" + str(n).encode() + b"\nContent-Type: application/octet-stream\n"
                        b"Content-Disposition: attachment; filename=\"data-" + str(n).encode() + b".bin\"\n"
                        b"Content-Transfer-Encoding: base64\n\n" + attachment[:cut] +
                        b"--b" + str(n).encode() + b"--\n")
            elif n % 3 == 1:
                html = b"<html><body><p>" + text.replace(b"\n", b"</p>\n<p>") + b"</p></body></html>\n"
                body = (b"Content-Type: multipart/alternative; boundary=\"a" + str(n).encode() + b"\"\n\n"
                        b"--a" + str(n).encode() + b"\n" + text_type + b"\n" + text +
                        b"--a" + str(n).encode() + b"\nContent-Type: text/html; charset=utf-8\n\n" + html +
                        b"--a" + str(n).encode() + b"--\n")
            else:
                body = text_type + b"\n" + text * 2
            out.write(head + body + b"\n")


if __name__ == "__main__":
    main()
