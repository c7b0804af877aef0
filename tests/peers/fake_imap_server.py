#!/usr/bin/env python3
"""A scripted IMAP server on 127.0.0.1 for what a real server will not do.

    fake_imap_server.py DIR MODE [NAME]

Makes a test CA and a certificate for localhost/127.0.0.1 in DIR (ca.crt), or for the DNS
name NAME alone when it is given, listens on a free port, prints "PORT <n>" and serves
each connection on a thread of its own until killed.
Every line a client sends is appended to DIR/commands.log as "<connection> <line>" before
the answer goes out.

MODE decides the start of a connection:
  tls       implicit TLS, then "* OK [CAPABILITY IMAP4rev1 LITERAL+] ready"
  starttls  plain greeting, STARTTLS answered OK, then TLS
  silent    implicit TLS, then no greeting at all
  flood     plain greeting, STARTTLS answered with 64 untagged lines and nothing else
  inject    plain greeting, STARTTLS answered OK followed by forged responses sent in the
            clear before the handshake
  bye       implicit TLS, then "* BYE go away"
  close     implicit TLS, then the connection is closed without a greeting
  preauth   implicit TLS, then "* PREAUTH [CAPABILITY IMAP4rev1 LITERAL+] ready"
  lower     implicit TLS, then "* ok [CAPABILITY IMAP4rev1 LITERAL+] ready"
  basic     implicit TLS, a server without LITERAL+ and UIDPLUS (literals wait for "+")
  nocaps    implicit TLS, capabilities neither in the greeting nor after LOGIN; CAPABILITY
            itself is answered BAD
  mute      TCP only: no TLS handshake, no greeting
  starttls-preauth  plain "* PREAUTH" greeting, STARTTLS answered OK, then TLS
  starttls-bye      plain "* BYE busy" greeting
  starttls-no       STARTTLS answered "A0001 NO not now"
  starttls-bad      STARTTLS answered "A0001 BAD no such command"
  starttls-close    STARTTLS answered with an untagged line, then the connection is closed
  starttls-mute     STARTTLS answered OK (then "STARTTLS ANSWERED" is logged), no handshake
  starttls-lower    plain "* ok" greeting, STARTTLS answered "A0001 ok begin TLS", then TLS

After that, commands are answered by these rules (word after the tag):
  LOGIN ok / LOGIN with password "bad": NO / password beginning with "echo": NO quoting the
  whole command line;  NOOP, UID STORE, UID EXPUNGE: OK
  UID STORE of UID 13: NO;  UID STORE of UID 14: the connection is closed without an answer
  UID SEARCH with DELETED: UID 99
  SELECT: 3 and 7 EXISTS, UIDVALIDITY 42;  UID MOVE: BAD;  UID COPY: OK with COPYUID 42 <uid> 77
  SELECT of a name holding "Missing": an untagged and a tagged NO, both ending in "Missing{5}"
  UID COPY to "Nowhere": NO
  CREATE, DELETE: OK; of a name holding "LostOk": done, but the connection is closed
            without an answer the first time (for the whole server), and answered
            NO [ALREADYEXISTS] or NO [NONEXISTENT] after that
  EXPUNGE: NO;  LINES n: n untagged lines;  LONG n: one untagged line of n bytes with CR LF
  LITERAL: a FETCH whose literal holds 8-bit bytes and a line "<tag> OK"
  BIGLITERALS n size: n FETCH responses, each with a literal of `size` bytes
  APPEND: OK with APPENDUID 42 9; to a name holding "Full": "NO [OVERQUOTA]" after the
  literal; to a name holding "Vanish": closed after the literal without an answer, and
  for "VanishBehind" once the next command has arrived behind it;
  OKAY: "<tag> OKAY fine";  LOWEROK: "<tag> ok fine"
  BYEBYE: "* BYE shutting down", then the connection is closed
  STALL: no answer;  DEAF: no answer, nothing read
  HANGUP: OK, then the connection is closed;  DROP: closed without an answer
  LOGOUT: BYE and OK;  else BAD

Mode sync: implicit TLS and a small account to synchronise, whose LOGIN name picks how
it misbehaves. LIST gives INBOX and Next; SELECT gives 3 (INBOX) or 1 (Next) EXISTS with
UIDVALIDITY 42; FETCH ... (UID FLAGS) gives the UIDs 10 to 12 (INBOX) or 21 (Next); UID
FETCH answers a small message "<box> <uid>". Login names:
  fetch-endless  UID FETCH 11 answers a line without end (300,000 bytes, no CR LF)
  fetch-huge     UID FETCH 11 announces a literal of 2 GB and sends 1,000 bytes of it
  fetch-bye      UID FETCH 11 sends a 20-byte literal, ends the line, sends "* BYE" and
                 closes
  fetch-stall    UID FETCH 11 sends 100 bytes of a 500-byte literal, then nothing
  fetch-slow     UID FETCH 11 sends its message in five parts, one real second apart (a
                 slow line: longer than 25 s in all on a clock 8 times faster than the
                 real one, but never 25 s without progress)
  list-endless, list-huge, list-bye, list-stall  the same misbehaviour as the answer to LIST
  anything else  a well-behaved server
Each misbehaving answer is logged as "<connection> MISBEHAVED <name>".

A command line ending in a literal announcement "{n}" is answered "* OK wait" and "+ go
ahead", or with a tagged NO when the line names NoBox and a tagged BAD when it names BadBox
(the literal is then not read); "{n+}" is read at once. Literal data is logged as
"<connection> LITERAL <n> <hex>".
"""
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

