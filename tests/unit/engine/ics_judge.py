#!/usr/bin/env python3
"""Lists a calendar's events, to-dos and journals as Python's icalendar reads them, one JSON object
per component: {"type", "uid", "summary", "start"}. "start" is an ISO date for an all-day value,
UTC "YYYY-MM-DDTHH:MM:SSZ" for a time with a known zone, the local time without a zone otherwise.
With --calendar, the first calendar's own properties instead, as [name, value] pairs in file order.

usage: ics_judge.py [--calendar] FILE
"""
import datetime
import json
import sys

import icalendar

KINDS = {"VEVENT": "Event", "VTODO": "Todo", "VJOURNAL": "Journal"}


def start_of(component):
    prop = component.get("DTSTART") or component.get("DUE")
    if isinstance(prop, list):
        prop = prop[0]
    if prop is None:
        return None
    value = prop.dt
    if isinstance(value, datetime.datetime):
        if value.tzinfo is None:
            return value.strftime("%Y-%m-%dT%H:%M:%S")
        return value.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    return value.isoformat()


def calendar_properties(data):
    first = icalendar.Calendar.from_ical(data, multiple=True)[0]
    pairs = []
    for name, value in first.property_items(recursive=False, sorted=False):
        if name in ("BEGIN", "END"):
            continue
        pairs.append([name, value.to_ical().decode("utf-8", "replace")])
    return pairs


def main():
    with open(sys.argv[-1], "rb") as f:
        data = f.read()
    if sys.argv[1] == "--calendar":
        json.dump(calendar_properties(data), sys.stdout)
        return
    items = []
    for calendar in icalendar.Calendar.from_ical(data, multiple=True):
        for component in calendar.walk():
            if component.name not in KINDS:
                continue
            items.append({
                "type": KINDS[component.name],
                "uid": str(component.get("UID", "")),
                "summary": str(component.get("SUMMARY", "")),
                "start": start_of(component),
            })
    json.dump(items, sys.stdout)


if __name__ == "__main__":
    main()
