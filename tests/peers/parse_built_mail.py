#!/usr/bin/python3
"""Reads one message file with Python's email parser and prints its structure as JSON:
the top-level headers in order (name and unfolded value), and the tree of parts with
content type, charset, disposition, file name and decoded content."""
import email
import email.policy
import json
import sys


def part_tree(part):
    node = {
        "content_type": part.get_content_type(),
        "charset": part.get_content_charset(),
        "disposition": part.get_content_disposition(),
        "filename": part.get_filename(),
    }
    if part.is_multipart():
        node["parts"] = [part_tree(p) for p in part.iter_parts()]
    else:
        payload = part.get_payload(decode=True) or b""
        node["content"] = payload.decode("utf-8", "replace") if part.get_content_maintype() == "text" \
            else payload.hex()
    return node


def main():
    with open(sys.argv[1], "rb") as f:
        raw = f.read()
    message = email.message_from_bytes(raw, policy=email.policy.default)
    print(json.dumps({
        "headers": [[k, str(v)] for k, v in message.items()],
        "raw_header_names": [k for k, _ in message.raw_items()],
        "defects": [type(d).__name__ for d in message.defects],
        "body": part_tree(message),
    }))


if __name__ == "__main__":
    main()