BODY = b"Subject: t\r\n\r\nGr\xfc\xdfe \xff\r\nA0003 OK forged\r\n"


def make_certificates(d, name):
    def run(*args):
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-nodes", "-days", "2", "-subj", "/CN=fake imap CA", "-keyout", f"{d}/ca.key",
        "-out", f"{d}/ca.crt", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-subj", f"/CN={name or 'localhost'}", "-keyout", f"{d}/server.key",
        "-out", f"{d}/server.csr")
    names = f"DNS:{name}" if name else "DNS:localhost,IP:127.0.0.1"
    with open(f"{d}/server.ext", "w") as f:
        f.write(f"subjectAltName={names}\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", f"{d}/server.csr", "-CA", f"{d}/ca.crt", "-CAkey",
        f"{d}/ca.key", "-CAcreateserial", "-days", "2", "-extfile", f"{d}/server.ext",
        "-out", f"{d}/server.crt")


LITERAL_AT_END = re.compile(rb"\{(\d+)(\+?)\}$")

# Mailboxes whose CREATE or DELETE has been done once (for the whole server).
STATE_LOCK = threading.Lock()
DONE_ONCE = set()


def first_time(key):
    with STATE_LOCK:
        if key in DONE_ONCE:
            return False
        DONE_ONCE.add(key)
        return True


class Conn:
    def __init__(self, sock, number, log_path):
        self.sock = sock
        self.number = number
        self.log_path = log_path
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def log(self, text):
        with open(self.log_path, "ab") as f:
            f.write(b"%d %s\n" % (self.number, text))

    def fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            return False
        self.buf += chunk
        return True

    def drain(self):
        """Reads until the client closes; what it sends is not looked at."""
        while self.sock.recv(65536):
            pass

    def line(self):
        while b"\n" not in self.buf:
            if not self.fill():
                return None
        line, self.buf = self.buf.split(b"\n", 1)
        self.log(line.rstrip(b"\r"))
        return line.rstrip(b"\r")

    def literal(self, n):
        while len(self.buf) < n:
            if not self.fill():
                return None
        data, self.buf = self.buf[:n], self.buf[n:]
        self.log(b"LITERAL %d %s" % (n, data.hex().encode()))
        return data

    def command(self):
        """A whole command with its literals; None at the end of the stream or after a
        literal announcement that was refused (the refusal is sent here)."""
        line = self.line()
        whole = line
        while line is not None:
            m = LITERAL_AT_END.search(line)
            if not m:
                return whole
            if not m.group(2):
                tag = whole.split(b" ")[0]
                if b"NoBox" in whole:
                    self.send(tag + b" NO [TRYCREATE] no such mailbox\r\n")
                    return b""
                if b"BadBox" in whole:
                    self.send(tag + b" BAD literal refused\r\n")
                    return b""
                self.send(b"* OK wait\r\n+ go ahead\r\n")
            if self.literal(int(m.group(1))) is None:
                return None
            line = self.line()
            if line is not None:
                whole += b"<literal>" + line
        return None


