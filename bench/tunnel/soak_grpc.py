#!/usr/bin/python3
"""The gRPC port's soak: many callers at once through the tunnel server's gRPC port to several
domains' sites, each checking that every message it gets is its own, then (with --hostile) the
port's HTTP/2 against hostile callers.

    bench/tunnel/soak_grpc.py [--callers N] [--channels N] [--rounds N] [--seed S]
                              [--reconnect-every SECONDS] [--agents ours-yamux,ours-smux,go-yamux,go-smux]
                              [--hostile] [--build DIR] [--faults]

The tunnel server runs as zrp_host (its stand-in back end admits every agent and user token);
behind it, two domains for each agent kind named (our multiplexers' agent zrp_soak_agent, Go's
yamux and smux agent muxpeer, which pipes HTTP/2 streams to the site's gRPC server), every site
on the same VMS node name and with the same camera ids, half of them agents that share live-media
frames. Each site is a gRPC server of Debian's grpcio in this process that names its domain, its
node and the caller's call id in every message.

Callers share a few gRPC channels (HTTP/2 connections to the port) and go from domain to domain
at random: unary calls with messages up to near gRPC's 4 MiB limit, server-streaming calls of
many messages, client-streaming and bidirectional calls, calls given up mid-stream, calls whose
deadline passes at a silent site, site statuses (each must reach the caller unchanged), sites
that reset their stream mid-answer, and live media: of an agent that shares frames (the same
cache keys in every domain, so a frame of another domain shows) and of one that does not. A
reconnector makes agents reconnect now and then while calls are in flight (calls of that domain
may then fail; none may get another's messages). With --faults every agent dials through a relay of
its own (soak_stand.Relay), and the reconnector's turns go in threes: a reconnection, a stall of a
second and then a cut of both sides (resets), a cut of the tunnel server's side only; the agent
connects again at once after each cut.

Prints a tally per outcome, the first wrong answers, how far past its deadline a call ended, and
the tunnel server's memory, threads and calls in flight before and after; exits 1 when a message
was foreign or out of order, a status was changed, a call hung past its deadline, or the process
did not come back (its calls in flight, its threads, the sites' open calls). --hostile then sends
the port SETTINGS and PING floods, WINDOW_UPDATE overflows, a head of endless CONTINUATION frames,
rapid resets, HPACK table games and callers that never read, each on connections of its own, and
tells the tunnel server's memory and CPU per probe and that calls of others were served
meanwhile. All traffic stays on 127.0.0.1; the run ends by itself.

The programs come from the checking build (build-check/, or --build): the targets zrp_host,
zrp_soak_agent and zc_muxpeer; the figures of memory mean most from the optimised build
(scripts/bench's, ZC_BENCH=ON), the checking build's sanitizer keeps freed memory a while.
Environment: SOAK_LOG (the tunnel server's log, /tmp/soak-grpc-host.log), SOAK_LOG_LEVEL ("error").
Run with /usr/bin/python3 (Debian's grpcio).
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
from concurrent import futures

import grpc

import soak_stand

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SHARES = '["agent.cap.grpc.video.optimization"]'
NODE = "node-1"  # every site's: channels are per connection, not per node name
MAX_MSG = 4 << 20  # gRPC's default limit of a received message
FAULTS = ("foreign", "corrupt", "wrong-status", "lost", "late", "failed")


def token(user):
    """An access token of the user, as the stand-in back end reads it."""
    claims = json.dumps({"UserID": user, "Type": "accessToken"}).encode()
    return "h.%s.s" % base64.urlsafe_b64encode(claims).decode().rstrip("=")


def pattern(ident, n):
    seed = hashlib.sha256(ident.encode()).digest()
    return (seed * (n // len(seed) + 1))[:n]


def digest(b):
    return hashlib.sha1(b).hexdigest()[:12]


# ---- protobuf bits of the media calls --------------------------------------------------------------

def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def field(num, data):
    return varint(num << 3 | 2) + varint(len(data)) + data


def read_varint(data, i):
    n, shift = 0, 0
    while True:
        b = data[i]
        n |= (b & 0x7F) << shift
        i += 1
        shift += 7
        if not b & 0x80:
            return n, i


def first_field(data):
    if not data or data[0] != 0x0A:
        return None
    n, i = read_varint(data, 1)
    return data[i:i + n]


def body_of(sample):
    inner = first_field(sample)
    if inner is None:
        return None
    return first_field(inner) if inner else b""


def live_request(cam):
    return field(2, field(1, ("hosts/%s/DeviceVorne.%d/SourceEndpoint.video:0:0" % (NODE, cam)).encode()))


def media_frame(domain, cam, j, size):
    head = ("%s|%s|cam%d|%d|" % (domain, NODE, cam, j)).encode()
    return head + pattern("%s/%d/%d" % (domain, cam, j), size)


# ---- the sites -------------------------------------------------------------------------------------

class Site:
    """A domain's gRPC server: every message names its domain, node and the caller's call id."""

    def __init__(self, domain, shares):
        self.domain = str(domain)
        self.shares = shares
        self.mu = threading.Lock()
        self.open = 0
        self.sent_shared = {}  # (peer, key) -> True once its data went on that connection
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=512),
                                  options=[("grpc.max_receive_message_length", MAX_MSG),
                                           ("grpc.max_send_message_length", MAX_MSG)])
        self.server.add_generic_rpc_handlers((self,))
        self.port = self.server.add_insecure_port("127.0.0.1:0")
        self.server.start()

    def tag(self, rid):
        return ("%s|%s|%s|" % (self.domain, NODE, rid)).encode()

    def tracked(self, fn):
        def run(req, ctx):
            with self.mu:
                self.open += 1
            try:
                return fn(req, ctx)
            finally:
                with self.mu:
                    self.open -= 1

        def run_gen(req, ctx):
            with self.mu:
                self.open += 1
            try:
                yield from fn(req, ctx)
            finally:
                with self.mu:
                    self.open -= 1
        return run, run_gen

    def service(self, details):
        m = details.method
        md = dict(details.invocation_metadata)
        rid = md.get("x-call-id", "")
        if m == "/soak.Echo/Unary":
            def unary(req, ctx):
                size = int(md.get("x-size", "0"))
                return self.tag(rid) + digest(req).encode() + b"|" + pattern(rid, size)
            return grpc.unary_unary_rpc_method_handler(self.tracked(unary)[0])
        if m == "/soak.Echo/Count":
            def count(req, ctx):
                n, size, gap = req.decode().split()
                for i in range(int(n)):
                    if float(gap):
                        time.sleep(float(gap))
                    yield self.tag(rid) + b"%d|" % i + pattern(rid + str(i), int(size))
                ctx.set_trailing_metadata((("x-domain", self.domain), ("x-call-id", rid)))
            return grpc.unary_stream_rpc_method_handler(self.tracked(count)[1])
        if m == "/soak.Echo/Sum":
            def total(requests, ctx):
                h = hashlib.sha1()
                n = 0
                for r in requests:
                    if not r.startswith(b"%s|%d|" % (rid.encode(), n)):
                        return self.tag(rid) + b"out-of-order"
                    h.update(r)
                    n += 1
                return self.tag(rid) + b"%d|%s" % (n, h.hexdigest()[:12].encode())
            return grpc.stream_unary_rpc_method_handler(self.tracked(total)[0])
        if m == "/soak.Echo/Chat":
            def chat(requests, ctx):
                for r in requests:
                    yield self.tag(rid) + r
            return grpc.stream_stream_rpc_method_handler(self.tracked(chat)[1])
        if m == "/soak.Echo/Status":
            def status(req, ctx):
                ctx.abort(getattr(grpc.StatusCode, md.get("x-code", "NOT_FOUND")), "%s|%s" % (self.domain, rid))
            return grpc.unary_unary_rpc_method_handler(self.tracked(status)[0])
        if m == "/soak.Echo/Silent":
            def silent(req, ctx):
                # Says nothing until its caller's deadline has passed (or at most 30 s).
                ended = threading.Event()
                ctx.add_callback(ended.set)
                ended.wait(30)
                return self.tag(rid)
            return grpc.unary_unary_rpc_method_handler(self.tracked(silent)[0])
        if m == "/soak.Echo/Reset":
            def reset(req, ctx):
                yield self.tag(rid) + b"0|"
                yield self.tag(rid) + b"1|"
                ctx.cancel()
                yield self.tag(rid) + b"2|"
            return grpc.unary_stream_rpc_method_handler(self.tracked(reset)[1])
        if m == "/tolvane.bl.media.MediaService/Stream":
            def stream(requests, ctx):
                first = next(requests, b"")
                cam = 0
                if first[:1] == b"\x12":  # MediaRequest{endpoint: EndpointRef{access_point}}
                    n, i = read_varint(first, 1)
                    ap = first_field(first[i:i + n]) or b""
                    if b"DeviceVorne." in ap:
                        cam = int(ap.split(b"DeviceVorne.")[1].split(b"/")[0])
                frames, size = int(md.get("x-frames", "20")), int(md.get("x-frame-size", "1000"))
                sharing = md.get("x-grpc-optimization-enable") == "true"
                peer = ctx.peer()
                for j in range(frames):
                    data = media_frame(self.domain, cam, j, size)
                    if not sharing:
                        yield field(1, field(1, data))
                        continue
                    key = struct.pack(">BBH", cam, size >> 12 & 0xFF, j)  # the same in every domain
                    big = 0x02 if len(data) >= 65528 else 0
                    with self.mu:
                        first_here = (peer, key) not in self.sent_shared
                        self.sent_shared[(peer, key)] = True
                    if first_here:
                        yield field(1, field(1, data + key + bytes([0xF0 | big])))
                    else:
                        yield field(1, field(1, key + bytes([0xF1 | big])))
                ctx.set_trailing_metadata((("x-domain", self.domain), ("x-call-id", rid)))
            return grpc.stream_stream_rpc_method_handler(self.tracked(stream)[1])
        return None


# ---- the programs ----------------------------------------------------------------------------------

class Programs(soak_stand.Stand):
    def __init__(self, build, kinds, faults=False):
        self.log = open(os.environ.get("SOAK_LOG", "/tmp/soak-grpc-host.log"), "w")
        super().__init__(build, self.log)
        ds = []
        domain = 710001
        for kind in kinds:
            for shares in (True, False):
                ds.append({"domain": str(domain), "kind": kind, "site": Site(domain, shares), "shares": shares,
                           "key": None, "proc": None, "epoch": 0, "changed": -100.0,
                           "relay": soak_stand.Relay(self.agent_port) if faults else None})
                domain += 1
        self.start_agents(ds)

    def start_agent(self, d):
        caps = SHARES if d["shares"] else "[]"
        info = json.dumps({"domain_id": "{domain}", "version": "1.0.0", "sign_token": "{token}",
                           "vms_info": {"currentNode": {"name": NODE}}, "device_type": "vms/on-site",
                           "capabilities": {"vms_caps": json.loads(caps)}})
        site = "127.0.0.1:%d" % d["site"].port
        super().start_agent(d, ours_args=["-target", str(d["site"].port), "-node", NODE, "-caps", caps],
                            go_info=info, go_args=["-target", site, "-grpctarget", site])

    def metric(self, name):
        with urllib.request.urlopen("http://127.0.0.1:%d/zc/v1/metrics" % self.internal_port) as f:
            for line in f.read().decode().splitlines():
                if line.startswith(name + " "):
                    return float(line.split()[1])
        return None

    def host_stats(self):
        pid = self.host.pid
        rss = threads = 0
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1]) // 1024
                if line.startswith("Threads:"):
                    threads = int(line.split()[1])
        with open("/proc/%d/stat" % pid) as f:
            parts = f.read().rsplit(")", 1)[1].split()
        cpu = (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")
        return {"rss_mib": rss, "threads": threads, "cpu_s": cpu}

    def stop(self):
        super().stop()
        for d in self.domains:
            d["site"].server.stop(0)


# ---- the callers -----------------------------------------------------------------------------------

class Tally:
    def __init__(self):
        self.mu = threading.Lock()
        self.counts = {}
        self.wrong = []
        self.overshoot = 0.0

    def add(self, what, detail=None):
        with self.mu:
            self.counts[what] = self.counts.get(what, 0) + 1
            if detail and what in FAULTS and len(self.wrong) < 30:
                self.wrong.append("%s: %s" % (what, detail))


class Caller:
    def __init__(self, n, progs, tally, channels, rounds, rng):
        self.n, self.progs, self.tally, self.channels, self.rounds, self.rng = n, progs, tally, channels, rounds, rng
        self.seq = 0

    def md(self, d, key, rid, extra=()):
        return [("x-reroz-connkey", key), ("authorization", "Bearer " + token(1000 + self.n)), ("x-call-id", rid)] + \
            list(extra)

    def run(self):
        forms = [self.unary, self.unary, self.big, self.count, self.sum, self.chat, self.give_up, self.deadline,
                 self.status, self.reset, self.media, self.media]
        for _ in range(self.rounds):
            d = self.rng.choice(self.progs.domains)
            with self.progs.mu:
                key, epoch = d["key"], d["epoch"]
            self.seq += 1
            rid = "c%d-%d-%s" % (self.n, self.seq, d["domain"])
            ch = self.rng.choice(self.channels)
            form = self.rng.choice(forms)
            start = time.monotonic()
            try:
                form(ch, d, key, rid)
            except grpc.RpcError as e:
                self.judge_error(d, epoch, start, form.__name__, rid, e)
            except AssertionError as e:
                self.tally.add(str(e.args[0]), "%s %s: %s" % (form.__name__, rid, e.args[1] if len(e.args) > 1 else ""))

    def judge_error(self, d, epoch, start, form, rid, e):
        with self.progs.mu:
            moved = d["epoch"] != epoch or time.monotonic() - d["changed"] < 2
        if moved:
            self.tally.add("reconnecting: " + e.code().name)
            return
        self.tally.add("failed", "%s %s: %s %s" % (form, rid, e.code().name, e.details()))

    def check(self, cond, what, detail):
        if not cond:
            raise AssertionError(what, detail)

    def tag(self, d, rid):
        return ("%s|%s|%s|" % (d["domain"], NODE, rid)).encode()

    def own(self, d, rid, msg, form):
        t = self.tag(d, rid)
        if not msg.startswith(t):
            # Another domain's, another call's, or broken.
            foreign = msg.split(b"|", 3)[:3]
            self.check(False, "foreign" if len(foreign) == 3 else "corrupt", "%s %s got %r" % (form, rid, msg[:60]))
        return msg[len(t):]

    def unary(self, ch, d, key, rid):
        size = self.rng.choice([0, 10, 5000, 70000])
        req = os.urandom(self.rng.choice([0, 100, 20000]))
        got = ch.unary_unary("/soak.Echo/Unary")(req, metadata=self.md(d, key, rid, [("x-size", str(size))]), timeout=60)
        rest = self.own(d, rid, got, "unary")
        self.check(rest == digest(req).encode() + b"|" + pattern(rid, size), "corrupt", "unary %s" % rid)
        self.tally.add("ok-unary")

    def big(self, ch, d, key, rid):
        # Near gRPC's limit both ways.
        up = os.urandom(MAX_MSG - self.rng.choice([64, 1 << 16]))
        down = MAX_MSG - 200
        got = ch.unary_unary("/soak.Echo/Unary")(up, metadata=self.md(d, key, rid, [("x-size", str(down))]), timeout=60)
        rest = self.own(d, rid, got, "big")
        self.check(rest == digest(up).encode() + b"|" + pattern(rid, down), "corrupt", "big %s" % rid)
        self.tally.add("ok-big")

    def count(self, ch, d, key, rid):
        n, size = self.rng.choice([(200, 100), (50, 30000), (5, 300000)])
        call = ch.unary_stream("/soak.Echo/Count")(b"%d %d 0" % (n, size), metadata=self.md(d, key, rid), timeout=60)
        i = 0
        for m in call:
            rest = self.own(d, rid, m, "count")
            self.check(rest == b"%d|" % i + pattern(rid + str(i), size), "corrupt", "count %s message %d" % (rid, i))
            i += 1
        self.check(i == n, "corrupt", "count %s: %d of %d" % (rid, i, n))
        tr = dict(call.trailing_metadata())
        self.check(tr.get("x-domain") == d["domain"] and tr.get("x-call-id") == rid, "foreign", "count trailers %r" % tr)
        self.tally.add("ok-count")

    def sum(self, ch, d, key, rid):
        n = self.rng.choice([1, 30, 300])
        msgs = [b"%s|%d|" % (rid.encode(), i) + os.urandom(self.rng.choice([10, 3000])) for i in range(n)]
        h = hashlib.sha1()
        for m in msgs:
            h.update(m)
        got = ch.stream_unary("/soak.Echo/Sum")(iter(msgs), metadata=self.md(d, key, rid), timeout=60)
        rest = self.own(d, rid, got, "sum")
        self.check(rest == b"%d|%s" % (n, h.hexdigest()[:12].encode()), "corrupt", "sum %s: %r" % (rid, rest))
        self.tally.add("ok-sum")

    def chat(self, ch, d, key, rid):
        n = self.rng.choice([1, 20, 100])
        msgs = [b"%s:%d:" % (rid.encode(), i) + os.urandom(self.rng.choice([5, 2000])) for i in range(n)]
        got = list(ch.stream_stream("/soak.Echo/Chat")(iter(msgs), metadata=self.md(d, key, rid), timeout=60))
        self.check(len(got) == n, "corrupt", "chat %s: %d of %d" % (rid, len(got), n))
        for i, m in enumerate(got):
            self.check(self.own(d, rid, m, "chat") == msgs[i], "corrupt", "chat %s message %d" % (rid, i))
        self.tally.add("ok-chat")

    def give_up(self, ch, d, key, rid):
        # Many messages, slowly; the caller leaves after a few (no deadline).
        call = ch.unary_stream("/soak.Echo/Count")(b"1000 1000 0.01", metadata=self.md(d, key, rid))
        k = self.rng.choice([1, 3, 10])
        for i, m in enumerate(call):
            self.check(self.own(d, rid, m, "give-up").startswith(b"%d|" % i), "corrupt", "give-up %s" % rid)
            if i + 1 == k:
                break
        call.cancel()
        self.tally.add("ok-given-up")

    def deadline(self, ch, d, key, rid):
        limit = self.rng.choice([0.3, 1.0, 2.0])
        start = time.monotonic()
        try:
            ch.unary_unary("/soak.Echo/Silent")(b"", metadata=self.md(d, key, rid), timeout=limit)
            self.check(False, "wrong-status", "silent %s answered" % rid)
        except grpc.RpcError as e:
            took = time.monotonic() - start
            with self.tally.mu:
                self.tally.overshoot = max(self.tally.overshoot, took - limit)
            if e.code() != grpc.StatusCode.DEADLINE_EXCEEDED:
                raise
            self.check(took < limit + 5, "late", "deadline %s ended %.1f s after %.1f s" % (rid, took, limit))
        self.tally.add("ok-deadline")

    def status(self, ch, d, key, rid):
        code = self.rng.choice(["NOT_FOUND", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
                                "UNAVAILABLE", "ABORTED", "INVALID_ARGUMENT"])
        try:
            ch.unary_unary("/soak.Echo/Status")(b"", metadata=self.md(d, key, rid, [("x-code", code)]), timeout=60)
            self.check(False, "wrong-status", "status %s answered" % rid)
        except grpc.RpcError as e:
            if e.code().name == code and e.details() == "%s|%s" % (d["domain"], rid):
                self.tally.add("ok-status")
                return
            if e.details().startswith("Received http2 header with status"):
                # The tunnel's own HTTP answer (502, 503: gRPC's UNAVAILABLE, which the site may
                # have been asked for too), not another call's status: judged as a failure.
                raise
            if e.code().name == code:
                self.check(False, "foreign", "status %s: %s" % (rid, e.details()))
            if e.code() in (grpc.StatusCode.UNIMPLEMENTED, grpc.StatusCode.UNAVAILABLE, grpc.StatusCode.INTERNAL):
                raise  # the transport's: judged as a failure
            self.check(False, "wrong-status", "status %s: %s instead of %s" % (rid, e.code().name, code))

    def reset(self, ch, d, key, rid):
        got = []
        try:
            for m in ch.unary_stream("/soak.Echo/Reset")(b"", metadata=self.md(d, key, rid), timeout=60):
                got.append(self.own(d, rid, m, "reset"))
            self.check(False, "wrong-status", "reset %s ended well" % rid)
        except grpc.RpcError as e:
            if e.code() not in (grpc.StatusCode.CANCELLED, grpc.StatusCode.INTERNAL):
                raise
            self.check(got == [b"0|", b"1|"][:len(got)], "corrupt", "reset %s: %r" % (rid, got))
            self.tally.add("ok-reset-" + e.code().name.lower())

    def media(self, ch, d, key, rid):
        cam = self.rng.choice([1, 2])
        frames = self.rng.choice([10, 40])
        size = self.rng.choice([1000, 70000])
        call = ch.stream_stream("/tolvane.bl.media.MediaService/Stream")(
            iter([live_request(cam)]),
            metadata=self.md(d, key, rid, [("x-frames", str(frames)), ("x-frame-size", str(size))]), timeout=60)
        j = 0
        try:
            for m in call:
                body = body_of(m)
                want = media_frame(d["domain"], cam, j, size)
                if body != want:
                    mixed = body is not None and body.split(b"|", 1)[0] != d["domain"].encode()
                    self.check(False, "foreign" if mixed else "corrupt",
                               "media %s frame %d: %r" % (rid, j, (body or b"")[:40]))
                j += 1
        except grpc.RpcError as e:
            if e.code() == grpc.StatusCode.INTERNAL and "not found in shared cache" in (e.details() or ""):
                # A reference that came before the call that carried its data was served (the
                # sharing's own limit: 0.4 s of retries).
                self.tally.add("media-reference-too-early")
                return
            raise
        self.check(j == frames, "corrupt", "media %s: %d of %d frames" % (rid, j, frames))
        tr = dict(call.trailing_metadata())
        self.check(tr.get("x-domain") == d["domain"] and tr.get("x-call-id") == rid, "foreign", "media trailers %r" % tr)
        self.tally.add("ok-media-shared" if d["shares"] else "ok-media")


# ---- hostile callers -------------------------------------------------------------------------------

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(ftype, flags, sid, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", sid) + payload


def hint(n, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if n < limit:
        return bytes([first | n])
    out = bytes([first | limit])
    n -= limit
    while n >= 128:
        out += bytes([(n & 0x7F) | 0x80])
        n >>= 7
    return out + bytes([n])


def literal(name, value, index=False):
    # Literal with incremental indexing (0x40) or without (0x00), new name.
    return bytes([0x40 if index else 0x00]) + hint(len(name), 7) + name + hint(len(value), 7) + value


def call_head(d, path=b"/soak.Echo/Unary", extra=b""):
    return (literal(b":method", b"POST") + literal(b":scheme", b"http") + literal(b":path", path) +
            literal(b":authority", b"x") + literal(b"content-type", b"application/grpc") + literal(b"te", b"trailers") +
            literal(b"x-reroz-connkey", d["key"].encode()) + literal(b"authorization", b"Bearer " + token(7).encode()) +
            literal(b"x-call-id", b"hostile") + extra)


def grpc_msg(b):
    return b"\x00" + struct.pack(">I", len(b)) + b


def hostile_conn(progs):
    s = socket.create_connection(("127.0.0.1", progs.grpc_port))
    s.settimeout(30)
    return s


def send_quietly(s, data):
    try:
        s.sendall(data)
        return True
    except OSError:
        return False


def drain(s, limit=30):
    """Reads until the server ends the connection (or the limit); the bytes read."""
    n = 0
    s.settimeout(limit)
    try:
        while True:
            b = s.recv(1 << 16)
            if not b:
                return n, True
            n += len(b)
    except OSError:
        return n, False


HOLDING = ("a caller who never reads", "a zero window")


def probes(progs):
    d = progs.domains[0]
    out = []

    def settings_flood():
        s = hostile_conn(progs)
        ok = send_quietly(s, PREFACE + frame(4, 0, 0) + frame(4, 0, 0) * 200000)
        return "sent all" if ok else "cut off", s

    def ping_flood():
        s = hostile_conn(progs)
        ok = send_quietly(s, PREFACE + frame(4, 0, 0) + frame(6, 0, 0, b"12345678") * 200000)
        return "sent all" if ok else "cut off", s

    def window_overflow():
        s = hostile_conn(progs)
        send_quietly(s, PREFACE + frame(4, 0, 0) + frame(8, 0, 0, struct.pack(">I", 0x7FFFFFFF)) * 2)
        return "%d bytes, closed %s" % drain(s), None

    def stream_window_overflow():
        s = hostile_conn(progs)
        send_quietly(s, PREFACE + frame(4, 0, 0) + frame(1, 0x4, 1, call_head(d, b"/soak.Echo/Silent")) +
                     frame(8, 0, 1, struct.pack(">I", 0x7FFFFFFF)) * 2)
        time.sleep(0.5)
        return "stream reset, connection kept" if send_quietly(s, frame(6, 0, 0, b"abcdefgh")) else "closed", s

    def continuation_flood():
        s = hostile_conn(progs)
        ok = send_quietly(s, PREFACE + frame(4, 0, 0) + frame(1, 0, 1, literal(b":method", b"POST")))
        sent = 0
        blk = frame(9, 0, 1, literal(b"x-a", b"b" * 50)) * 1000
        while ok and sent < 200:
            ok = send_quietly(s, blk)
            sent += 1
        return "%d CONTINUATION frames taken before the end" % (sent * 1000), s

    def rapid_reset():
        s = hostile_conn(progs)
        burst = b""
        for i in range(20000):
            sid = 1 + 2 * i
            burst += frame(1, 0x4, sid, call_head(d)) + frame(3, 0, sid, struct.pack(">I", 8))
        ok = send_quietly(s, PREFACE + frame(4, 0, 0) + burst)
        return ("sent all" if ok else "cut off") + ", %d bytes back, closed %s" % drain(s, 10), None

    def hpack_games():
        s = hostile_conn(progs)
        # The caller lets our encoder keep 4 GiB of table; then a head that grows the caller's
        # table past what we allowed.
        big_table = frame(4, 0, 0, struct.pack(">HI", 1, 0xFFFFFFFF))
        churn = b"".join(literal(b"x-%d" % i, b"v" * 4000, index=True) for i in range(8))
        blk = call_head(d) + churn
        ok = send_quietly(s, PREFACE + big_table + frame(1, 0x4, 1, blk) + frame(0, 1, 1, grpc_msg(b"hello")))
        time.sleep(0.5)
        ok = ok and send_quietly(s, frame(1, 0x4, 3, hint(0x3FFFFFFF, 5, 0x20) + call_head(d)))
        return "%d bytes back, closed %s" % drain(s, 10), None

    def never_reads():
        socks = []
        for _ in range(4):
            s = hostile_conn(progs)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            head = frame(4, 0, 0, struct.pack(">HI", 4, 0x7FFFFFFF)) + frame(8, 0, 0, struct.pack(">I", 0x7FFFFFFF - 65535))
            calls = b""
            for i in range(100):
                calls += frame(1, 0x4, 1 + 2 * i, call_head(d, b"/soak.Echo/Count")) + \
                    frame(0, 1, 1 + 2 * i, grpc_msg(b"400 65536 0"))
            send_quietly(s, PREFACE + head + calls)
            socks.append(s)
        return "4 conns x 100 calls of 25 MiB, never read", socks

    def zero_window():
        s = hostile_conn(progs)
        head = frame(4, 0, 0, struct.pack(">HI", 4, 0))
        calls = b"".join(frame(1, 0x4, 1 + 2 * i, call_head(d, b"/soak.Echo/Count")) +
                         frame(0, 1, 1 + 2 * i, grpc_msg(b"10 1000 0")) for i in range(200))
        send_quietly(s, PREFACE + head + calls)
        return "200 calls, window 0", s

    for name, fn in [("SETTINGS flood", settings_flood), ("PING flood", ping_flood),
                     ("WINDOW_UPDATE overflow", window_overflow), ("stream WINDOW_UPDATE overflow", stream_window_overflow),
                     ("CONTINUATION without end", continuation_flood), ("rapid reset", rapid_reset),
                     ("HPACK table games", hpack_games), ("a caller who never reads", never_reads),
                     ("a zero window", zero_window)]:
        print("  ... %s" % name, file=sys.stderr, flush=True)
        before = progs.host_stats()
        peak = [before["rss_mib"]]
        stop = threading.Event()

        def sample():
            while not stop.wait(0.1):
                peak[0] = max(peak[0], progs.host_stats()["rss_mib"])
        t = threading.Thread(target=sample)
        t.start()
        what, keep = fn()
        # Others are served meanwhile.
        served = 0
        ch = grpc.insecure_channel("127.0.0.1:%d" % progs.grpc_port)
        for i in range(10):
            rid = "probe-%d" % i
            try:
                got = ch.unary_unary("/soak.Echo/Unary")(
                    b"x", metadata=[("x-reroz-connkey", d["key"]), ("authorization", "Bearer " + token(8)),
                                    ("x-call-id", rid), ("x-size", "100")], timeout=20)
                served += got.startswith(("%s|%s|%s|" % (d["domain"], NODE, rid)).encode())
            except grpc.RpcError:
                pass
        ch.close()
        time.sleep(1)
        if name in HOLDING:
            # The held calls end by themselves (the port's idle limit, 60 s) while the caller's
            # connections are still open.
            began = time.monotonic()
            for _ in range(900):
                if progs.metric("public_requests_inflight") == 0:
                    break
                time.sleep(0.1)
            what += ", ended after %.0f s" % (time.monotonic() - began + 1) if progs.metric(
                "public_requests_inflight") == 0 else ", still held after 90 s"
        stop.set()
        t.join()
        after = progs.host_stats()
        for k in keep if isinstance(keep, list) else [keep] if keep else []:
            k.close()
        out.append((name, what, served, after["rss_mib"] - before["rss_mib"], peak[0] - before["rss_mib"],
                    after["cpu_s"] - before["cpu_s"], after["threads"]))
    return out


# ---- the run ---------------------------------------------------------------------------------------

def settle(progs, base_threads):
    """Waits (30 s at most) for the calls in flight, the sites' open calls and the threads to come back."""
    st = {}
    for _ in range(300):
        inflight = progs.metric("public_requests_inflight")
        site_open = sum(d["site"].open for d in progs.domains)
        st = progs.host_stats()
        if inflight == 0 and site_open == 0 and st["threads"] <= base_threads + 8:
            break
        time.sleep(0.1)
    return {"inflight": progs.metric("public_requests_inflight"),
            "site_open": sum(d["site"].open for d in progs.domains), **st}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--callers", type=int, default=48)
    ap.add_argument("--channels", type=int, default=8)
    ap.add_argument("--rounds", type=int, default=60)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--reconnect-every", type=float, default=5.0)
    ap.add_argument("--agents", default="ours-yamux,ours-smux,go-yamux,go-smux")
    ap.add_argument("--hostile", action="store_true")
    ap.add_argument("--build", default=os.environ.get("ZC_CHECK_BUILD", os.path.join(ROOT, "build-check")))
    ap.add_argument("--faults", action="store_true")
    a = ap.parse_args()
    progs = Programs(a.build, a.agents.split(","), a.faults)
    tally = Tally()
    bad = 0
    try:
        opts = [("grpc.max_receive_message_length", MAX_MSG), ("grpc.max_send_message_length", MAX_MSG)]
        channels = [grpc.insecure_channel("127.0.0.1:%d" % progs.grpc_port, options=opts) for _ in range(a.channels)]
        # One call per domain first: the paths into the sites are made, and what is left after
        # the soak is measured against this.
        warm = Caller(-1, progs, Tally(), channels, 0, random.Random(0))
        for d in progs.domains:
            warm.unary(channels[0], d, d["key"], "warm-" + d["domain"])
            warm.media(channels[0], d, d["key"], "warm-m-" + d["domain"])
        base = settle(progs, 10 ** 6)
        stop = threading.Event()

        def reconnector():
            progs.reconnect_turns(tally, random.Random(a.seed + 7), a.reconnect_every, a.faults, stop)
        callers = [Caller(i, progs, tally, channels, a.rounds, random.Random(a.seed * 1000 + i)) for i in range(a.callers)]
        threads = [threading.Thread(target=c.run) for c in callers]
        rt = threading.Thread(target=reconnector, daemon=True) if a.reconnect_every > 0 else None
        start = time.monotonic()
        peak = [base["rss_mib"], base["threads"]]

        def sample():
            while not stop.wait(0.5):
                st = progs.host_stats()
                peak[0] = max(peak[0], st["rss_mib"])
                peak[1] = max(peak[1], st["threads"])
        def progress():
            while not stop.wait(15):
                with tally.mu:
                    done = sum(v for k, v in tally.counts.items() if k not in ("reconnects", "cuts"))
                print("  ... %d calls, %d callers still calling" % (done, sum(t.is_alive() for t in threads)),
                      file=sys.stderr, flush=True)
        threading.Thread(target=progress, daemon=True).start()
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        if rt:
            rt.start()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        stop.set()
        if rt:
            rt.join(30)
        took = time.monotonic() - start
        for c in channels:
            c.close()
        after = settle(progs, base["threads"])
        print("soak: %d callers on %d channels x %d rounds, agents %s, %.1f s" %
              (a.callers, a.channels, a.rounds, a.agents, took))
        for k in sorted(tally.counts):
            print("  %-28s %d" % (k, tally.counts[k]))
        for w in tally.wrong:
            print("  " + w)
        print("  deadline overshoot (max)     %.2f s" % tally.overshoot)
        print("  tunnel server before: %d MiB, %d threads; peak: %d MiB, %d threads; after: %d MiB, %d threads, "
              "%s calls in flight, %d open at the sites" %
              (base["rss_mib"], base["threads"], peak[0], peak[1], after["rss_mib"], after["threads"],
               after["inflight"], after["site_open"]))
        bad = sum(tally.counts.get(k, 0) for k in FAULTS + ("soak-error",))
        if after["inflight"] != 0 or after["site_open"] != 0 or after["threads"] > base["threads"] + 8:
            print("  the process did not come back")
            bad += 1
        if a.hostile:
            print("hostile callers (each: what happened, others' calls served of 10, RSS after and at peak over "
                  "the start, CPU, threads after):")
            for name, what, served, grown, peak_grown, cpu, threads_after in probes(progs):
                print("  %-30s %-58s served %2d/10, RSS %+d MiB (peak %+d), CPU %.1f s, %d threads" %
                      (name, what, served, grown, peak_grown, cpu, threads_after))
                if served < 10 or "still held" in what:
                    bad += 1
            end = settle(progs, base["threads"])
            print("  after the probes: %d MiB, %d threads, %s calls in flight, %d open at the sites" %
                  (end["rss_mib"], end["threads"], end["inflight"], end["site_open"]))
    finally:
        progs.stop()
    print("soak: %s" % ("FAULTS %d" % bad if bad else "every message its own"))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
