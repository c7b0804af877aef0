#!/usr/bin/python3
"""The pypff (libpff) counterpart of our reader's walk in pst_reader_bench: every folder,
every item, every property value (strings decoded) and the plain and HTML bodies.

Usage: pst_pypff_walk.py FILE.pst   -- prints the number of items walked.
"""
import sys

import pypff


def walk_item(m):
    n = 0
    for r in range(m.number_of_record_sets):
        rs = m.get_record_set(r)
        for i in range(rs.number_of_entries):
            e = rs.get_entry(i)
            data = e.data
            n += len(data) if data else 0
            if e.value_type in (0x1E, 0x1F):
                try:
                    s = e.data_as_string
                    n += len(s) if s else 0
                except Exception:
                    pass
    for get in (m.get_plain_text_body, m.get_html_body):
        try:
            b = get()
            n += len(b) if b else 0
        except Exception:
            pass
    return n


def walk(folder):
    items = 0
    for i in range(folder.number_of_sub_messages):
        walk_item(folder.get_sub_message(i))
        items += 1
    for i in range(folder.number_of_sub_folders):
        items += walk(folder.get_sub_folder(i))
    return items


def main():
    f = pypff.file()
    f.open(sys.argv[1])
    print(walk(f.get_root_folder()))
    f.close()


if __name__ == "__main__":
    main()
