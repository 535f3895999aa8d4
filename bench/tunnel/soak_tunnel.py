#!/usr/bin/env python3
"""The tunnel's soak: many users at once through the tunnel server's public side, each checking
that every answer is its own.

    bench/tunnel/soak_tunnel.py [--users N] [--rounds N] [--seed S] [--reconnect-every SECONDS]
                                [--agents ours-yamux,ours-smux,go-yamux,go-smux] [--build DIR] [--faults]

The tunnel server runs as zrp_host (its stand-in back end admits every agent and user token);
behind it, two domains for each agent kind named (our multiplexers' agent zrp_soak_agent, Go's
yamux and smux agent muxpeer, which is Go's reverse proxy), each with a site of its own, a raw
HTTP/1.1 server in this process. Every answer of a site names the site, the request's method,
path and id and a digest of the body it received, and its body is made from these: an answer that
reached the wrong user, the wrong domain, or came with another request's bytes shows.

Each user keeps one connection to the public side and goes from domain to domain on it, in random
order: keep-alive requests, pipelined ones, HEAD, 204 and 304 answers, fixed-length and chunked
bodies both ways, large downloads and uploads, Expect: 100-continue, a site that closes its
connection with an answer, one that resets or closes a stream mid-answer, one that answers before
it has read the body, sites whose heads are odd (a length on a 204 or 304, a chunked head to a
HEAD, trailers, early hints), pipelined uploads, HTTP/1.0 users, users who close with their
request, users whose chunked upload breaks on the way (answered 400), users who hang up halfway,
WebSocket echo sessions, users who leave a live WebSocket channel whose site sends without end and
takes no notice (closed or reset; after the run every such channel must have ended at its site
within SOAK_HELD seconds of its user's going, or it is held), and one slow answer per round while
the others go on. A reconnector makes agents reconnect now and then while requests are in flight
(requests of that domain may then fail; none may get another's answer). With --faults every agent
dials through a relay of its own (soak_stand.Relay), and the reconnector's turns go in threes: a
reconnection, a stall of a second and then a cut of both sides (resets), a cut of the tunnel
server's side only; the agent connects again at once after each cut. Go's agents read their
streams with -wakereads: over the packaged Go yamux, whose deadlines wake no waiting read, their
server waited for ever for its read ahead of a broken answer and of a WebSocket's take-over.

Prints a tally per outcome and the first wrong answers; exits 1 when an answer was foreign or
corrupt, a request was lost (no answer, no end), a 5xx came where nothing justified it, a live
channel was held, or an agent's connection left the tunnel's list of connections while its agent
stayed ("dropped": only the reconnector makes agents go, and it looks before each reconnection, as
the run's end does). A pipelined answer that closes the connection ends the pipeline, as it tells
the user that the rest goes unanswered. All traffic stays on 127.0.0.1; the run ends by itself.

The programs come from the checking build (build-check/, or --build): the targets zrp_host,
zrp_soak_agent and zc_muxpeer. Environment: SOAK_FORMS (a comma-separated list of the forms of
exchange in User.run, all by default), SOAK_TIMEOUT (seconds after which a request is lost, 60),
SOAK_LOG_LEVEL (zrp_host's log level, "error"; "debug" tells each proxy failure), SOAK_HELD (seconds
a live channel may outlive its user, 10), SOAK_UNSTOPPABLE (set: live channels that users leave go
to our agent over smux too, which nothing stops; see pick), SOAK_SLOWEST (how many of the slowest
exchanges to print, with their form, user, agents and times, and how long each step of the run's end
took; 0, none, by default).
"""

import argparse
import base64
import hashlib
import json
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.request

import soak_stand

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TIMEOUT = int(os.environ.get("SOAK_TIMEOUT", "60"))  # a request with no answer for this long is lost
START = time.monotonic()
FORMS = [f for f in os.environ.get("SOAK_FORMS", "").split(",") if f]  # only these forms of exchange
SLOWEST = int(os.environ.get("SOAK_SLOWEST", "0"))  # how many of the slowest exchanges to print


# ---- the sites -------------------------------------------------------------------------------------

def pattern(ident, n):
    """The n bytes of a large body made from ident."""
    seed = hashlib.sha256(ident.encode()).digest()
    reps = n // len(seed) + 1
    return (seed * reps)[:n]


