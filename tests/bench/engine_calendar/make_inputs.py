#!/usr/bin/env python3
"""Inputs for the calendar and HTML-to-text benchmark, each beside a plain file of the same size.

usage: make_inputs.py FOLDER SCALE
  SCALE multiplies every size (1 = the sizes the figures in results.md use), so a run at 1 and
  at 2 shows how the time grows with the input.
"""
import sys
from pathlib import Path

MIB = 1 << 20


def message(html: str) -> str:
    return ("From bench@example.com Mon Jan  1 00:00:00 2024\n"
            "From: bench@example.com\nSubject: html\nDate: Mon, 01 Jan 2024 00:00:00 +0000\n"
            "MIME-Version: 1.0\nContent-Type: text/html; charset=utf-8\n\n" +
            "\n".join(html[i:i + 76] for i in range(0, len(html), 76)) + "\n")


def calendar(body: str) -> str:
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n" + body + "END:VCALENDAR\r\n"


ZONE = ("BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
        "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\nDTSTART:19700329T020000\r\n"
        "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
        "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\nDTSTART:19701025T030000\r\n"
        "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n")


def event(n: int, extra: str = "", start: str = "DTSTART;TZID=Europe/Berlin:20240108T093000") -> str:
    return (f"BEGIN:VEVENT\r\nUID:bench-{n}@example.com\r\nDTSTAMP:20240101T000000Z\r\n{start}\r\n"
            f"SUMMARY:Event {n}\r\n{extra}END:VEVENT\r\n")


def folded(line: str) -> str:
    return "\r\n ".join(line[i:i + 74] for i in range(0, len(line), 74)) + "\r\n"


def main() -> None:
    out = Path(sys.argv[1])
    scale = int(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    size = MIB * scale
    (out / "html_amp.mbox").write_text(message("&" * size))
    (out / "html_style.mbox").write_text(message(("<style></style>" * (size // 15 + 1))[:size]))
    (out / "html_plain.mbox").write_text(message("a" * size))

    events = 2000 * scale
    (out / "zones.ics").write_text(calendar("".join(ZONE + event(n) for n in range(events))))
    # The same bytes with the zone written once and each event padded by a description instead.
    pad = "DESCRIPTION:" + "x" * (len(ZONE) - len("DESCRIPTION:") - 2) + "\r\n"
    (out / "zones_plain.ics").write_text(calendar(ZONE + "".join(event(n, pad) for n in range(events))))

    text = "word " * (size // 5)
    (out / "long_line.ics").write_text(calendar(ZONE + event(0, "DESCRIPTION:" + text + "\r\n")))
    (out / "long_plain.ics").write_text(calendar(ZONE + event(0, folded("DESCRIPTION:" + text))))

    rules = 200 * scale
    never = "RRULE:FREQ=DAILY;BYMONTH=2;BYMONTHDAY=30\r\n"
    (out / "rule_never.ics").write_text(calendar(ZONE + "".join(event(n, never) for n in range(rules))))
    hourly = "RRULE:FREQ=HOURLY\r\n"
    (out / "rule_hourly.ics").write_text(calendar(ZONE + "".join(event(n, hourly) for n in range(rules))))
    (out / "rule_plain.ics").write_text(calendar(ZONE + "".join(event(n, "X-PAD:" + "x" * (len(never) - 8) + "\r\n") for n in range(rules))))


if __name__ == "__main__":
    main()
