#!/usr/bin/env python3
"""Writes a large mboxrd file of generated messages for the engine benchmark.

usage: make_mbox.py <output> [--messages N] [--bytes B]

The messages mix plain text, HTML alternatives and base64 attachments, quoted "From " lines and
8-bit headers, and average B/N bytes each (default: 100,000 messages in 1 GiB).
"""
import argparse
import base64
import random
import time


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
            if n % 7 == 0:
                subject = "Grüße " + subject
            head = (f"From sender{n % 500}@example.com {stamp}\n"
                    f"From: Sender {n % 500} <sender{n % 500}@example.com>\n"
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
            text = "\n".join(lines).encode() + b"\n"
            if n % 3 == 0:
                chunk = max(0, target - size - 400)
                offset = rng.randrange(0, len(blob) - chunk - 1) if chunk < len(blob) - 1 else 0
                attachment = blob[offset:offset + chunk]
                cut = attachment.rfind(b"\n") + 1
                body = (b"Content-Type: multipart/mixed; boundary=\"b" + str(n).encode() + b"\"\n\n"
                        b"--b" + str(n).encode() + b"\nContent-Type: text/plain; charset=utf-8\n\n" + text +
                        b"--b" + str(n).encode() + b"\nContent-Type: application/octet-stream\n"
                        b"Content-Disposition: attachment; filename=\"data-" + str(n).encode() + b".bin\"\n"
                        b"Content-Transfer-Encoding: base64\n\n" + attachment[:cut] +
                        b"--b" + str(n).encode() + b"--\n")
            elif n % 3 == 1:
                html = b"<html><body><p>" + text.replace(b"\n", b"</p>\n<p>") + b"</p></body></html>\n"
                body = (b"Content-Type: multipart/alternative; boundary=\"a" + str(n).encode() + b"\"\n\n"
                        b"--a" + str(n).encode() + b"\nContent-Type: text/plain; charset=utf-8\n\n" + text +
                        b"--a" + str(n).encode() + b"\nContent-Type: text/html; charset=utf-8\n\n" + html +
                        b"--a" + str(n).encode() + b"--\n")
            else:
                body = b"Content-Type: text/plain; charset=utf-8\n\n" + text * 2
            out.write(head + body + b"\n")


if __name__ == "__main__":
    main()