class Reader:
    """Buffered reads from a socket."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def fill(self):
        d = self.sock.recv(262144)
        if not d:
            raise EOFError("end of stream")
        self.buf += d

    def line(self):
        while True:
            i = self.buf.find(b"\r\n")
            if i >= 0:
                out, self.buf = self.buf[:i], self.buf[i + 2:]
                return out
            if len(self.buf) > 1 << 20:
                raise ValueError("line too long")
            self.fill()

    def exact(self, n):
        while len(self.buf) < n:
            self.fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def head(self):
        first = self.line()
        headers = []
        while True:
            l = self.line()
            if not l:
                break
            k, _, v = l.partition(b":")
            headers.append((k.decode().strip().lower(), v.decode().strip()))
        return first.decode(), headers

    def chunked(self):
        out = b""
        while True:
            size = int(self.line().split(b";")[0], 16)
            if size == 0:
                while self.line():
                    pass
                return out
            out += self.exact(size)
            self.exact(2)


def hget(headers, name, default=""):
    for k, v in headers:
        if k == name:
            return v
    return default


def ws_frame(opcode, payload, mask):
    head = bytes([0x80 | opcode])
    n = len(payload)
    mbit = 0x80 if mask else 0
    if n < 126:
        head += bytes([mbit | n])
    elif n < 65536:
        head += bytes([mbit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([mbit | 127]) + struct.pack(">Q", n)
    if mask:
        key = os.urandom(4)
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        head += key
    return head + payload


def ws_read(r):
    b0, b1 = r.exact(2)
    opcode = b0 & 0x0F
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", r.exact(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", r.exact(8))[0]
    key = r.exact(4) if b1 & 0x80 else None
    payload = r.exact(n)
    if key:
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return opcode, payload


class Site:
    """A site of one domain: /k/<kind>/<id>[/<arg>], each kind one form of answer."""

    def __init__(self, name):
        self.name = name
        self.lsock = socket.socket()
        self.lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(1024)
        self.port = self.lsock.getsockname()[1]
        self.seen = {}  # request id -> times heard
        self.streaming = {}  # request id of a live channel -> when it ended (None: it goes on)
        self.mu = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                c, _ = self.lsock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        r = Reader(c)
        try:
            while self.one(c, r):
                pass
        except (EOFError, OSError, ValueError):
            pass
        finally:
            try:
                c.close()
            except OSError:
                pass

    def one(self, c, r):
        first, headers = r.head()
        method, target, _ = first.split(" ", 2)
        parts = target.split("?")[0].split("/")
        kind = parts[2] if len(parts) > 2 else ""
        rid = parts[3] if len(parts) > 3 else ""
        arg = parts[4] if len(parts) > 4 else ""
        with self.mu:
            self.seen[rid] = self.seen.get(rid, 0) + 1
        if hget(headers, "upgrade").lower() == "websocket":
            return self.websocket(c, r, headers, target, rid)
        chunked_in = "chunked" in hget(headers, "transfer-encoding").lower()
        length = int(hget(headers, "content-length", "0") or 0)
        expect = hget(headers, "expect").lower() == "100-continue"

        def read_body():
            if expect:
                c.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            return r.chunked() if chunked_in else r.exact(length)

        if kind == "early":
            # Answers before it reads the body (no 100 Continue), then reads it: the connection goes on.
            ident = self.ident(method, target, rid, b"", headers)
            if expect:
                # A client that waits for 100 Continue may never send the body: the site says it
                # will not read it, and closes.
                c.sendall(self.fixed(200, ident, ident.encode(), extra=b"Connection: close\r\n"))
                return False
            c.sendall(self.fixed(200, ident, ident.encode()))
            if chunked_in:
                r.chunked()
            else:
                r.exact(length)
            return True
        body = read_body()
        ident = self.ident(method, target, rid, body, headers)
        xb = ident.encode()
        if kind == "slow":
            time.sleep(int(arg or "3000") / 1000)
        if kind in ("plain", "slow"):
            c.sendall(self.fixed(200, ident, xb, head=method == "HEAD"))
        elif kind == "head":
            c.sendall(self.fixed(200, ident, xb, head=True))
        elif kind == "chunked":
            out = self.headline(200, ident) + b"Transfer-Encoding: chunked\r\n\r\n"
            for p in (xb[:7], xb[7:], b"|" + xb):
                out += b"%x\r\n%s\r\n" % (len(p), p)
            c.sendall(out + b"0\r\n\r\n")
        elif kind == "nocontent":
            c.sendall(self.headline(204, ident) + b"\r\n")
        elif kind == "nocontentcl":
            # A length on an answer that has no body: nothing of it follows.
            c.sendall(self.headline(204, ident) + b"Content-Length: 5\r\n\r\n")
        elif kind == "notmodcl":
            c.sendall(self.headline(304, ident) + ('ETag: "%s"\r\nContent-Length: 1234\r\n\r\n' % rid).encode())
        elif kind == "headchunked":
            # The head a GET would have, chunked; no body to a HEAD.
            out = self.headline(200, ident) + b"Transfer-Encoding: chunked\r\n\r\n"
            if method != "HEAD":
                out += b"%x\r\n%s\r\n0\r\n\r\n" % (len(xb), xb)
            c.sendall(out)
        elif kind == "trailers":
            c.sendall(self.headline(200, ident) + b"Transfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n" +
                      b"%x\r\n%s\r\n0\r\nX-Sum: 7\r\n\r\n" % (len(xb), xb))
        elif kind == "hints":
            c.sendall(b"HTTP/1.1 103 Early Hints\r\nLink: </%s.css>; rel=preload\r\n\r\n" % rid.encode() +
                      self.fixed(200, ident, xb))
        elif kind == "notmod":
            c.sendall(self.headline(304, ident) + ('ETag: "%s"\r\n\r\n' % rid).encode())
        elif kind in ("big", "bigc"):
            n = int(arg)
            data = pattern(ident, n)
            if kind == "big":
                c.sendall(self.headline(200, ident) + b"Content-Length: %d\r\n\r\n" % n)
                for i in range(0, n, 1 << 18):
                    c.sendall(data[i:i + (1 << 18)])
            else:
                c.sendall(self.headline(200, ident) + b"Transfer-Encoding: chunked\r\n\r\n")
                for i in range(0, n, 100000):
                    p = data[i:i + 100000]
                    c.sendall(b"%x\r\n%s\r\n" % (len(p), p))
                c.sendall(b"0\r\n\r\n")
        elif kind == "close":
            c.sendall(self.fixed(200, ident, xb, extra=b"Connection: close\r\n"))
            return False
        elif kind == "reset":
            # Promises more than it sends, then resets the connection.
            c.sendall(self.headline(200, ident) + b"Content-Length: 1000000\r\n\r\n" + pattern(ident, 50000))
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        elif kind == "cut":
            # A chunked answer that ends without its last chunk.
            c.sendall(self.headline(200, ident) + b"Transfer-Encoding: chunked\r\n\r\n" + b"5\r\nhello\r\n")
            c.shutdown(socket.SHUT_WR)
            return False
        else:
            c.sendall(self.fixed(404, ident, xb))
        return True

    def websocket(self, c, r, headers, target, rid):
        key = hget(headers, "sec-websocket-key")
        acc = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
        c.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: %s\r\nX-Site: %s\r\nX-Req-Id: %s\r\n\r\n" % (acc, self.name, rid)).encode())
        if target.split("/")[2] == "wsstream":
            return self.stream(c, rid)
        while True:
            op, payload = ws_read(r)
            if op == 8:
                c.sendall(ws_frame(8, payload[:2], False))
                return False
            if op == 9:
                c.sendall(ws_frame(10, payload, False))
                continue
            if op in (1, 2):
                c.sendall(ws_frame(op, ("%s|%s|" % (self.name, rid)).encode() + payload, False))

    def stream(self, c, rid):
        """A live channel that sends without end and never reads: only its connection's end (a write
        that fails) stops it. The session's end is recorded, for the check that none outlives its user."""
        with self.mu:
            self.streaming[rid] = None
        n = 0
        try:
            while True:
                c.sendall(ws_frame(2, ("%s|%s|%d|" % (self.name, rid, n)).encode() + b"v" * 16384, False))
                n += 1
                if n % 16 == 0:
                    time.sleep(0.001)  # some 200 MB/s at most: a window fills in a tenth of a second
        except OSError:
            pass
        with self.mu:
            self.streaming[rid] = time.monotonic()
        return False

    def ident(self, method, target, rid, body, headers):
        return "%s|%s|%s|%s|%s|%d|%s" % (self.name, method, target, rid, hashlib.sha256(body).hexdigest()[:16],
                                         len(body), hget(headers, "x-req-id"))

    def headline(self, status, ident):
        return ("HTTP/1.1 %d X\r\nX-Ident: %s\r\n" % (status, ident)).encode()

    def fixed(self, status, ident, body, head=False, extra=b""):
        out = self.headline(status, ident) + extra + b"Content-Length: %d\r\n\r\n" % len(body)
        return out if head else out + body


