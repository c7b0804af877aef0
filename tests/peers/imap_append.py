#!/usr/bin/python3
"""APPENDs message files to INBOX of an IMAP server over STARTTLS.

Usage: imap_append.py PORT CA_FILE USER PASSWORD FILE...
Prints one line per file: "OK <file>" or "NO <file> <server text>".
"""
import imaplib
import ssl
import sys


def main():
    port, ca, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    imap = imaplib.IMAP4("127.0.0.1", port)
    imap.starttls(ssl.create_default_context(cafile=ca))
    imap.login(user, password)
    for path in sys.argv[5:]:
        with open(path, "rb") as f:
            data = f.read()
        try:
            typ, detail = imap.append("INBOX", None, None, data)
        except imaplib.IMAP4.error as e:
            typ, detail = "NO", [str(e).encode()]
        text = b" ".join(d for d in detail if isinstance(d, bytes)).decode("utf-8", "replace")
        print(("OK " + path) if typ == "OK" else ("NO " + path + " " + text))
    imap.logout()


if __name__ == "__main__":
    main()