def answer(conn, line, caps):
    if line == b"":
        return True  # a refused literal, answered already
    parts = line.split(b" ")
    tag = parts[0]
    words = [p.upper() for p in parts[1:]]
    word = words[0] if words else b""
    ok = tag + b" OK done\r\n"
    if word == b"LOGIN":
        if len(parts) > 3 and parts[3] == b'"bad"':
            conn.send(tag + b" NO [AUTHENTICATIONFAILED] wrong\r\n")
        elif len(parts) > 3 and parts[3].startswith(b'"echo'):
            conn.send(tag + b" NO rejected: " + line + b"\r\n")
        else:
            code = b"[CAPABILITY " + caps + b"] " if caps else b""
            conn.send(tag + b" OK " + code + b"logged in\r\n")
    elif word in (b"CREATE", b"DELETE") and b"LostOk" in line:
        if first_time((word, parts[2])):
            return False  # done, but the answer is lost with the connection
        code = b"ALREADYEXISTS] Mailbox exists" if word == b"CREATE" else b"NONEXISTENT] No such mailbox"
        conn.send(tag + b" NO [" + code + b"\r\n")
    elif word in (b"NOOP", b"STORE", b"CREATE", b"DELETE", b"RENAME"):
        conn.send(ok)
    elif word == b"UID" and len(words) > 1:
        sub = words[1]
        if sub == b"MOVE":
            conn.send(tag + b" BAD unknown command\r\n")
        elif sub == b"COPY" and b"Nowhere" in line:
            conn.send(tag + b" NO [TRYCREATE] no such mailbox\r\n")
        elif sub == b"COPY":
            conn.send(tag + b" OK [COPYUID 42 " + parts[3] + b" 77] copied\r\n")
        elif sub == b"STORE" and parts[3] == b"13":
            conn.send(tag + b" NO cannot store flags\r\n")
        elif sub == b"STORE" and parts[3] == b"14":
            return False
        elif sub == b"SEARCH" and b"DELETED" in words:
            conn.send(b"* SEARCH 99\r\n" + ok)
        else:
            conn.send(ok)
    elif word == b"SELECT" and b"Missing" in line:
        conn.send(b"* NO [ALERT] cannot open Missing{5}\r\n"
                  + tag + b" NO [NONEXISTENT] Mailbox doesn't exist: Missing{5}\r\n")
    elif word == b"SELECT":
        conn.send(b"* 3 EXISTS\r\n* 7 exists\r\n* OK [UIDVALIDITY 42] ok\r\n"
                  + tag + b" OK [READ-WRITE] selected\r\n")
    elif word == b"EXPUNGE":
        conn.send(tag + b" NO not today\r\n")
    elif word == b"LINES":
        n = int(parts[2])
        conn.send(b"* 1 RECENT\r\n" * n + ok)
    elif word == b"LONG":
        n = int(parts[2])
        conn.send(b"* " + b"x" * (n - 4) + b"\r\n" + ok)
    elif word == b"LITERAL":
        conn.send(b"* 1 FETCH (UID 5 BODY[] {%d}\r\n" % len(BODY) + BODY + b")\r\n" + ok)
    elif word == b"BIGLITERALS":
        count, size = int(parts[2]), int(parts[3])
        for i in range(count):
            conn.send(b"* %d FETCH (BODY[] {%d}\r\n" % (i + 1, size) + b"x" * size + b")\r\n")
        conn.send(ok)
    elif word == b"APPEND":
        if b"VanishBehind" in line:
            # Closed only once the client has sent the next command behind this one, so
            # that a message is in flight when the connection goes, however busy the
            # machine is.
            conn.command()
            return False
        if b"Vanish" in line:
            return False
        if b"Full" in line:
            conn.send(tag + b" NO [OVERQUOTA] mailbox is full\r\n")
        else:
            conn.send(tag + b" OK [APPENDUID 42 9] appended\r\n")
    elif word == b"OKAY":
        conn.send(tag + b" OKAY fine\r\n")
    elif word == b"LOWEROK":
        conn.send(tag + b" ok fine\r\n")
    elif word == b"BYEBYE":
        conn.send(b"* BYE shutting down\r\n")
        return False
    elif word == b"STALL":
        pass
    elif word == b"DEAF":
        threading.Event().wait()
    elif word == b"DROP":
        return False
    elif word == b"HANGUP":
        conn.send(ok)
        return False
    elif word == b"LOGOUT":
        conn.send(b"* BYE bye\r\n" + ok)
        return False
    else:
        conn.send(tag + b" BAD what\r\n")
    return True