# ---- the programs ----------------------------------------------------------------------------------

class Programs(soak_stand.Stand):
    def __init__(self, build, kinds, faults=False):
        super().__init__(build)
        self.left = {}  # (site, request id) of a live channel whose user left -> (agent kind, when)
        ds = []
        domain = 700001
        for kind in kinds:
            for _ in range(2):
                ds.append({"domain": domain, "kind": kind, "site": Site("site%d" % domain), "key": None, "proc": None,
                           "epoch": 0, "changed": -100.0, "relay": soak_stand.Relay(self.agent_port) if faults else None})
                domain += 1
        self.start_agents(ds)

    def start_agent(self, d):
        target = "127.0.0.1:%d" % d["site"].port
        super().start_agent(d, ours_args=["-target", str(d["site"].port)], go_args=["-target", target, "-wakereads"])


# ---- the users -------------------------------------------------------------------------------------

class Tally:
    def __init__(self):
        self.mu = threading.Lock()
        self.counts = {}
        self.wrong = []
        self.slow = []  # (seconds, what) of every exchange, when the slowest are printed

    def add(self, what, detail=None):
        with self.mu:
            self.counts[what] = self.counts.get(what, 0) + 1
            if detail is not None and len(self.wrong) < 30:
                self.wrong.append("%s: %s" % (what, detail[:400]))

    def took(self, seconds, what):
        with self.mu:
            self.slow.append((seconds, what))


FAULTS = ("foreign", "lost", "unexpected-5xx", "corrupt", "stray-interim", "held", "dropped")
HELD = int(os.environ.get("SOAK_HELD", "10"))  # seconds a live channel may outlive its user


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def get(self, name):
        return hget(self.headers, name)


def read_answer(r, head_request=False, interims=None):
    while True:
        first, headers = r.head()
        status = int(first.split(" ")[1])
        if 100 <= status < 200 and status != 101:
            if interims is not None:
                interims.append(status)
            if status == 100:
                return Answer(100, headers, b"")
            continue
        break
    if head_request or status in (204, 304) or status == 101:
        return Answer(status, headers, b"")
    if "chunked" in hget(headers, "transfer-encoding").lower():
        return Answer(status, headers, r.chunked())
    if hget(headers, "content-length"):
        return Answer(status, headers, r.exact(int(hget(headers, "content-length"))))
    out, r.buf = r.buf, b""
    try:
        while True:
            r.fill()
            out += r.buf
            r.buf = b""
    except EOFError:
        pass
    return Answer(status, headers, out)


