#!/usr/bin/python3
"""Compares our EML files of one PST with readpst's, both parsed by Python's email package.

Usage: pst_eml_compare.py OURS_MANIFEST READPST_DIR

OURS_MANIFEST is a JSON list of {"folder": "Inbox/Sub", "file": "/path/x.eml", "alt_dates":
[unix seconds...]} (dates of the item readpst may show instead of ours); READPST_DIR
holds readpst -e -b -8 output (one folder per PST folder below a top folder named after
the store). Our messages are matched to readpst's of the same folder in three passes over
all of them: the same subject and date, then the same subject, then the same date. A pass
runs over every message before the next begins, so that a message readpst left out (it
now and then writes one item of a folder less) cannot make another of ours take the
counterpart that belongs to a later one. Prints one JSON document: {"compared": N,
"unmatched": [...], "mismatches": [[file, field, ours, theirs], ...]}.
"""
import email
import email.policy
import email.utils
import json
import os
import sys


def parse(path):
    with open(path, "rb") as f:
        return email.message_from_binary_file(f, policy=email.policy.default)


def text(msg, name):
    v = msg.get(name)
    return "" if v is None else " ".join(str(v).split())


def addresses(msg, name):
    out = set()
    for _, addr in email.utils.getaddresses([str(v) for v in msg.get_all(name, [])]):
        if "@" in addr:
            out.add(addr.lower())
    return out


def timestamp(msg):
    try:
        d = email.utils.parsedate_to_datetime(str(msg.get("Date")))
        return int(d.timestamp())
    except Exception:
        return None


def attachments(msg):
    out = []
    for part in msg.walk():
        if part.is_multipart():
            continue
        name = part.get_filename()
        if name is None and part.get_content_disposition() != "attachment":
            continue
        if part.get_content_type() == "message/rfc822":
            payload = part.get_payload()
            data = payload[0].as_bytes() if isinstance(payload, list) and payload else b""
            out.append((name or "", None))
            continue
        data = part.get_payload(decode=True) or b""
        out.append((name or "", data))
    return out


def folder_of(root, path):
    rel = os.path.relpath(os.path.dirname(path), root)
    parts = rel.split(os.sep)
    return "/".join(parts[1:]) if len(parts) > 1 else ""


def main():
    manifest = json.load(open(sys.argv[1]))
    root = sys.argv[2]
    theirs = {}
    for dirpath, _, files in os.walk(root):
        for f in sorted(files, key=lambda n: (len(n), n)):
            if not f.endswith(".eml"):
                continue
            p = os.path.join(dirpath, f)
            m = parse(p)
            theirs.setdefault(folder_of(root, p), []).append(
                {"path": p, "msg": m, "subject": text(m, "Subject"), "date": timestamp(m), "used": False})
    result = {"compared": 0, "unmatched": [], "mismatches": []}
    entries = []
    for entry in manifest:
        ours = parse(entry["file"])
        entries.append({"entry": entry, "msg": ours, "subject": text(ours, "Subject"),
                        "date": timestamp(ours), "match": None})
    passes = (lambda o, t: t["subject"] == o["subject"] and t["date"] == o["date"],
              lambda o, t: t["subject"] == o["subject"],
              lambda o, t: t["date"] == o["date"] and o["date"] is not None)
    for test in passes:
        for o in entries:
            if o["match"] is not None:
                continue
            pool = [t for t in theirs.get(o["entry"]["folder"], []) if not t["used"]]
            o["match"] = next((t for t in pool if test(o, t)), None)
            if o["match"] is not None:
                o["match"]["used"] = True
    for o in entries:
        entry, ours, subject, date, match = o["entry"], o["msg"], o["subject"], o["date"], o["match"]
        if match is None:
            # Only a failure where readpst wrote messages of this folder that none of ours
            # matched; readpst writes no EML for some items (journal entries) and files.
            if any(not t["used"] for t in theirs.get(entry["folder"], [])):
                result["unmatched"].append(entry["file"])
            continue
        result["compared"] += 1
        other = match["msg"]

        def check(field, a, b):
            if a != b:
                result["mismatches"].append([entry["file"], field, repr(a), repr(b)])

        check("subject", subject, match["subject"])
        # readpst prefers the submit time, we the delivery time: either is the item's.
        if match["date"] is not None and match["date"] not in entry.get("alt_dates", []):
            check("date", date, match["date"])
        for header in ("From", "To", "Cc"):
            theirs_set = addresses(other, header)
            if theirs_set:
                check(header, addresses(ours, header), theirs_set)
        key = lambda a: (a[0], b"" if a[1] is None else a[1])
        ours_att, theirs_att = sorted(attachments(ours), key=key), sorted(attachments(other), key=key)
        check("attachment count", len(ours_att), len(theirs_att))
        if len(ours_att) == len(theirs_att):
            for (an, ad), (bn, bd) in zip(ours_att, theirs_att):
                check("attachment name", an, bn)
                if ad is not None and bd is not None:
                    check("attachment bytes of " + an, ad.hex()[:64] + "/" + str(len(ad)),
                          bd.hex()[:64] + "/" + str(len(bd)))
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