def sync_message(box, uid):
    return (b"From: Server <s@example.org>\r\nTo: me@example.org\r\nSubject: %s %s\r\n"
            b"Date: Mon, 01 Jan 2024 00:00:00 +0000\r\nMessage-ID: <%s.%s@example.org>\r\n"
            b"\r\nbody of %s %s\r\n" % (box, uid, uid, box, box, uid))


def misbehave(conn, how, start):
    """Sends a broken answer that begins with `start`; False ends the connection."""
    conn.log(b"MISBEHAVED " + how)
    if how == b"endless":
        conn.send(start + b"x" * 300000)
        conn.drain()
    elif how == b"huge":
        conn.send(start + b"{2147483648}\r\n" + b"x" * 1000)
        conn.drain()
    elif how == b"bye":
        conn.send(start + b"{20}\r\n" + b"x" * 20 + b"\r\n* BYE server shutting down\r\n")
    else:
        conn.send(start + b"{500}\r\n" + b"x" * 100)
        conn.drain()  # no more answers until the client gives up
    return False


def answer_sync(conn, line, state):
    """The commands of a mailbox synchronisation; False ends the connection."""
    parts = line.split(b" ")
    tag = parts[0]
    words = [p.upper() for p in parts[1:]]
    word = words[0] if words else b""
    ok = tag + b" OK done\r\n"
    role = state.get("role", b"")
    if word == b"LOGIN":
        state["role"] = parts[2].strip(b'"') if len(parts) > 2 else b""
        conn.send(tag + b" OK [CAPABILITY IMAP4rev1 LITERAL+] logged in\r\n")
    elif word == b"LIST":
        if role.startswith(b"list-"):
            return misbehave(conn, role[5:], b'* LIST () "/" ')
        conn.send(b'* LIST () "/" INBOX\r\n* LIST () "/" Next\r\n' + ok)
    elif word == b"SELECT":
        state["box"] = b"Next" if b"Next" in line else b"INBOX"
        n = b"1" if state["box"] == b"Next" else b"3"
        conn.send(b"* " + n + b" EXISTS\r\n* OK [UIDVALIDITY 42] ok\r\n" + tag +
                  b" OK [READ-WRITE] selected\r\n")
    elif word == b"FETCH":
        if state.get("box") == b"Next":
            conn.send(b"* 1 FETCH (UID 21 FLAGS ())\r\n" + ok)
        else:
            conn.send(b"* 1 FETCH (UID 10 FLAGS ())\r\n* 2 FETCH (UID 11 FLAGS ())\r\n"
                      b"* 3 FETCH (UID 12 FLAGS ())\r\n" + ok)
    elif word == b"UID" and len(words) > 2 and words[1] == b"FETCH":
        uid = parts[3]
        if uid == b"11" and role == b"fetch-slow":
            body = sync_message(b"INBOX", uid) + b"x" * 500 + b"\r\n"
            conn.send(b"* 1 FETCH (UID 11 FLAGS () BODY[] {%d}\r\n" % len(body))
            step = len(body) // 5 + 1
            for at in range(0, len(body), step):
                if at:
                    time.sleep(1)
                conn.send(body[at:at + step])
            conn.send(b")\r\n" + ok)
            return True
        if uid == b"11" and role.startswith(b"fetch-"):
            return misbehave(conn, role[6:], b"* 1 FETCH (UID 11 FLAGS () BODY[] ")
        body = sync_message(state.get("box", b"INBOX"), uid)
        conn.send(b"* 1 FETCH (UID %s FLAGS () BODY[] {%d}\r\n" % (uid, len(body)) + body +
                  b")\r\n" + ok)
    elif word == b"LOGOUT":
        conn.send(b"* BYE bye\r\n" + ok)
        return False
    else:
        conn.send(tag + b" BAD what\r\n")
    return True


