#!/usr/bin/python3
"""SMTP sink for tests: accepts every message on loopback and writes it to a directory.

Each accepted message becomes one JSON file in --maildir with the envelope (mail_from,
rcpt_tos), the login and password the client authenticated with (when it did), whether the
session was encrypted, and the raw message text. A second listener on --tls-port offers STARTTLS
with the certificate given (self-signed in tests, so a verifying client must refuse it), and one
on --implicit-tls-host port 465 speaks TLS from the first byte. A listener on --cram-port offers
CRAM-MD5 beside PLAIN and LOGIN; it records the mechanism, the challenge and the client's digest
(the password never travels there). A plain listener on --noauth-port offers no AUTH at all (its
login would need TLS, which it does not offer) and takes mail without one.

Senders that script a failure, on every listener: the first MAIL FROM of a sender whose local part
begins with "drop-once-" has its connection closed without an answer (later ones are served);
the first MAIL FROM of a sender beginning with "busy-once-" is answered 451, "try again later"
(later ones are served); every MAIL FROM of a sender beginning with "refuse-" is answered 550.
Each such MAIL FROM is recorded as a JSON file {"mail_from", "event": "dropped" | "deferred" |
"refused"} in --maildir.
"""
import argparse
import json
import os
import ssl
import tempfile
import time
from itertools import count

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import MISSING, AuthResult, LoginPassword

_seq = count()


class CramMD5:
    """What a client answered to a CRAM-MD5 challenge."""

    def __init__(self, login, challenge, digest):
        self.login, self.challenge, self.digest = login, challenge, digest


class Sink:
    def __init__(self, maildir):
        self.maildir = maildir
        self.dropped = set()

    def write(self, record):
        name = "%d-%d-%d.json" % (time.time_ns(), os.getpid(), next(_seq))
        fd, tmp = tempfile.mkstemp(dir=self.maildir, suffix=".tmp")
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(record, f, ensure_ascii=False)
        os.rename(tmp, os.path.join(self.maildir, name))

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        local = address.split("@", 1)[0]
        if local.startswith("drop-once-") and address not in self.dropped:
            self.dropped.add(address)
            self.write({"mail_from": address, "event": "dropped", "rcpt_tos": []})
            server.transport.abort()
            return "421 4.3.0 closing"
        if local.startswith("busy-once-") and address not in self.dropped:
            self.dropped.add(address)
            self.write({"mail_from": address, "event": "deferred", "rcpt_tos": []})
            return "451 4.3.2 try again later"
        if local.startswith("refuse-"):
            self.write({"mail_from": address, "event": "refused", "rcpt_tos": []})
            return "550 5.7.1 sender refused"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        auth = session.auth_data if isinstance(session.auth_data, LoginPassword) else None
        cram = session.auth_data if isinstance(session.auth_data, CramMD5) else None
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "auth_login": auth.login.decode("utf-8", "replace") if auth else (cram.login if cram else None),
            "auth_password": auth.password.decode("utf-8", "replace") if auth else None,
            "auth_mechanism": "CRAM-MD5" if cram else None,
            "cram_challenge": cram.challenge if cram else None,
            "cram_digest": cram.digest if cram else None,
            "tls": session.ssl is not None,
            "data": envelope.original_content.decode("utf-8", "replace"),
        }
        self.write(record)
        return "250 Message accepted for delivery"


class CramSink(Sink):
    """The sink with CRAM-MD5 offered beside the built-in PLAIN and LOGIN."""

    async def auth_CRAM__MD5(self, server, args):
        challenge = "<%d.%d@smtp-sink>" % (os.getpid(), time.time_ns())
        answer = await server.challenge_auth(challenge)
        if answer is MISSING:
            return AuthResult(success=False, handled=True)
        login, _, digest = answer.decode("utf-8", "replace").rpartition(" ")
        if not login or len(digest) != 32:
            return AuthResult(success=False)
        return AuthResult(success=True, auth_data=CramMD5(login, challenge, digest))


def accept_any(server, session, envelope, mechanism, auth_data):
    return AuthResult(success=True, auth_data=auth_data)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--tls-port", type=int)
    p.add_argument("--implicit-tls-host")
    p.add_argument("--implicit-tls-port", type=int, default=465)
    p.add_argument("--cram-port", type=int)
    p.add_argument("--noauth-port", type=int)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--maildir", required=True)
    p.add_argument("--pidfile")
    a = p.parse_args()
    os.makedirs(a.maildir, exist_ok=True)
    sink = Sink(a.maildir)
    common = dict(authenticator=accept_any, auth_require_tls=False, ready_timeout=10)
    controllers = [Controller(sink, hostname=a.host, port=a.port, **common)]
    if a.cram_port:
        cram = CramSink(a.maildir)
        controllers.append(Controller(cram, hostname=a.host, port=a.cram_port, **common))
    if a.noauth_port:
        noauth = dict(common, auth_require_tls=True)
        controllers.append(Controller(sink, hostname=a.host, port=a.noauth_port, **noauth))
    if a.tls_port:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(a.cert, a.key)
        controllers.append(Controller(sink, hostname=a.host, port=a.tls_port, tls_context=ctx, **common))
    if a.implicit_tls_host:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(a.cert, a.key)
        controllers.append(Controller(sink, hostname=a.implicit_tls_host, port=a.implicit_tls_port,
                                      ssl_context=ctx, **common))
    for c in controllers:
        c.start()
    if a.pidfile:
        with open(a.pidfile, "w") as f:
            f.write(str(os.getpid()))
    try:
        while True:
            time.sleep(3600)
    finally:
        for c in controllers:
            c.stop()


if __name__ == "__main__":
    main()
