#!/usr/bin/python3
"""SMTP sink for tests: accepts every message on loopback and writes it to a directory.

Each accepted message becomes one JSON file in --maildir with the envelope (mail_from,
rcpt_tos), the login and password the client authenticated with (when it did), whether the
session was encrypted, and the raw message text. A second listener on --tls-port offers STARTTLS
with the certificate given (self-signed in tests, so a verifying client must refuse it), and one
on --implicit-tls-host port 465 speaks TLS from the first byte.
"""
import argparse
import json
import os
import ssl
import tempfile
import time
from itertools import count

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

_seq = count()


class Sink:
    def __init__(self, maildir):
        self.maildir = maildir

    async def handle_DATA(self, server, session, envelope):
        auth = session.auth_data if isinstance(session.auth_data, LoginPassword) else None
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "auth_login": auth.login.decode("utf-8", "replace") if auth else None,
            "auth_password": auth.password.decode("utf-8", "replace") if auth else None,
            "tls": session.ssl is not None,
            "data": envelope.original_content.decode("utf-8", "replace"),
        }
        name = "%d-%d-%d.json" % (time.time_ns(), os.getpid(), next(_seq))
        fd, tmp = tempfile.mkstemp(dir=self.maildir, suffix=".tmp")
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(record, f, ensure_ascii=False)
        os.rename(tmp, os.path.join(self.maildir, name))
        return "250 Message accepted for delivery"


def accept_any(server, session, envelope, mechanism, auth_data):
    return AuthResult(success=True, auth_data=auth_data)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--tls-port", type=int)
    p.add_argument("--implicit-tls-host")
    p.add_argument("--implicit-tls-port", type=int, default=465)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--maildir", required=True)
    p.add_argument("--pidfile")
    a = p.parse_args()
    os.makedirs(a.maildir, exist_ok=True)
    sink = Sink(a.maildir)
    common = dict(authenticator=accept_any, auth_require_tls=False, ready_timeout=10)
    controllers = [Controller(sink, hostname=a.host, port=a.port, **common)]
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