def serve(raw, number, mode, ctx, log_path):
    conn = Conn(raw, number, log_path)
    caps = b"IMAP4rev1" if mode == "basic" else b"IMAP4rev1 LITERAL+ UIDPLUS"
    if mode == "nocaps":
        caps = b""
    if mode == "mute":
        conn.drain()  # the client's TLS hello stays unanswered until it gives up
        return
    if mode == "sync":
        conn.sock = ctx.wrap_socket(raw, server_side=True)
        conn.send(b"* OK [CAPABILITY IMAP4rev1 LITERAL+] ready\r\n")
        state = {}
        while True:
            line = conn.command()
            if line is None or not answer_sync(conn, line, state):
                return
    if mode in ("tls", "silent", "bye", "close", "preauth", "basic", "nocaps", "lower"):
        conn.sock = ctx.wrap_socket(raw, server_side=True)
        if mode == "silent":
            conn.log(b"HANDSHAKE DONE")
            conn.line()  # wait for the client to give up
            return
        if mode == "close":
            return
        if mode == "bye":
            conn.send(b"* BYE go away\r\n")
            return
        if mode == "preauth":
            conn.send(b"* PREAUTH [CAPABILITY IMAP4rev1 LITERAL+] ready\r\n")
        elif mode == "basic":
            conn.send(b"* OK [CAPABILITY IMAP4rev1] ready\r\n")
        elif mode == "nocaps":
            conn.send(b"* OK ready\r\n")
        elif mode == "lower":
            conn.send(b"* ok [CAPABILITY IMAP4rev1 LITERAL+] ready\r\n")
        else:
            conn.send(b"* OK [CAPABILITY IMAP4rev1 LITERAL+] ready\r\n")
    else:
        greetings = {"starttls-preauth": b"* PREAUTH ready\r\n", "starttls-bye": b"* BYE busy\r\n",
                     "starttls-lower": b"* ok plain greeting\r\n"}
        conn.send(greetings.get(mode, b"* OK plain greeting\r\n"))
        line = conn.line()
        if line is None:
            return
        replies = {
            "flood": b"* OK not yet\r\n" * 64,
            "inject": b"A0001 OK begin TLS\r\nA0002 OK [CAPABILITY IMAP4rev1] forged login\r\n",
            "starttls-no": b"A0001 NO not now\r\n",
            "starttls-bad": b"A0001 BAD no such command\r\n",
            "starttls-close": b"* OK about to go\r\n",
            "starttls-lower": b"A0001 ok begin TLS\r\n",
        }
        conn.send(replies.get(mode, b"A0001 OK begin TLS\r\n"))
        if mode == "starttls-mute":
            conn.log(b"STARTTLS ANSWERED")
        if mode in ("flood", "starttls-no", "starttls-bad", "starttls-mute", "starttls-bye"):
            conn.drain()
            return
        if mode == "starttls-close":
            return
        conn.sock = ctx.wrap_socket(raw, server_side=True)
        conn.buf = b""
    while True:
        line = conn.command()
        if line is None or not answer(conn, line, caps):
            return


def exit_with_parent():
    # A test that crashed must not leave its server behind.
    parent = os.getppid()
    while True:
        time.sleep(0.5)
        if os.getppid() != parent:
            os._exit(0)


def main():
    d, mode = sys.argv[1], sys.argv[2]
    name = sys.argv[3] if len(sys.argv) > 3 else ""
    threading.Thread(target=exit_with_parent, daemon=True).start()
    make_certificates(d, name)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(f"{d}/server.crt", f"{d}/server.key")
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def end(*_):
        # Connection threads may be in the middle of a scripted hold: nothing to wait for.
        listener.close()
        os._exit(0)

    signal.signal(signal.SIGTERM, end)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    number = 0
    log_path = os.path.join(d, "commands.log")
    open(log_path, "wb").close()
    while True:
        raw, _ = listener.accept()
        number += 1
        threading.Thread(target=run_connection, args=(raw, number, mode, ctx, log_path),
                         daemon=True).start()


def run_connection(raw, number, mode, ctx, log_path):
    try:
        serve(raw, number, mode, ctx, log_path)
    except (OSError, ssl.SSLError, ValueError, IndexError):
        pass
    finally:
        try:
            raw.close()
        except OSError:
            pass


if __name__ == "__main__":
    main()
