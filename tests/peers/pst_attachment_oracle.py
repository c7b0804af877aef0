#!/usr/bin/python3
"""Lists the attachment data of every message of a PST as python3-pypff reads it.

Usage: pst_attachment_oracle.py FILE.pst
Prints {"<message nid>": [[size, sha256 hex or null], ...]} (null when the data cannot be
read, as for attached messages).
"""
import hashlib
import json
import sys

import pypff


def walk(folder, out):
    for i in range(folder.number_of_sub_messages):
        try:
            m = folder.get_sub_message(i)
            entries = []
            for k in range(m.number_of_attachments):
                a = m.get_attachment(k)
                try:
                    size = a.get_size()
                    data = a.read_buffer(size) if size else b""
                    entries.append([size, hashlib.sha256(data).hexdigest()])
                except Exception:
                    entries.append([None, None])
            out[str(m.identifier)] = entries
        except Exception:
            continue
    for i in range(folder.number_of_sub_folders):
        walk(folder.get_sub_folder(i), out)


def main():
    f = pypff.file()
    f.open(sys.argv[1])
    out = {}
    walk(f.get_root_folder(), out)
    json.dump(out, sys.stdout)
    f.close()


if __name__ == "__main__":
    main()
