#!/usr/bin/python3
"""A TLS relay between the program and a real IMAP server that stops at a UID MOVE or an
APPEND.

    imap_hold_proxy.py STATE_DIR UPSTREAM_PORT CERT KEY CA

Listens on 127.0.0.1 (TLS with CERT/KEY) and prints its port as the first line. Each
connection is relayed to 127.0.0.1:UPSTREAM_PORT over TLS checked against CA. When the
client sends a "UID MOVE" command, the relay looks at STATE_DIR/mode:
  "before"  the command is not forwarded (the server never moves the message);
  "after"   the command is forwarded but the server's answer is held back.
Either way it then writes STATE_DIR/held and relays nothing more on that connection, so
the test can kill the program while it waits between its local change and the server's
answer. In the mode "appends" an APPEND command goes on to the server, as does all the
client sends after it, but from then on no answer of the server reaches the client (and
STATE_DIR/held is written): the server stores what the client pipelines while the client
waits for answers that never come. In the mode "cut" a UID MOVE goes on to the server,
and once the server has answered it (the tagged reply, which the client never sees) the
link to the client is dropped and STATE_DIR/held is written: the move was made, its answer
lost. In the mode "drop <COMMAND>" (say "drop UID STORE") the first command of that name
on a connection is not forwarded: the link to the client is dropped there, and
STATE_DIR/dropped gets one line per drop. The next connection is relayed the same way,
until the test removes the mode file and so brings the link back. In the mode "pause
<COMMAND>" a command of that name waits in the relay: STATE_DIR/paused is written, and the
command goes on to the server once the mode file says something else (or is removed), so
the test can change the program's state while it waits for that answer. Without a mode
file everything is relayed. Ends on SIGTERM.
"""
import ctypes
import os
import signal
import socket
import ssl
import sys
import threading

STATE, UPSTREAM, CERT, KEY, CA = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]


def mode():
    try:
        with open(os.path.join(STATE, "mode")) as f:
            return f.read().strip()
    except FileNotFoundError:
        return ""


_libc = ctypes.CDLL(None, use_errno=True)
# inotify: the mode file written (closed), moved in, created or removed.
_IN_MODE_CHANGES = 0x00000008 | 0x00000080 | 0x00000100 | 0x00000200


def wait_for_mode_other_than(current):
    """Blocks until the mode file says something other than `current` (or is gone), woken by
    inotify on STATE. The watch is set before the first look, so no change is missed."""
    fd = _libc.inotify_init1(os.O_CLOEXEC)
    if fd < 0:
        raise OSError(ctypes.get_errno(), "inotify_init1")
    try:
        if _libc.inotify_add_watch(fd, STATE.encode(), _IN_MODE_CHANGES) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch")
        while mode() == current:
            os.read(fd, 4096)
    finally:
        os.close(fd)


def relay(client):
    upstream_ctx = ssl.create_default_context(cafile=CA)
    try:
        raw = socket.create_connection(("127.0.0.1", UPSTREAM))
        server = upstream_ctx.wrap_socket(raw, server_hostname="localhost")
    except OSError:
        client.close()
        return
    held = threading.Event()   # set once a move was caught: nothing more goes either way
    muted = threading.Event()  # set at an APPEND in the mode "appends": no more answers
    cut_tag = []               # in the mode "cut": the tag of the UID MOVE whose answer is lost

    def server_to_client():
        answer = b""
        try:
            while True:
                data = server.recv(65536)
                if not data or held.is_set():
                    return
                if cut_tag:
                    answer += data
                    if any(l.startswith(cut_tag[0] + b" ") for l in answer.split(b"\n")):
                        held.set()
                        client.shutdown(socket.SHUT_RDWR)
                        client.close()
                        with open(os.path.join(STATE, "held"), "w") as f:
                            f.write("cut")
                        return
                    continue
                if not muted.is_set():
                    client.sendall(data)
        except OSError:
            return

    threading.Thread(target=server_to_client, daemon=True).start()
    pending = b""
    try:
        while True:
            data = client.recv(65536)
            if not data:
                break
            if held.is_set():
                continue
            pending += data
            # Decide per complete line (a command may come in several writes). The client
            # only waits for the server after a line end, so holding a partial line back
            # never stalls it; literal bytes go on with the line that ends them.
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                line += b"\n"
                current = mode()
                if current.startswith("drop ") and (
                        b" " + current[5:].upper().encode() + b" ") in line.upper():
                    held.set()
                    with open(os.path.join(STATE, "dropped"), "a") as f:
                        f.write(current[5:] + "\n")
                    client.shutdown(socket.SHUT_RDWR)
                    break
                if current.startswith("pause ") and (
                        b" " + current[6:].upper().encode() + b" ") in line.upper():
                    with open(os.path.join(STATE, "paused"), "w") as f:
                        f.write(current[6:])
                    wait_for_mode_other_than(current)
                if (b" APPEND " in line.upper() and not muted.is_set() and
                        mode() == "appends"):
                    muted.set()
                    with open(os.path.join(STATE, "held"), "w") as f:
                        f.write(mode())
                if b" UID MOVE " in line.upper() and mode() == "cut" and not cut_tag:
                    cut_tag.append(line.split(b" ", 1)[0])
                    server.sendall(line)
                    continue
                if b" UID MOVE " in line.upper() and mode() in ("before", "after"):
                    if mode() == "after":
                        server.sendall(line)
                        # The answer must not reach the client: stop the other direction
                        # before the server can reply.
                    held.set()
                    with open(os.path.join(STATE, "held"), "w") as f:
                        f.write(mode())
                    break
                server.sendall(line)
    except OSError:
        pass
    finally:
        for s in (client, server):
            try:
                s.close()
            except OSError:
                pass


def main():
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(CERT, KEY)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        try:
            tls = ctx.wrap_socket(conn, server_side=True)
        except (OSError, ssl.SSLError):
            conn.close()
            continue
        threading.Thread(target=relay, args=(tls,), daemon=True).start()


if __name__ == "__main__":
    main()
