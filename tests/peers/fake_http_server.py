#!/usr/bin/env python3
"""Scripted HTTP(S) server for tests of our HTTP clients (a stand-in where no real peer
exists, such as our own server's REST API).

    fake_http_server.py STATE_DIR

Makes a test CA and a server certificate in STATE_DIR (ca.pem is what the client trusts),
then listens on 127.0.0.1 with three ports: https (certificate from the test CA), plain
http, and https with a self-signed certificate no client trusts. Prints one line
"READY <https> <http> <untrusted>" and serves until SIGTERM.

Behaviour is scripted by STATE_DIR/routes.json, read on every request:
  {"routes": [{"method": "GET", "host": "a.example.test", "path": "/x",
               "header": {"authorization": "Bearer t1"},
               "responses": [{"status": 200, "headers": [["K", "V"]], "body": "...",
                              "delay_ms": 0, "chunks": ["a", "b"], "chunk_delay_ms": 0,
                              "content_length": "12", "no_content_length": false,
                              "body_b64": "binary body, Base64",
                              "gzip": false, "barrier": 2, "hold_until": "release",
                              "hold_open_ms": 0}]}]}
A route matches when every given field matches (path without the query unless the route
path holds "?"; "path_prefix" matches the start of the path without the query). Each match takes the next response; the last one repeats. "{https}",
"{http}" and "{untrusted}" in headers and bodies become the ports. "barrier": N holds the
answer until N requests have matched the route; "hold_until": NAME holds it until the file
STATE_DIR/NAME exists; "hold_open_ms" keeps the connection open that long after the
last chunk (for event streams; use it with "no_content_length"). Every request is appended to STATE_DIR/requests.jsonl (headers with
lower-case names; the body as text when at most 64 KiB, and always "body_size" and
"body_sha256") before it is answered. "chunked": true sends the answer with chunked
transfer encoding; "body_repeat": {"text": t, "count": n, "prefix": p, "suffix": s} sends
n copies of t (between p and s when given); "close": true
ends the connection after the answer.
"""
import base64
import gzip
import hashlib
import http.server
import json
import os
import signal
import socketserver
import ssl
import subprocess
import sys
import threading
import time

STATE = sys.argv[1]
LOCK = threading.Lock()
COND = threading.Condition(LOCK)
COUNTS = {}       # route index -> requests matched
ROUTES_TEXT = [None]
PORTS = {}


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_certs():
    p = lambda name: os.path.join(STATE, name)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
            "-subj", "/CN=corvane test CA", "-keyout", p("ca.key"), "-out", p("ca.pem"),
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=localhost",
            "-keyout", p("server.key"), "-out", p("server.csr"))
    with open(p("server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,DNS:example.test,DNS:*.example.test,"
                "DNS:*.other.test,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
            "-CAcreateserial", "-days", "2", "-extfile", p("server.ext"), "-out", p("server.pem"))
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=localhost",
            "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
            "-keyout", p("untrusted.key"), "-out", p("untrusted.pem"))


def load_routes():
    try:
        with open(os.path.join(STATE, "routes.json")) as f:
            text = f.read()
    except FileNotFoundError:
        return []
    with LOCK:
        if text != ROUTES_TEXT[0]:
            ROUTES_TEXT[0] = text
            COUNTS.clear()
    return json.loads(text).get("routes", [])


