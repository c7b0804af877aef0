#!/usr/bin/python3
"""A TLS relay between the program and a real JMAP server that counts the e-mails of each
Email/import call and can drop the link at one.

    jmap_counting_relay.py STATE_DIR UPSTREAM_PORT CERT KEY CA

Listens on 127.0.0.1 (TLS with CERT/KEY, HTTP/1.1) and prints its port as the first line.
Each connection is relayed to 127.0.0.1:UPSTREAM_PORT over TLS checked against CA. The
client's requests are read one by one (header block and Content-Length body); for each
whose body calls Email/import, one line with the number of e-mails it carries (its
"blobId" members) is appended to STATE_DIR/imports before the request goes on. When
STATE_DIR/mode holds "drop-imports", such a request is not forwarded: the link to the
client is dropped there, and the line reads "dropped <n>". Without a mode file everything
is relayed. With "spoil <k>" the k-th e-mail of all Email/import calls (counted from 1)
goes on with a blob id the server does not know, so that the server refuses that one
e-mail of its call. The server's answers are relayed as they come. Ends on SIGTERM.
"""
import json
import os
import select
import signal
import socket
import ssl
import sys
import threading

STATE, UPSTREAM, CERT, KEY, CA = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
LOG_LOCK = threading.Lock()
IMPORTED = [0]  # e-mails of Email/import calls seen so far


def mode():
    try:
        with open(os.path.join(STATE, "mode")) as f:
            return f.read().strip()
    except FileNotFoundError:
        return ""


def note(line):
    with LOG_LOCK:
        with open(os.path.join(STATE, "imports"), "a") as f:
            f.write(line + "\n")


def content_length(head):
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value.strip())
    return 0


def spoil(body, k):
    """The body with the blob id of the k-th e-mail (across calls) replaced."""
    request = json.loads(body)
    for call in request.get("methodCalls", []):
        if call[0] != "Email/import":
            continue
        emails = call[1].get("emails", {})
        for i in range(len(emails)):
            with LOG_LOCK:
                index = IMPORTED[0] + i + 1
            if index == k and "imp%d" % i in emails:
                emails["imp%d" % i]["blobId"] = "Gunknownblob0000000000000000000000000000"
    return json.dumps(request).encode()


def with_length(head, n):
    lines = head.split(b"\r\n")
    out = []
    for line in lines:
        if line.split(b":")[0].strip().lower() == b"content-length":
            line = b"Content-Length: %d" % n
        out.append(line)
    return b"\r\n".join(out)


class Requests:
    """The client's bytes cut into requests: what goes on to the server, and whether the
    link is to be dropped."""

    def __init__(self):
        self.buf = b""
        self.head = None
        self.left = 0        # body bytes still to come
        self.whole = False   # an API call: its body is judged once it is complete

    def feed(self, data):
        self.buf += data
        out = []
        while True:
            if self.head is None:
                if b"\r\n\r\n" not in self.buf:
                    return out, False
                end = self.buf.index(b"\r\n\r\n") + 4
                head, self.buf = self.buf[:end], self.buf[end:]
                self.left = content_length(head)
                self.whole = head.startswith(b"POST ") and b"message/rfc822" not in head.lower()
                if self.whole:
                    self.head = head
                else:
                    out.append(head)
                    self.head = b""
            if not self.whole:
                # Passed on in pieces: a large upload is not held whole.
                piece, self.buf = self.buf[: self.left], self.buf[self.left:]
                self.left -= len(piece)
                if piece:
                    out.append(piece)
                if self.left > 0:
                    return out, False
                self.head = None
                continue
            if len(self.buf) < self.left:
                return out, False
            body, self.buf = self.buf[: self.left], self.buf[self.left:]
            head, self.head = self.head, None
            if b'"Email/import"' in body:
                count = body.count(b'"blobId"')
                m = mode()
                if m == "drop-imports":
                    note("dropped %d" % count)
                    return out, True
                if m.startswith("spoil "):
                    body = spoil(body, int(m.split()[1]))
                    head = with_length(head, len(body))
                with LOG_LOCK:
                    IMPORTED[0] += count
                note("%d" % count)
            out.append(head + body)


def serve(client):
    # One thread per link moves the bytes both ways: an SSL socket is never read and
    # written by two threads at once.
    upstream = None
    try:
        ctx = ssl.create_default_context(cafile=CA)
        raw = socket.create_connection(("127.0.0.1", UPSTREAM))
        upstream = ctx.wrap_socket(raw, server_hostname="localhost")
        requests = Requests()
        done = False
        while not done:
            ready = [s for s in (client, upstream) if s.pending() > 0]
            if not ready:
                ready, _, _ = select.select([client, upstream], [], [])
            for s in ready:
                data = s.recv(65536)
                if not data:
                    done = True
                    break
                if s is upstream:
                    client.sendall(data)
                    continue
                pieces, drop = requests.feed(data)
                for piece in pieces:
                    upstream.sendall(piece)
                if drop:
                    done = True
                    break
    except (OSError, ValueError):
        pass
    for s in (client, upstream):
        if s is None:
            continue
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()


def main():
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(CERT, KEY)
    ctx.set_alpn_protocols(["http/1.1"])
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        try:
            tls = ctx.wrap_socket(conn, server_side=True)
        except (OSError, ssl.SSLError):
            conn.close()
            continue
        threading.Thread(target=serve, args=(tls,), daemon=True).start()


if __name__ == "__main__":
    main()