class User:
    def __init__(self, n, progs, tally, rounds, rng, slow):
        self.n, self.progs, self.tally, self.rounds, self.rng, self.slow = n, progs, tally, rounds, rng, slow
        self.token = "h.%s.s" % base64.urlsafe_b64encode(
            json.dumps({"UserID": 1000 + n, "Type": "accessToken"}).encode()).decode().rstrip("=")
        self.sock = None
        self.r = None
        self.seq = 0
        self.picked = []  # the domains and request ids of the exchange under way

    # -- the connection
    def connect(self):
        self.close()
        self.sock = socket.create_connection(("127.0.0.1", self.progs.public_port))
        self.history = []
        self.sock.settimeout(TIMEOUT)
        self.r = Reader(self.sock)

    def close(self):
        if self.sock:
            try:
                self.sock.close()
            except OSError:
                pass
        self.sock = None

    def pick(self, broken=False, upgrade=False, stoppable=False):
        ds = self.progs.domains
        if stoppable and not os.environ.get("SOAK_UNSTOPPABLE"):
            # Our agent over smux is never told that a stream's user left (smux version 1 has no
            # word for it): it relays a site that takes no notice until its connection ends, and
            # such floods would fill that connection for everyone else.
            ds = [d for d in ds if d["kind"] != "ours-smux"] or ds
        d = self.rng.choice(ds)
        self.picked.append("%s/%d" % (d["kind"], d["domain"]))
        with self.progs.mu:
            return d, d["key"], d["epoch"]

    def new_id(self):
        self.seq += 1
        rid = "u%d-%d-%d" % (self.n, self.seq, self.rng.randrange(1 << 30))
        self.picked.append(rid)
        return rid

    def request(self, d, key, method, kind, rid, arg="", body=None, chunked=False, expect=False, extra=""):
        path = "/k/%s/%s%s" % (kind, rid, "/" + arg if arg else "")
        head = "%s /zrp-soak/%s%s HTTP/1.1\r\nHost: tunnel.example\r\nAuthorization: Bearer %s\r\nX-Req-Id: %s\r\n%s" % (
            method, key, path, self.token, rid, extra)
        wire = b""
        if body is not None:
            if chunked:
                head += "Transfer-Encoding: chunked\r\n"
                for i in range(0, len(body), 70000):
                    p = body[i:i + 70000]
                    wire += b"%x\r\n%s\r\n" % (len(p), p)
                wire += b"0\r\n\r\n"
            else:
                head += "Content-Length: %d\r\n" % len(body)
                wire = body
        if expect:
            head += "Expect: 100-continue\r\n"
        head += "\r\n"
        return path, head.encode(), wire

    def expected(self, d, method, path, rid, body):
        body = body or b""
        return "%s|%s|%s|%s|%s|%d|%s" % (d["site"].name, method, path, rid, hashlib.sha256(body).hexdigest()[:16],
                                         len(body), rid)

    def judge(self, d, epoch, a, method, path, rid, body, kind, arg=""):
        """Sorts an answer: own, an acceptable failure, or a fault."""
        ident = a.get("x-ident")
        want = self.expected(d, method, path, rid, body if kind != "early" else b"")
        if a.status == 404 and not ident and (a.body.startswith(b"Proxy with key") or method == "HEAD"):
            return self.tally.add("stale-key")
        if a.status >= 500 and not ident:
            # The tunnel's own failure: fine only when the site broke or the agent went.
            with self.progs.mu:
                moved = d["epoch"] != epoch or time.monotonic() - d["changed"] < 1
            if moved:
                return self.tally.add("failed-reconnect")
            if kind in ("reset", "cut"):
                return self.tally.add("failed-site-broke")
            if kind == "early" and d["kind"].startswith("go-"):
                # Go's agent whose copy of the body to a site that answered and closed broke may
                # give up on the site's answer and answer 502 itself.
                return self.tally.add("failed-site-refused-body")
            return self.tally.add("unexpected-5xx", "%s %s %s%s -> %d %r at %.1f" % (
                d["kind"], method, path, " (%d bytes)" % len(body) if body else "", a.status, a.body[:200],
                time.monotonic() - START))
        if ident != want:
            return self.tally.add("foreign", "%s %s %s wanted %s got %d %s" % (d["kind"], method, path, want, a.status, ident))
        ok = True
        if kind in ("plain", "slow", "close", "early"):
            ok = a.status == 200 and a.body == (b"" if method == "HEAD" else want.encode())
        elif kind == "head":
            ok = a.status == 200 and a.body == b"" and a.get("content-length") == str(len(want))
        elif kind == "chunked":
            xb = want.encode()
            ok = a.status == 200 and a.body == xb + b"|" + xb
        elif kind in ("nocontent", "nocontentcl"):
            ok = a.status == 204 and a.body == b""
        elif kind == "notmodcl":
            ok = a.status == 304 and a.get("etag") == '"%s"' % rid
        elif kind == "headchunked":
            ok = a.status == 200 and a.body == (b"" if method == "HEAD" else want.encode())
        elif kind in ("trailers", "hints"):
            ok = a.status == 200 and a.body == want.encode()
        elif kind == "notmod":
            ok = a.status == 304 and a.get("etag") == '"%s"' % rid
        elif kind in ("big", "bigc"):
            ok = a.status == 200 and a.body == pattern(want, int(arg))
        elif kind in ("reset", "cut"):
            return self.tally.add("corrupt", "%s %s: a whole answer to a broken one" % (d["kind"], path))
        if a.get("connection").lower() == "close" and kind == "close":
            return self.tally.add("corrupt", "%s %s: the site's close reached the user" % (d["kind"], path))
        if not ok:
            with self.progs.mu:
                moved = d["epoch"] != epoch or time.monotonic() - d["changed"] < 1
            if moved and kind in ("big", "bigc") and pattern(want, int(arg)).startswith(a.body):
                # An answer without a length (an HTTP/1.0 user's) that the agent's reconnection cut
                # ends as a whole one would: the user cannot tell.
                return self.tally.add("failed-reconnect")
            return self.tally.add("corrupt", "%s %s %s: status %d, %d bytes%s" % (
                d["kind"], method, path, a.status, len(a.body), " (its agent reconnected)" if moved else ""))
        self.tally.add("own")

    # -- one exchange of each form
    def simple(self, method, kind, arg="", body=None, chunked=False, expect=False, extra=""):
        d, key, epoch = self.pick(broken=kind in ("reset", "cut"))
        rid = self.new_id()
        path, head, wire = self.request(d, key, method, kind, rid, arg, body, chunked, expect, extra)
        if self.sock is None:
            self.connect()
        before = "/".join(self.history[-3:]) or "(first)"
        self.history.append("%s:%s %s%s" % (d["kind"], method, kind, "+body" if body else ""))
        try:
            if expect:
                self.sock.sendall(head)
                interims = []
                a = read_answer(self.r, method == "HEAD", interims)
                if a.status == 100:
                    self.sock.sendall(wire)
                    a = read_answer(self.r, method == "HEAD")
            else:
                self.sock.sendall(head + wire)
                a = read_answer(self.r, method == "HEAD")
        except socket.timeout:
            self.tally.add("lost", "%s %s %s: no answer at %.1f after %s (the site heard it %d times)" % (
                d["kind"], method, path, time.monotonic() - START, before, d["site"].seen.get(rid, 0)))
            return self.close()
        except (EOFError, OSError, ValueError) as e:
            if kind in ("reset", "cut"):
                self.tally.add("broken-as-it-should")
            else:
                with self.progs.mu:
                    moved = d["epoch"] != epoch or time.monotonic() - d["changed"] < 1
                self.tally.add("failed-reconnect" if moved else "lost",
                               None if moved else "%s %s %s%s%s: %r at %.1f" % (
                                   d["kind"], method, path, " chunked" if chunked else "", " expect" if expect else "",
                                   e, time.monotonic() - START) + " after " + before)
            return self.close()
        self.judge(d, epoch, a, method, path, rid, body, kind, arg)
        if a.get("connection").lower() == "close":
            self.close()

    def pipelined(self):
        reqs = []
        wire = b""
        for kind, method, body in (("plain", "GET", None), ("plain", "POST", os.urandom(3000)),
                                   ("head", "HEAD", None), ("nocontent", "GET", None),
                                   ("chunked", "POST", b"x" * 100), ("big", "GET", None)):
            d, key, epoch = self.pick()
            rid = self.new_id()
            arg = "300000" if kind == "big" else ""
            path, head, w = self.request(d, key, method, kind, rid, arg, body)
            wire += head + w
            reqs.append((d, key, epoch, method, kind, rid, path, body, arg))
        self.connect()
        self.sock.sendall(wire)
        for i, (d, key, epoch, method, kind, rid, path, body, arg) in enumerate(reqs):
            try:
                a = read_answer(self.r, method == "HEAD")
            except socket.timeout:
                # A reconnection ends what it cuts at once; an answer that never comes is lost.
                self.tally.add("lost", "pipelined %d %s %s %s: no answer at %.1f" % (i, d["kind"], method, path, time.monotonic() - START))
                return self.close()
            except (EOFError, OSError, ValueError) as e:
                with self.progs.mu:
                    moved = any(x[0]["epoch"] != x[2] or time.monotonic() - x[0]["changed"] < 1 for x in reqs)
                self.tally.add("failed-reconnect" if moved else "lost",
                               None if moved else "pipelined %d %s %s %s: %r at %.1f" % (i, d["kind"], method, path, e, time.monotonic() - START))
                return self.close()
            self.judge(d, epoch, a, method, path, rid, body, kind, arg)
            if a.get("connection").lower() == "close" and i + 1 < len(reqs):
                # The rest is not answered on this connection (an answer that left a body unread,
                # such as a stale key's 404 to a POST); a client sends it again on a new one.
                self.tally.add("told-close")
                break
        self.close()

    def pipelined_uploads(self):
        """Uploads pipelined behind each other, one of them answered before the site read it."""
        reqs = []
        wire = b""
        for kind, method, body in (("plain", "PUT", os.urandom(200000)), ("early", "POST", os.urandom(150000)),
                                   ("plain", "POST", os.urandom(70000)), ("plain", "GET", None)):
            d, key, epoch = self.pick()
            rid = self.new_id()
            path, head, w = self.request(d, key, method, kind, rid, "", body)
            wire += head + w
            reqs.append((d, key, epoch, method, kind, rid, path, body))
        self.connect()
        threading.Thread(target=self.send_quietly, args=(self.sock, wire), daemon=True).start()
        for i, (d, key, epoch, method, kind, rid, path, body) in enumerate(reqs):
            try:
                a = read_answer(self.r, method == "HEAD")
            except socket.timeout:
                self.tally.add("lost", "pipelined upload %d %s %s %s: no answer at %.1f" % (
                    i, d["kind"], method, path, time.monotonic() - START))
                return self.close()
            except (EOFError, OSError, ValueError) as e:
                with self.progs.mu:
                    moved = any(x[0]["epoch"] != x[2] or time.monotonic() - x[0]["changed"] < 1 for x in reqs)
                self.tally.add("failed-reconnect" if moved else "lost",
                               None if moved else "pipelined upload %d %s %s %s: %r" % (i, d["kind"], method, path, e))
                return self.close()
            self.judge(d, epoch, a, method, path, rid, body, kind)
            if a.get("connection").lower() == "close":
                # The rest goes on a new connection, as a client does.
                self.tally.add("told-close")
                break
        self.close()

    @staticmethod
    def send_quietly(sock, data):
        try:
            sock.sendall(data)
        except OSError:
            pass

    def bad_chunk(self):
        """A user whose chunked upload breaks on the way (a chunk size that is no number): his mistake, 400."""
        d, key, epoch = self.pick()
        rid = self.new_id()
        path, head, _ = self.request(d, key, "POST", "plain", rid)
        first = os.urandom(self.rng.choice([100, 100000]))
        self.connect()
        try:
            self.sock.sendall(head.replace(b"\r\n\r\n", b"\r\nTransfer-Encoding: chunked\r\n\r\n") +
                              b"%x\r\n%s\r\nzz\r\n" % (len(first), first))
            a = read_answer(self.r)
        except socket.timeout:
            self.tally.add("lost", "%s bad chunk %s: no answer at %.1f" % (d["kind"], path, time.monotonic() - START))
            return self.close()
        except (EOFError, OSError, ValueError) as e:
            with self.progs.mu:
                moved = d["epoch"] != epoch or time.monotonic() - d["changed"] < 1
            self.tally.add("failed-reconnect" if moved else "lost", None if moved else "%s bad chunk %s: %r" % (d["kind"], path, e))
            return self.close()
        if a.status == 400 and not a.get("x-ident"):
            self.tally.add("refused-as-his-mistake")
        elif a.status == 404 and not a.get("x-ident"):
            self.tally.add("stale-key")
        else:
            with self.progs.mu:
                moved = d["epoch"] != epoch or time.monotonic() - d["changed"] < 1
            self.tally.add("failed-reconnect" if moved and a.status >= 500 else "unexpected-5xx" if a.status >= 500 else "corrupt",
                           "%s bad chunk %s -> %d %s" % (d["kind"], path, a.status, a.get("x-ident")))
        self.close()

    def http10(self):
        """An HTTP/1.0 user: one request per connection, the end of the body is the end of the stream."""
        d, key, epoch = self.pick()
        rid = self.new_id()
        kind, arg = self.rng.choice([("plain", ""), ("bigc", "300000"), ("chunked", "")])
        path = "/k/%s/%s%s" % (kind, rid, "/" + arg if arg else "")
        self.connect()
        self.sock.sendall(("GET /zrp-soak/%s%s HTTP/1.0\r\nHost: tunnel.example\r\nAuthorization: Bearer %s\r\n"
                           "X-Req-Id: %s\r\n\r\n" % (key, path, self.token, rid)).encode())
        try:
            a = read_answer(self.r)
        except socket.timeout:
            self.tally.add("lost", "%s 1.0 %s: no answer or no end at %.1f" % (d["kind"], path, time.monotonic() - START))
            return self.close()
        except (EOFError, OSError, ValueError) as e:
            with self.progs.mu:
                moved = d["epoch"] != epoch or time.monotonic() - d["changed"] < 1
            self.tally.add("failed-reconnect" if moved else "lost", None if moved else "%s 1.0 %s: %r" % (d["kind"], path, e))
            return self.close()
        self.judge(d, epoch, a, "GET", path, rid, None, kind, arg)
        self.close()

    def hangup(self):
        d, key, epoch = self.pick()
        rid = self.new_id()
        path, head, _ = self.request(d, key, "GET", "big", rid, "8000000")
        self.connect()
        self.sock.sendall(head)
        try:
            first, headers = self.r.head()
            status = int(first.split(" ")[1])
            if status != 200:
                # A failure's answer (a stale key's 404, the 502 of an agent that went) is short and
                # whole, and the connection stays: waiting for 200,000 bytes of it waits for ever.
                cl = hget(headers, "content-length")
                a = Answer(status, headers, self.r.exact(int(cl)) if cl else b"")
                self.judge(d, epoch, a, "GET", path, rid, None, "big", "8000000")
                return self.close()
            if hget(headers, "x-ident") != self.expected(d, "GET", path, rid, None):
                self.tally.add("foreign", "%s hang-up %s got %s" % (d["kind"], path, hget(headers, "x-ident")))
                return self.close()
            got = len(self.r.buf)
            self.r.buf = b""
            while got < 200000:
                self.r.fill()
                got += len(self.r.buf)
                self.r.buf = b""
        except socket.timeout:
            self.tally.add("lost", "%s hang-up %s: the answer stopped at %.1f" % (d["kind"], path, time.monotonic() - START))
            return self.close()
        except (EOFError, OSError, ValueError):
            pass
        self.close()
        self.tally.add("hung-up")

    def upload_hangup(self):
        d, key, epoch = self.pick()
        rid = self.new_id()
        path, head, _ = self.request(d, key, "PUT", "plain", rid)
        self.connect()
        self.sock.sendall(head.replace(b"\r\n\r\n", b"\r\nContent-Length: 5000000\r\n\r\n") + b"y" * 300000)
        self.close()
        self.tally.add("hung-up")

    def websocket(self):
        d, key, epoch = self.pick(upgrade=True)
        rid = self.new_id()
        self.connect()
        wkey = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /zrp-soak/%s/k/ws/%s HTTP/1.1\r\nHost: tunnel.example\r\nAuthorization: Bearer %s\r\n"
                           "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Key: %s\r\n\r\n" % (key, rid, self.token, wkey)).encode())
        try:
            first, headers = self.r.head()
            status = int(first.split(" ")[1])
            if status != 101:
                if status == 404:
                    self.tally.add("stale-key")
                elif status >= 500:
                    with self.progs.mu:
                        moved = d["epoch"] != epoch or time.monotonic() - d["changed"] < 1
                    self.tally.add("failed-reconnect" if moved else "unexpected-5xx",
                                   None if moved else "%s ws %s -> %d" % (d["kind"], rid, status))
                else:
                    self.tally.add("corrupt", "%s ws %s -> %d" % (d["kind"], rid, status))
                return self.close()
            for i in range(5):
                msg = ("%s-m%d-" % (rid, i)).encode() + os.urandom(self.rng.choice([10, 2000, 70000]))
                self.sock.sendall(ws_frame(2, msg, True))
                while True:
                    op, payload = ws_read(self.r)
                    if op in (1, 2):
                        break
                want = ("%s|%s|" % (d["site"].name, rid)).encode() + msg
                if payload != want:
                    self.tally.add("foreign", "%s ws %s message %d: %r" % (d["kind"], rid, i, payload[:80]))
                    return self.close()
            self.sock.sendall(ws_frame(8, b"\x03\xe8", True))
            self.tally.add("own")
        except socket.timeout:
            self.tally.add("lost", "%s ws %s: no echo" % (d["kind"], rid))
        except (EOFError, OSError, ValueError) as e:
            with self.progs.mu:
                moved = d["epoch"] != epoch or time.monotonic() - d["changed"] < 1
            self.tally.add("failed-reconnect" if moved else "lost", None if moved else "%s ws %s: %r" % (d["kind"], rid, e))
        self.close()

    def ws_leave(self):
        """A user who leaves a live WebSocket channel of a site that sends without end and takes no
        notice of his going: he checks the first messages are his own, then closes his connection or
        has it reset. The site's channel must end soon after (checked at the end of the run)."""
        d, key, epoch = self.pick(upgrade=True, stoppable=True)
        rid = self.new_id()
        self.connect()
        wkey = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /zrp-soak/%s/k/wsstream/%s HTTP/1.1\r\nHost: tunnel.example\r\nAuthorization: Bearer %s\r\n"
                           "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Key: %s\r\n\r\n" % (key, rid, self.token, wkey)).encode())
        try:
            first, headers = self.r.head()
            status = int(first.split(" ")[1])
            if status != 101:
                if status == 404:
                    self.tally.add("stale-key")
                elif status >= 500:
                    with self.progs.mu:
                        moved = d["epoch"] != epoch or time.monotonic() - d["changed"] < 1
                    self.tally.add("failed-reconnect" if moved else "unexpected-5xx",
                                   None if moved else "%s wsleave %s -> %d" % (d["kind"], rid, status))
                else:
                    self.tally.add("corrupt", "%s wsleave %s -> %d" % (d["kind"], rid, status))
                return self.close()
            for i in range(self.rng.choice([1, 3, 20])):
                op, payload = ws_read(self.r)
                if op == 8 and payload[2:] == b"backend url unavailable":
                    # The upgrade came first (version 2); the site's handshake then failed.
                    with self.progs.mu:
                        moved = d["epoch"] != epoch or time.monotonic() - d["changed"] < 1
                    self.tally.add("failed-reconnect" if moved else "site-unavailable",
                                   None if moved else "%s wsleave %s: the site's handshake failed" % (d["kind"], rid))
                    return self.close()
                want = ("%s|%s|%d|" % (d["site"].name, rid, i)).encode()
                if op != 2 or not payload.startswith(want):
                    self.tally.add("foreign", "%s wsleave %s message %d: %r" % (d["kind"], rid, i, payload[:80]))
                    return self.close()
        except socket.timeout:
            self.tally.add("lost", "%s wsleave %s: no message" % (d["kind"], rid))
            return self.close()
        except (EOFError, OSError, ValueError) as e:
            with self.progs.mu:
                moved = d["epoch"] != epoch or time.monotonic() - d["changed"] < 1
            self.tally.add("failed-reconnect" if moved else "lost", None if moved else "%s wsleave %s: %r" % (d["kind"], rid, e))
            return self.close()
        if self.rng.random() < 0.5:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        else:
            self.sock.shutdown(socket.SHUT_WR)
        with self.progs.mu:
            self.progs.left[(d["site"], rid)] = (d["kind"], time.monotonic())
        self.close()
        self.tally.add("left-live-channel")

    def run(self):
        forms = {
            "get": lambda: self.simple("GET", "plain"),
            "post": lambda: self.simple("POST", "plain", body=os.urandom(self.rng.choice([0, 10, 5000, 65536, 65537, 200000]))),
            "chunked": lambda: self.simple("POST", "chunked", body=os.urandom(self.rng.choice([1, 4000, 300000])), chunked=True),
            "head": lambda: self.simple("HEAD", "head"),
            "headplain": lambda: self.simple("HEAD", "plain"),
            "nocontent": lambda: self.simple("GET", "nocontent"),
            "notmod": lambda: self.simple("GET", "notmod", extra='If-None-Match: "x"\r\n'),
            "oddheads": lambda: self.simple(*self.rng.choice([
                ("GET", "nocontentcl"), ("GET", "notmodcl"), ("HEAD", "headchunked"), ("GET", "headchunked"),
                ("GET", "trailers"), ("POST", "hints")])),
            "big": lambda: self.simple("GET", "big", arg=str(self.rng.choice([70000, 1000000, 3000000]))),
            "bigc": lambda: self.simple("GET", "bigc", arg=str(self.rng.choice([70000, 1000000]))),
            "upload": lambda: self.simple("PUT", "plain", body=os.urandom(2000000)),
            "expect": lambda: self.simple("PUT", "plain", body=os.urandom(self.rng.choice([100, 300000])), expect=True),
            "expectchunked": lambda: self.simple("POST", "chunked", body=os.urandom(500000), chunked=True, expect=True),
            "close": lambda: self.simple("GET", "close"),
            "reset": lambda: self.simple("GET", "reset"),
            "cut": lambda: self.simple("GET", "cut"),
            "early": lambda: self.simple("POST", "early", body=os.urandom(self.rng.choice([100, 1000000]))),
            "earlyexpect": lambda: self.simple("POST", "early", body=os.urandom(300000), expect=True),
            "pipelined": self.pipelined,
            "pipelineduploads": self.pipelined_uploads,
            "http10": self.http10,
            "badchunk": self.bad_chunk,
            "closing": lambda: self.simple("GET", "big", arg="500000", extra="Connection: close\r\n"),
            "hangup": self.hangup,
            "uploadhangup": self.upload_hangup,
            "websocket": self.websocket,
            "wsleave": self.ws_leave,
        }
        names = [n for n in FORMS if n in forms] if FORMS else list(forms)
        try:
            for i in range(self.rounds):
                self.picked = []
                began = time.monotonic()
                if self.slow and i % 10 == 0:
                    name = "slow"
                    self.simple("GET", "slow", arg="3000")
                else:
                    name = self.rng.choice(names)
                    forms[name]()
                if SLOWEST:
                    self.tally.took(time.monotonic() - began, "%s by user %d from %.1f: %s" % (
                        name, self.n, began - START, " ".join(self.picked)))
        except Exception as e:  # a fault of the soak itself
            self.tally.add("soak-error", repr(e))
        self.close()