def fill(text):
    for k, v in PORTS.items():
        text = text.replace("{" + k + "}", str(v))
    return text


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    scheme = "http"

    def log_message(self, *args):
        pass

    def handle_any(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            body = self.read_chunked()
        else:
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
        host = (self.headers.get("Host") or "").rsplit(":", 1)[0]
        entry = {"scheme": self.scheme, "port": self.server.server_address[1], "host": host,
                 "method": self.command, "path": self.path,
                 "headers": {k.lower(): v for k, v in self.headers.items()},
                 # Large bodies (uploads) are kept as their size and SHA-256 only.
                 "body": body.decode("utf-8", "replace") if len(body) <= 65536 else "",
                 "body_size": len(body),
                 "body_sha256": hashlib.sha256(body).hexdigest()}
        routes = load_routes()
        with LOCK:
            with open(os.path.join(STATE, "requests.jsonl"), "a") as log:
                log.write(json.dumps(entry) + "\n")
        path_only = self.path.split("?", 1)[0]
        for index, route in enumerate(routes):
            if route.get("method") and route["method"] != self.command:
                continue
            if route.get("host") and route["host"] != host:
                continue
            if route.get("scheme") and route["scheme"] != self.scheme:
                continue
            want = route.get("path")
            if want and want != (self.path if "?" in want else path_only):
                continue
            if route.get("path_prefix") and not path_only.startswith(route["path_prefix"]):
                continue
            if any(entry["headers"].get(k) != v for k, v in route.get("header", {}).items()):
                continue
            with COND:
                n = COUNTS.get(index, 0)
                COUNTS[index] = n + 1
                COND.notify_all()
            responses = route["responses"]
            self.answer(index, responses[min(n, len(responses) - 1)])
            return
        self.answer(None, {"status": 404, "body": "no route"})

    def read_chunked(self):
        out = b""
        while True:
            size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return out
            out += self.rfile.read(size)
            self.rfile.readline()

    def answer(self, index, r):
        if r.get("barrier"):
            with COND:
                COND.wait_for(lambda: COUNTS.get(index, 0) >= r["barrier"], timeout=20)
        if r.get("hold_until"):
            flag = os.path.join(STATE, r["hold_until"])
            for _ in range(2000):
                if os.path.exists(flag):
                    break
                time.sleep(0.01)
        if r.get("delay_ms"):
            time.sleep(r["delay_ms"] / 1000.0)
        chunks = [fill(c).encode() for c in r.get("chunks", [])] or [fill(r.get("body", "")).encode()]
        if "body_b64" in r:
            chunks = [base64.b64decode(r["body_b64"])]
        if "body_repeat" in r:
            # {"text": "A", "count": N}: N copies, sent in pieces of at most 1 MiB, after
            # "prefix" and before "suffix" when given.
            piece, count = r["body_repeat"]["text"].encode(), r["body_repeat"]["count"]
            whole = (r["body_repeat"].get("prefix", "").encode() + piece * count +
                     r["body_repeat"].get("suffix", "").encode())
            chunks = [whole[i:i + (1 << 20)] for i in range(0, len(whole), 1 << 20)] or [b""]
        if r.get("gzip"):
            chunks = [gzip.compress(b"".join(chunks))]
        self.send_response(r.get("status", 200))
        headers = r.get("headers", [])
        for k, v in (headers.items() if isinstance(headers, dict) else headers):
            self.send_header(k, fill(v))
        if r.get("gzip"):
            self.send_header("Content-Encoding", "gzip")
        close = bool(r.get("no_content_length"))
        chunked = bool(r.get("chunked"))
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif close:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", r.get("content_length") or str(sum(map(len, chunks))))
            if r.get("close"):
                # Ends the connection after the body, also when it is shorter than announced.
                self.send_header("Connection", "close")
                self.close_connection = True
        self.end_headers()
        try:
            for i, c in enumerate(chunks):
                if i and r.get("chunk_delay_ms"):
                    time.sleep(r["chunk_delay_ms"] / 1000.0)
                if chunked:
                    if c:
                        self.wfile.write(b"%x\r\n" % len(c) + c + b"\r\n")
                else:
                    self.wfile.write(c)
                self.wfile.flush()
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
            if r.get("hold_open_ms"):
                # Keeps a streamed answer open after its chunks (event streams), bounded.
                time.sleep(min(r["hold_open_ms"], 60000) / 1000.0)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = handle_any

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.handle_any
        raise AttributeError(name)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


SERVERS = []


def serve(scheme, cert=None, key=None):
    handler = type("H" + scheme, (Handler,), {"scheme": scheme})
    server = Server(("127.0.0.1", 0), handler)
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    SERVERS.append(server)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    # SIGTERM is blocked in every thread (they inherit the mask) and taken by the main
    # thread in sigwait() below: no handler runs in the middle of a request's code.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    make_certs()
    p = lambda name: os.path.join(STATE, name)
    PORTS["https"] = serve("https", p("server.pem"), p("server.key"))
    PORTS["http"] = serve("http")
    PORTS["untrusted"] = serve("https", p("untrusted.pem"), p("untrusted.key"))
    print("READY %d %d %d" % (PORTS["https"], PORTS["http"], PORTS["untrusted"]), flush=True)
    signal.sigwait({signal.SIGTERM})
    # A stand-in keeps nothing worth saving. The interpreter's own shutdown would wait for
    # locks that handler threads may hold (held answers, barriers), so the listeners are
    # closed and the process ends at once.
    for server in SERVERS:
        try:
            server.socket.close()
        except OSError:
            pass
    os._exit(0)


if __name__ == "__main__":
    main()
