#!/usr/bin/python3
"""Dumps what python3-pypff reads from a PST as one JSON document on standard output.

Usage: pst_oracle.py FILE.pst

{"folders": [{"nid", "parent", "name", "messages": [MESSAGE...], "children": [...]}]}
where MESSAGE is {"nid", "subject", "entries": [[entry_type, value_type, hex, text]],
"plain", "html", "rtf"} (bodies as hex, null when absent; text is pypff's string reading
of string entries, null for other types or when pypff cannot decode the value).
"""
import json
import sys

import pypff


def hexof(data):
    return None if data is None else data.hex()


def entries(item):
    out = []
    for r in range(item.number_of_record_sets):
        rs = item.get_record_set(r)
        for i in range(rs.number_of_entries):
            e = rs.get_entry(i)
            text = None
            if e.value_type in (0x1E, 0x1F):
                try:
                    text = e.data_as_string
                except Exception:
                    text = None
            stamp = None
            if e.value_type == 0x40:
                try:
                    stamp = e.data_as_integer
                except Exception:
                    stamp = None
            out.append([e.entry_type, e.value_type, hexof(e.data), text, stamp])
    return out


def body(fn):
    try:
        return hexof(fn())
    except Exception:
        return None


def message(m):
    try:
        subject = m.subject
    except Exception:
        subject = None
    return {
        "nid": m.identifier,
        "subject": subject,
        "entries": entries(m),
        "plain": body(m.get_plain_text_body),
        "html": body(m.get_html_body),
        "rtf": body(m.get_rtf_body),
    }


def folder(f, parent):
    out = {"nid": f.identifier, "parent": parent, "name": f.name, "messages": [],
           "children": []}
    for i in range(f.number_of_sub_messages):
        out["messages"].append(message(f.get_sub_message(i)))
    for i in range(f.number_of_sub_folders):
        out["children"].append(folder(f.get_sub_folder(i), f.identifier))
    return out


def main():
    f = pypff.file()
    f.open(sys.argv[1])
    root = f.get_root_folder()
    json.dump({"root": folder(root, 0)}, sys.stdout)
    f.close()


if __name__ == "__main__":
    main()
