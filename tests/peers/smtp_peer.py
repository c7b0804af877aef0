#!/usr/bin/python3
"""A private SMTP submission server on 127.0.0.1 for peer tests (aiosmtpd).

Usage: smtp_peer.py DIR MODE USER PASSWORD
  MODE "starttls": STARTTLS offered and required before anything else, AUTH required
                   (only after STARTTLS). A test CA and a server certificate for
                   "localhost" and 127.0.0.1 are written to DIR (ca.pem), unless DIR
                   already holds ca.pem, server.pem and server.key: those are used as
                   they are (so that one test CA can serve several peers).
  MODE "tls":      implicit TLS from the first byte (same certificates), AUTH required.
  MODE "plain":    no STARTTLS at all, AUTH required.
  MODE "open":     no STARTTLS, no AUTH (a relay sink for servers that submit mail).
Every received message is written to DIR/received-NNNN.json with its envelope, whether
the session was encrypted and which login it used. Every accepted connection adds a line
to DIR/connections. While DIR/refuse holds a number above 0, DATA is answered with a
temporary failure (451) and the number is lowered by one. DIR/refuse-data names DATA
commands by their number in this run (1 is the first, one number per line): those are
answered 451 too. While DIR/hold holds a number of seconds, DATA is answered only after
that wait; while it holds "forever", DATA is not answered until the file says otherwise.
Every DATA writes DIR/data-NNNN (its number) when it begins. The chosen port is printed as
"READY <port>" once the server listens. The process runs until it is killed.
"""
import asyncio
import logging
import datetime
import ipaddress
import json
import os
import signal
import socket
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def write_certificates(folder):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "corvane test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1))
          .not_valid_after(now + datetime.timedelta(days=30))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                       content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False,
                                       encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName([
                x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    pem = serialization.Encoding.PEM
    with open(os.path.join(folder, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(pem))
    with open(os.path.join(folder, "server.pem"), "wb") as f:
        f.write(cert.public_bytes(pem))
    with open(os.path.join(folder, "server.key"), "wb") as f:
        f.write(key.private_bytes(pem, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


class Handler:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0
        self.data_seen = 0

    def refused_by_number(self, number):
        try:
            with open(os.path.join(self.folder, "refuse-data")) as f:
                return str(number) in f.read().split()
        except OSError:
            return False

    def take_refusal(self):
        path = os.path.join(self.folder, "refuse")
        try:
            with open(path) as f:
                left = int(f.read().strip() or "0")
        except (OSError, ValueError):
            return False
        if left <= 0:
            return False
        with open(path + ".tmp", "w") as f:
            f.write(str(left - 1))
        os.rename(path + ".tmp", path)
        return True

    def hold_seconds(self):
        try:
            with open(os.path.join(self.folder, "hold")) as f:
                text = f.read().strip()
        except OSError:
            return 0.0
        if text == "forever":
            return None
        try:
            return float(text or "0")
        except ValueError:
            return 0.0

    async def handle_DATA(self, server, session, envelope):
        self.data_seen += 1
        number = self.data_seen
        with open(os.path.join(self.folder, "data-%04d" % number), "w"):
            pass
        hold = self.hold_seconds()
        while hold is None:
            await asyncio.sleep(0.02)
            hold = self.hold_seconds()
        if hold > 0:
            await asyncio.sleep(hold)
        if self.refused_by_number(number) or self.take_refusal():
            return "451 4.3.0 Try again later"
        self.count += 1
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "data": envelope.content.decode("utf-8", "surrogateescape"),
            "tls": server.transport.get_extra_info("ssl_object") is not None,
            "login": session.auth_data.login.decode()
            if isinstance(session.auth_data, LoginPassword) else None,
        }
        path = os.path.join(self.folder, "received-%04d.json" % self.count)
        with open(path + ".tmp", "w") as f:
            json.dump(record, f)
        os.rename(path + ".tmp", path)
        return "250 Message accepted for delivery"


class RelaySinkSMTP(SMTP):
    """Takes the envelope parameters a relaying server adds (AUTH=, ENVID=, NOTIFY=, ...)
    without acting on them; aiosmtpd itself knows only BODY, SMTPUTF8 and SIZE."""

    def _getparams(self, params):
        result = super()._getparams(params)
        if result is None:
            return None
        return {k: v for k, v in result.items() if k in ("BODY", "SMTPUTF8", "SIZE")}


def main():
    warnings.simplefilter("ignore")
    logging.disable(logging.CRITICAL)
    folder, mode, user, password = sys.argv[1:5]

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user
              and auth_data.password.decode() == password)
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    tls_context = None
    if mode in ("starttls", "tls"):
        if not all(os.path.exists(os.path.join(folder, n)) for n in ("ca.pem", "server.pem", "server.key")):
            write_certificates(folder)
        tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls_context.load_cert_chain(os.path.join(folder, "server.pem"),
                                    os.path.join(folder, "server.key"))
    handler = Handler(folder)

    starttls = mode == "starttls"

    def factory():
        with open(os.path.join(folder, "connections"), "a") as f:
            f.write("1\n")
        return (RelaySinkSMTP if mode == "open" else SMTP)(handler, hostname="localhost", tls_context=tls_context if starttls else None,
                    require_starttls=starttls, authenticator=authenticate,
                    auth_required=mode != "open", auth_require_tls=False, decode_data=False)

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    loop = asyncio.new_event_loop()
    server_ssl = tls_context if mode == "tls" else None
    server = loop.run_until_complete(loop.create_server(factory, sock=sock, ssl=server_ssl))
    # SIGTERM stops the loop (the handler itself does nothing else); the listener is
    # closed and the process ends without waiting for sessions held in DATA.
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    print("READY %d" % sock.getsockname()[1], flush=True)
    loop.run_forever()
    server.close()
    os._exit(0)


if __name__ == "__main__":
    main()
