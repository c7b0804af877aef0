#!/usr/bin/env python3
"""A scripted JMAP EventSource server for the push listener's tests: plain HTTP on
127.0.0.1, one behaviour per path.

    push_server.py STATE_DIR

Prints "READY <port>" and serves until SIGTERM. Paths:
  /flood?n=N    200 text/event-stream: N "state" events, each with another Email state,
                written at once; then the connection is closed.
  /endless      200 text/event-stream: "event: state", then data lines of 64 KiB without
                an empty line, for as long as the client reads.
  /nocontent    204 without a body (what Cyrus answers on its EventSource).
Every connection appends {"path", "event": "closed", "bytes"} to STATE_DIR/log.jsonl once
its answer ended (written whole, or the client went away); "bytes" counts what was sent.
"""
import http.server
import json
import os
import signal
import socketserver
import sys
import threading
import urllib.parse

STATE = sys.argv[1]
LOCK = threading.Lock()


def log(entry):
    with LOCK:
        with open(os.path.join(STATE, "log.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def stream_head(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        sent = 0
        try:
            if url.path == "/nocontent":
                self.send_response(204)
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif url.path == "/flood":
                n = int(urllib.parse.parse_qs(url.query).get("n", ["100"])[0])
                self.stream_head()
                events = "".join(
                    'event: state\ndata: {"changed":{"A1":{"Email":"s%d"}}}\n\n' % i for i in range(n))
                self.wfile.write(events.encode())
                self.wfile.flush()
                sent = len(events)
                self.close_connection = True
            elif url.path == "/endless":
                self.stream_head()
                head = b"event: state\n"
                self.wfile.write(head)
                sent += len(head)
                line = b"data: " + b"a" * 65536 + b"\n"
                # Bounded, so a client that never lets go cannot keep this thread forever.
                for _ in range(8192):
                    self.wfile.write(line)
                    sent += len(line)
                self.wfile.flush()
            else:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
        except (BrokenPipeError, ConnectionResetError):
            pass
        log({"path": url.path, "event": "closed", "bytes": sent})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print("READY %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
