#!/usr/bin/python3
"""Reads the vCard and iCalendar files readpst -e wrote for a PST.

Usage: pst_card_oracle.py READPST_DIR
Prints {"cards": [{"folder", "fn", "emails", "tels"}], "events": [{"folder", "summary",
"start", "end", "rrule"}]}: folder below the store's top folder, times as Unix seconds
(null when not UTC date-times), texts unescaped.
"""
import calendar
import json
import os
import sys
import time


def unfolded(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        raw = f.read().replace("\r\n", "\n")
    lines = []
    for line in raw.split("\n"):
        if line.startswith((" ", "\t")) and lines:
            lines[-1] += line[1:]
        elif line:
            lines.append(line)
    return lines


def unescape(v):
    return v.replace("\\n", "\n").replace("\\,", ",").replace("\\;", ";").replace("\\\\", "\\")


def split(line):
    head, _, value = line.partition(":")
    return head.split(";")[0].upper(), unescape(value)


def utc_seconds(v):
    if not v.endswith("Z"):
        return None
    try:
        return calendar.timegm(time.strptime(v, "%Y%m%dT%H%M%SZ"))
    except ValueError:
        return None


def main():
    root = sys.argv[1]
    out = {"cards": [], "events": []}
    for dirpath, _, files in os.walk(root):
        rel = os.path.relpath(dirpath, root).split(os.sep)
        folder = "/".join(rel[1:]) if len(rel) > 1 else ""
        for f in sorted(files):
            p = os.path.join(dirpath, f)
            if f.endswith(".vcf"):
                card = {"folder": folder, "fn": "", "emails": [], "tels": []}
                for line in unfolded(p):
                    name, value = split(line)
                    if name == "FN":
                        card["fn"] = value
                    elif name == "EMAIL":
                        card["emails"].append(value)
                    elif name == "TEL":
                        card["tels"].append(value)
                out["cards"].append(card)
            elif f.endswith(".ics"):
                event = None
                for line in unfolded(p):
                    name, value = split(line)
                    if name == "BEGIN" and value == "VEVENT":
                        event = {"folder": folder, "summary": "", "start": None, "end": None, "rrule": None}
                    elif event is None:
                        continue
                    elif name == "SUMMARY":
                        event["summary"] = value
                    elif name == "DTSTART":
                        event["start"] = utc_seconds(value)
                    elif name == "DTEND":
                        event["end"] = utc_seconds(value)
                    elif name == "RRULE":
                        event["rrule"] = value
                    elif name == "END" and value == "VEVENT":
                        out["events"].append(event)
                        event = None
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