def held_check(progs, tally):
    """Every live channel whose user left ends at its site within HELD seconds of his going, or it
    is held. Our agent over smux is not told: smux version 1 has no word to stop an agent's writing
    (the tunnel drops the bytes), and ours relays them until its connection ends."""
    with progs.mu:
        left = dict(progs.left)
    deadline = time.monotonic() + HELD + 5
    worst = {}
    for (site, rid), (kind, at) in sorted(left.items(), key=lambda x: x[1][1]):
        while True:
            with site.mu:
                ended = site.streaming.get(rid, "unknown")
            if ended is not None or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        if ended == "unknown":
            continue  # its session never reached the site
        if ended is None or ended - at > HELD:
            if kind == "ours-smux":
                tally.add("held-smux-v1")
            else:
                tally.add("held", "%s live channel %s still sent %s after its user left" % (
                    kind, rid, "for ever" if ended is None else "%.1f s" % (ended - at)))
        else:
            worst[kind] = max(worst.get(kind, 0.0), ended - at)
            tally.add("channel-ended")
    for kind in sorted(worst):
        print("soak: a live channel behind %s ended at its site at most %.1f s after its user left" % (kind, worst[kind]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--users", type=int, default=24)
    ap.add_argument("--rounds", type=int, default=150)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--reconnect-every", type=float, default=4.0)
    ap.add_argument("--agents", default="ours-yamux,ours-smux,go-yamux,go-smux")
    ap.add_argument("--build", default=os.environ.get("ZC_CHECK_BUILD", os.path.join(ROOT, "build-check")))
    ap.add_argument("--faults", action="store_true")
    a = ap.parse_args()
    progs = Programs(a.build, a.agents.split(","), a.faults)
    tally = Tally()
    stop = threading.Event()

    def reconnector():
        progs.reconnect_turns(tally, random.Random(a.seed + 7), a.reconnect_every, a.faults, stop,
                              before=lambda d: progs.still_there(d, tally))
    users = [User(i, progs, tally, a.rounds, random.Random(a.seed * 1000 + i), slow=i < 2) for i in range(a.users)]
    threads = [threading.Thread(target=u.run) for u in users]
    start = time.monotonic()
    rt = None
    if a.reconnect_every > 0:
        rt = threading.Thread(target=reconnector, daemon=True)
        rt.start()
    steps = []  # (what, when it ended) of the run's steps

    def step(what):
        steps.append((what, time.monotonic() - start))
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        step("users")
        stop.set()
        if rt:
            rt.join(30)
        step("reconnector")
        for d in progs.domains:
            progs.still_there(d, tally)
        held_check(progs, tally)
        step("held check")
    finally:
        stop.set()
        if rt:
            rt.join(30)
        progs.stop()
        step("stop")
    took = time.monotonic() - start
    print("soak: %d users x %d rounds, agents %s, %.1f s" % (a.users, a.rounds, a.agents, took))
    if SLOWEST:
        print("soak: the steps ended at " + ", ".join("%s %.1f s" % x for x in steps))
        print("soak: the %d slowest exchanges" % SLOWEST)
        for seconds, what in sorted(tally.slow, reverse=True)[:SLOWEST]:
            print("  %6.1f s  %s" % (seconds, what))
    for k in sorted(tally.counts):
        print("  %-20s %d" % (k, tally.counts[k]))
    for w in tally.wrong:
        print("  " + w)
    bad = sum(tally.counts.get(k, 0) for k in FAULTS + ("soak-error",))
    print("soak: %s" % ("FAULTS %d" % bad if bad else "every answer its own"))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
