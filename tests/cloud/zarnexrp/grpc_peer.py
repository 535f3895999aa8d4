# The far ends of the gRPC port's tests, with Debian's grpcio: a site's gRPC server that answers
# any call with raw bytes, and a user's client.
#
#   grpc_peer.py serve [PORT [AGE_MS]]         prints its port, serves until killed (with AGE_MS,
#                                               a connection is told to take no new calls once
#                                               that old, and its calls under way go on)
#   grpc_peer.py aged PORT KEY TOKEN           a call held open, and unary calls meanwhile
#   grpc_peer.py call PORT KEY TOKEN [slow|big]  one line per call: what came back (with "big":
#                                               the calls with a large body first)
#   grpc_peer.py media PORT KEY TOKEN [metadata]  media calls (with "metadata": what the site saw)
#   grpc_peer.py hold PORT KEY TOKEN N [media]    N streaming calls given up after their first
#                                               message, then what the site saw of them
#   grpc_peer.py share PORT KEY TOKEN OTHER_KEY OTHER_RIGHTS_TOKEN
#                                               live media of one camera for callers of two
#                                               connections and of different rights
#   grpc_peer.py sink PORT KEY TOKEN [media]   a streaming call whose site takes none of its
#                                               messages, given up once they have stopped going,
#                                               then what the site saw of it
#   grpc_peer.py silent PORT KEY TOKEN [media] a streaming call whose caller never sends a
#                                               message, then how it ended and what the site saw
#   grpc_peer.py refused PORT KEY TOKEN        per kind of refusal, calls with large bodies refused
#                                               before their bodies were taken, then a call with a
#                                               large body over the same connection
#   grpc_peer.py crowd PORT TOKEN KEYS THREADS CALLS
#                                               many calls at once, each naming itself, to the
#                                               connections listed in the file KEYS; prints the
#                                               tally and every answer that was not its call's
import sys
import threading
import time
from concurrent import futures

import grpc

SHOWN = ("authorization", "x-request-id", "x-reroz-auth", "x-reroz-connkey", "x-grpc-optimization-enable")


def unary(req, ctx):
    md = dict(ctx.invocation_metadata())
    shown = "|".join(f"{k}={md[k]}" for k in SHOWN if k in md)
    return (shown + "|body=").encode() + req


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


def sample_body(data):  # MediaSample{body: Body{body: data}}
    return field(1, field(1, data))


def read_varint(data, i):
    n, shift = 0, 0
    while True:
        b = data[i]
        n |= (b & 0x7F) << shift
        i += 1
        shift += 7
        if not b & 0x80:
            return n, i


def first_field(data):  # the bytes of the leading length-delimited field 1, None for another
    if not data or data[0] != 0x0A:
        return None
    n, i = read_varint(data, 1)
    return data[i:i + n]


def body_of(sample):  # the body bytes of a MediaSample, None for another kind
    inner = first_field(sample)
    if inner is None:
        return None
    return first_field(inner) if inner else b""


KEY = b"K001"

# Calls held open by the site until their caller gives them up: how many are open, how many ended.
held = {"open": 0, "given-up": 0}
held_mu = threading.Lock()


def hold(ctx, first=None):
    """Sends one message (none without `first`: the caller's messages are not taken either), then
    holds the call open until its caller gives it up (at most 60 s)."""
    ended = threading.Event()
    ctx.add_callback(ended.set)
    with held_mu:
        held["open"] += 1
    try:
        if first is not None:
            yield first
        ended.wait(60)
    finally:
        with held_mu:
            held["open"] -= 1
            if not ctx.is_active():
                held["given-up"] += 1


def big(req, ctx):
    """A request "COUNT SIZE": COUNT messages of SIZE bytes."""
    count, size = map(int, req.split())
    for i in range(count):
        yield bytes([65 + i % 26]) * size


def follow(ctx):
    """Live frames, one every 20 ms, each stored under a key of its own, until the caller gives
    the call up (at most 60 s)."""
    ended = threading.Event()
    ctx.add_callback(ended.set)
    with held_mu:
        held["open"] += 1
    try:
        i = 0
        while not ended.is_set() and i < 3000:
            yield sample_body(b"tick-%d" % i + b"T%03d" % (i % 1000) + b"\xf0")
            i += 1
            ended.wait(0.02)
    finally:
        with held_mu:
            held["open"] -= 1
            if not ctx.is_active():
                held["given-up"] += 1


def held_calls(req, ctx):
    with held_mu:
        return f"open={held['open']} given-up={held['given-up']}".encode()


def stream(requests, ctx):
    md = dict(ctx.invocation_metadata())
    if md.get("x-test-show-md"):
        # What reached the site, as one sample.
        for _ in requests:
            pass
        shown = "|".join(f"{k}={md[k]}" for k in sorted(md) if k not in ("user-agent",))
        yield sample_body(shown.encode())
        return
    if md.get("x-test-sink"):
        yield from hold(ctx)
        return
    if md.get("x-test-hold"):
        for _ in requests:
            pass
        yield from hold(ctx, field(2, b""))
        return
    if md.get("x-test-follow"):
        for _ in requests:
            pass
        yield from follow(ctx)
        return
    if md.get("x-test-ref-only"):
        # A reference to data that this connection never carried.
        for _ in requests:
            pass
        yield sample_body(KEY + b"\xf1")
        return
    if md.get("x-grpc-optimization-enable") == "true":
        # As an agent that shares frames sends them: the data stored under a key, then a
        # reference to it, then a heartbeat.
        for _ in requests:
            pass
        yield sample_body(b"frame-1" + KEY + b"\xf0")
        yield sample_body(KEY + b"\xf1")
        yield field(2, b"")
        yield sample_body(b"broken" + KEY + b"\x71") if md.get("x-test-broken") else field(2, b"")
        return
    for m in requests:
        if md.get("x-test-slow"):
            time.sleep(float(md["x-test-slow"]))
        yield m + b"!"
    ctx.set_trailing_metadata((("x-site-trailer", "t1"),))


def fail(req, ctx):
    ctx.abort(grpc.StatusCode.NOT_FOUND, "nope")


class Handler(grpc.GenericRpcHandler):
    def service(self, details):
        if details.method == "/test.Echo/Unary":
            return grpc.unary_unary_rpc_method_handler(unary)
        if details.method == "/tolvane.bl.media.MediaService/Stream":
            return grpc.stream_stream_rpc_method_handler(stream)
        if details.method == "/test.Echo/Fail":
            return grpc.unary_unary_rpc_method_handler(fail)
        if details.method == "/test.Echo/Hold":
            return grpc.unary_stream_rpc_method_handler(lambda req, ctx: hold(ctx, req))
        if details.method == "/test.Echo/Big":
            return grpc.unary_stream_rpc_method_handler(big)
        if details.method == "/test.Echo/Sink":
            return grpc.stream_stream_rpc_method_handler(lambda requests, ctx: hold(ctx))
        if details.method == "/test.Echo/Held":
            return grpc.unary_unary_rpc_method_handler(held_calls)
        return None


def serve():
    options = []
    if len(sys.argv) > 3:
        options = [("grpc.max_connection_age_ms", int(sys.argv[3])), ("grpc.max_connection_age_grace_ms", 120000)]
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=32), options=options)
    server.add_generic_rpc_handlers((Handler(),))
    port = server.add_insecure_port(f"127.0.0.1:{sys.argv[2] if len(sys.argv) > 2 else 0}")
    server.start()
    print(port, flush=True)
    server.wait_for_termination()


def call(port, key, token):
    channel = grpc.insecure_channel(f"127.0.0.1:{port}")
    md = [("x-reroz-connkey", key), ("authorization", "Bearer " + token), ("x-reroz-auth", token)]

    def show(name, fn):
        try:
            print(name, fn(), flush=True)
        except grpc.RpcError as e:
            print(name, "error", e.code().name, e.details(), flush=True)

    def slow_media():
        c = channel.stream_stream("/tolvane.bl.media.MediaService/Stream")(
            iter([b"s"]), metadata=md + [("x-test-slow", "3")], timeout=20)
        return [len(m) for m in c]

    if len(sys.argv) > 5 and sys.argv[5] == "slow":
        show("slow", slow_media)
        return

    def unary():
        return channel.unary_unary("/test.Echo/Unary")(b"hello", metadata=md, timeout=20).decode()

    def unary_big():
        return len(channel.unary_unary("/test.Echo/Unary")(b"x" * 3000000, metadata=md, timeout=20))

    if len(sys.argv) > 5 and sys.argv[5] == "big":
        show("unary-big", unary_big)
        show("unary", unary)
    else:
        show("unary", unary)
        show("unary-big", unary_big)

    def media():
        c = channel.stream_stream("/tolvane.bl.media.MediaService/Stream")(
            iter([b"a" * 200000, b"b", b"c" * 70000]), metadata=md, timeout=20)
        sizes = [len(m) for m in c]
        return f"{sizes} trailer={dict(c.trailing_metadata()).get('x-site-trailer')}"

    show("stream", media)

    show("fail", lambda: channel.unary_unary("/test.Echo/Fail")(b"", metadata=md, timeout=20))
    bad = [("x-reroz-connkey", key + "x"), ("authorization", "Bearer " + token)]
    show("unknown-key", lambda: channel.unary_unary("/test.Echo/Unary")(b"", metadata=bad, timeout=20))
    show("no-token", lambda: channel.unary_unary("/test.Echo/Unary")(b"", metadata=[("x-reroz-connkey", key)], timeout=20))


def media(port, key, token):
    channel = grpc.insecure_channel(f"127.0.0.1:{port}")
    md = [("x-reroz-connkey", key), ("authorization", "Bearer " + token)]
    live = field(2, field(1, b"hosts/s1/DeviceVorne.1/SourceEndpoint.video:0:0"))
    other = field(2, field(1, b"hosts/s1/Archive.1"))
    cases = [("live", live, []), ("not-live", other, []), ("broken", live, [("x-test-broken", "1")])]
    if len(sys.argv) > 5 and sys.argv[5] == "metadata":
        cases = [("metadata", other, [("x-test-show-md", "1"), ("grpc-accept-encoding", "gzip")]),
                 ("live", live, [])]
    for name, req, extra in cases:
        try:
            c = channel.stream_stream("/tolvane.bl.media.MediaService/Stream")(iter([req]), metadata=md + extra, timeout=20)
            print(name, [body_of(m) for m in c], flush=True)
        except grpc.RpcError as e:
            print(name, "error", e.code().name, e.details(), flush=True)


def held_seen(channel, md):
    """What the site saw of the calls it holds: how many are open, how many their callers gave up."""
    got = dict(kv.split("=") for kv in channel.unary_unary("/test.Echo/Held")(b"", metadata=md, timeout=20).decode().split())
    return int(got["open"]), int(got["given-up"])


def until_given_up(channel, md, before, n):
    """Waits (20 s at most) until the site holds no call and has seen n more given up than
    `before`; what it saw then (open, given up since)."""
    for _ in range(200):
        now_open, now_given_up = held_seen(channel, md)
        if now_open == 0 and now_given_up - before == n:
            break
        time.sleep(0.1)
    return now_open, now_given_up - before


def given_up(port, key, token, n, media_path):
    """n calls that the site holds open, each given up by its caller after the first message (no
    deadline: only the caller's cancel ends them); then, once the site has seen them end (or after
    20 s), what it saw."""
    channel = grpc.insecure_channel(f"127.0.0.1:{port}")
    md = [("x-reroz-connkey", key), ("authorization", "Bearer " + token)]
    before = held_seen(channel, md)[1]
    for i in range(n):
        if media_path:
            c = channel.stream_stream("/tolvane.bl.media.MediaService/Stream")(
                iter([field(2, field(1, b"hosts/s1/Archive.1"))]), metadata=md + [("x-test-hold", "1")])
        else:
            c = channel.unary_stream("/test.Echo/Hold")(b"m%d" % i, metadata=md)
        next(c)
        c.cancel()
    now_open, now_given_up = until_given_up(channel, md, before, n)
    print("held", f"open={now_open} given-up={now_given_up}", flush=True)


def share(port, key, token, other_key, no_rights):
    """Live media of one camera: a caller of another connection whose agent names the same key
    gets none of this one's frames; a caller of other rights reaches the site with his own
    credentials; of two callers of the same camera, the one who leaves ends only his own call."""
    channel = grpc.insecure_channel(f"127.0.0.1:{port}")
    live = field(2, field(1, b"hosts/node-1/DeviceVorne.1/SourceEndpoint.video:0:0"))
    media = channel.stream_stream("/tolvane.bl.media.MediaService/Stream")

    def md(k, t, *extra):
        return [("x-reroz-connkey", k), ("authorization", "Bearer " + t)] + list(extra)

    def show(name, k, t, *extra):
        try:
            print(name, [body_of(m) for m in media(iter([live]), metadata=md(k, t, *extra), timeout=20)], flush=True)
        except grpc.RpcError as e:
            print(name, "error", e.code().name, e.details(), flush=True)

    show("stored", key, token)
    show("other-connection", other_key, token, ("x-test-ref-only", "1"))
    # The site decides what a caller of other rights may see: he reaches it with the site's
    # credentials for him.
    try:
        c = media(iter([field(2, field(1, b"hosts/node-1/Archive.1"))]), metadata=md(key, no_rights, ("x-test-show-md", "1")),
                  timeout=20)
        print("other-rights", [body_of(m) for m in c], flush=True)
    except grpc.RpcError as e:
        print("other-rights", "error", e.code().name, e.details(), flush=True)

    def seen():
        got = dict(kv.split("=") for kv in channel.unary_unary("/test.Echo/Held")(b"", metadata=md(key, token),
                                                                             timeout=20).decode().split())
        return int(got["open"]), int(got["given-up"])

    def until(want):
        for _ in range(200):
            now = seen()
            if now == want:
                break
            time.sleep(0.1)
        return "open=%d given-up=%d" % now

    base = seen()[1]
    # Bounded, so that frames that stop coming fail the case with what came so far.
    stay = media(iter([live]), metadata=md(key, token, ("x-test-follow", "1")), timeout=60)
    leave = media(iter([live]), metadata=md(key, token, ("x-test-follow", "1")), timeout=60)
    firsts = [body_of(next(stay)), body_of(next(leave))]
    leave.cancel()
    after_one = until((1, base + 1))
    later = [body_of(next(stay)) for _ in range(20)]
    stay.cancel()
    after_both = until((0, base + 2))
    ticks = all(b is not None and b.startswith(b"tick-") for b in firsts + later)
    print("leave", f"frames={ticks} one-left={after_one} both-left={after_both}".replace(f"given-up={base + 1}", "given-up=+1")
          .replace(f"given-up={base + 2}", "given-up=+2"), flush=True)


def crowd(port, token, keys_file, threads, calls):
    """THREADS callers make CALLS calls each over two shared channels (two users' connections), to
    the connections of the file KEYS ("live SLOT KEY" and "retired KEY" lines, rewritten as the
    sites' agents are replaced). Every call names itself and its answer must name it: unary calls
    of up to some 300 KB, streaming calls of three messages, held calls given up after their first
    message, and calls whose deadline passes while the site is still to answer. A failure is
    explained only by the end of the connection it named."""
    def keys():
        live, retired = {}, set()
        with open(keys_file) as f:
            for line in f:
                parts = line.split()
                if parts[0] == "live":
                    live[int(parts[1])] = parts[2]
                else:
                    retired.add(parts[1])
        return live, retired
    channels = [grpc.insecure_channel(f"127.0.0.1:{port}") for _ in range(2)]
    mu = threading.Lock()
    tally = {"own": 0, "explained": 0, "given-up": 0, "late": 0}
    wrong = []
    kinds = ("unary", "stream", "cancel", "unary", "deadline", "stream", "cancel", "unary")

    def count(what):
        with mu:
            tally[what] += 1

    def one(t, i):
        live, _ = keys()
        key = live[(t * 3 + i) % len(live)]
        channel = channels[(t + i) % 2]
        md = [("x-reroz-connkey", key), ("authorization", "Bearer " + token)]
        cid = b"<t%d-%d>" % (t, i)
        kind = kinds[(t + i) % len(kinds)]
        what = f"{kind} {cid.decode()} via {key}"
        try:
            if kind == "unary":
                body = cid * (1 + (i * 7919 + t) % 30000)
                got = channel.unary_unary("/test.Echo/Unary")(body, metadata=md, timeout=60)
                ok = got.endswith(b"|body=" + body)
            elif kind == "stream":
                msgs = [cid + b"x" * (k * 40000 + t) for k in range(3)]
                got = list(channel.stream_stream("/tolvane.bl.media.MediaService/Stream")(
                    iter(msgs), metadata=md, timeout=60))
                ok = got == [m + b"!" for m in msgs]
            elif kind == "cancel":
                c = channel.unary_stream("/test.Echo/Hold")(cid, metadata=md, timeout=60)
                got = next(c)
                c.cancel()
                ok = got == cid
                if ok:
                    count("given-up")
                    return
            else:  # the site answers a second on: the caller has mostly gone by then
                msgs = [cid * 100]
                try:
                    got = list(channel.stream_stream("/tolvane.bl.media.MediaService/Stream")(
                        iter(msgs), metadata=md + [("x-test-slow", "1")], timeout=0.2))
                except grpc.RpcError as e:
                    if e.code() == grpc.StatusCode.DEADLINE_EXCEEDED:
                        count("late")
                        return
                    raise
                ok = got == [m + b"!" for m in msgs]
            if ok:
                count("own")
            else:
                with mu:
                    wrong.append(f"{what}: another answer: {got!r:.160}")
        except grpc.RpcError as e:
            if key in keys()[1]:
                count("explained")
            else:
                with mu:
                    wrong.append(f"{what}: failed: {e.code()} {e.details()!r:.160}")
        except StopIteration:
            if key in keys()[1]:
                count("explained")
            else:
                with mu:
                    wrong.append(f"{what}: ended without a message")

    def caller(t):
        for i in range(calls):
            one(t, i)
    workers = [threading.Thread(target=caller, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    print("crowd " + " ".join(f"{k}={v}" for k, v in tally.items()), flush=True)
    for w in wrong:
        print("wrong " + w, flush=True)


def sink_call(port, key, token, media_path):
    """A streaming call whose site takes none of its messages: the caller sends until his
    messages stop going (every window on the way is full), then gives the call up (no deadline:
    only his cancel ends it). Prints what the site saw, once it has seen the call end (or after
    20 s)."""
    channel = grpc.insecure_channel(f"127.0.0.1:{port}")
    md = [("x-reroz-connkey", key), ("authorization", "Bearer " + token)]
    before = held_seen(channel, md)[1]
    sent = [0]

    def messages():
        # A first request that names no camera, then as much as the way takes.
        yield field(2, field(1, b"hosts/s1/Archive.1"))
        for _ in range(256):
            sent[0] += 1
            yield b"s" * 1000000
    if media_path:
        c = channel.stream_stream("/tolvane.bl.media.MediaService/Stream")(messages(), metadata=md + [("x-test-sink", "1")])
    else:
        c = channel.stream_stream("/test.Echo/Sink")(messages(), metadata=md)
    # The messages have stopped going once none has gone for a second.
    last, still = -1, 0
    while still < 10 and sent[0] < 256:
        time.sleep(0.1)
        if sent[0] == last:
            still += 1
        else:
            last, still = sent[0], 0
    c.cancel()
    now_open, now_given_up = until_given_up(channel, md, before, 1)
    print("sink", f"open={now_open} given-up={now_given_up} stuck={sent[0] < 256}", flush=True)


def silent_call(port, key, token, media_path):
    """A streaming call whose caller sends its head and never a message (no deadline: nothing
    but the port ends it). Prints how it ended, whether within 30 s, and what the site saw once
    it holds no call (or after 20 s)."""
    channel = grpc.insecure_channel(f"127.0.0.1:{port}")
    md = [("x-reroz-connkey", key), ("authorization", "Bearer " + token)]
    before = held_seen(channel, md)[1]
    done = threading.Event()

    def messages():
        done.wait(60)
        return
        yield
    if media_path:
        c = channel.stream_stream("/tolvane.bl.media.MediaService/Stream")(messages(), metadata=md + [("x-test-sink", "1")])
    else:
        c = channel.stream_stream("/test.Echo/Sink")(messages(), metadata=md)
    c.add_done_callback(lambda _: done.set())
    ended = done.wait(30)
    how = c.code().name if ended else "still-open"
    if not ended:
        c.cancel()
    now_open, now_given_up = until_given_up(channel, md, before, 1)
    print("silent", f"{how} open={now_open} given-up={now_given_up}", flush=True)


def refused(port, key, token):
    """Per kind of refusal, over a connection of its own: calls with bodies of 1 MB, each refused
    before its body was taken (by the port's checks, or by the site), then a call with a body of
    2 MB that is served. Prints the statuses of the refused calls and how the last one went."""
    good = [("x-reroz-connkey", key), ("authorization", "Bearer " + token)]
    cases = [("unknown-key", "/test.Echo/Unary", [("x-reroz-connkey", key + "x"), ("authorization", "Bearer " + token)]),
             ("no-token", "/test.Echo/Unary", [("x-reroz-connkey", key)]),
             ("bad-token", "/test.Echo/Unary", [("x-reroz-connkey", key), ("authorization", "Bearer nope")]),
             ("site-refuses", "/test.Echo/Fail", good)]
    body = b"r" * 1000000
    for name, method, md in cases:
        channel = grpc.insecure_channel(f"127.0.0.1:{port}", options=[("grpc.use_local_subchannel_pool", 1)])
        codes = set()
        for _ in range(12):
            try:
                channel.unary_unary(method)(body, metadata=md, timeout=10)
                codes.add("OK")
            except grpc.RpcError as e:
                codes.add(e.code().name)
                if e.code() == grpc.StatusCode.DEADLINE_EXCEEDED:
                    break
        try:
            got = channel.unary_unary("/test.Echo/Unary")(body * 2, metadata=good, timeout=10)
            served = "ok" if got.endswith(b"|body=" + body * 2) else "another answer"
        except grpc.RpcError as e:
            served = e.code().name
        channel.close()
        print(name, " ".join(sorted(codes)), f"served={served}", flush=True)


def aged(port, key, token):
    """A call that the site holds open keeps its connection past the server's age limit, at which
    the server takes no new calls on it; unary calls go on meanwhile for 3 s, then the held call
    is given up. Prints how many unary calls were answered and the failures."""
    channel = grpc.insecure_channel(f"127.0.0.1:{port}")
    md = [("x-reroz-connkey", key), ("authorization", "Bearer " + token)]
    held = channel.unary_stream("/test.Echo/Hold")(b"held", metadata=md, timeout=60)
    next(held)
    ok, failures = 0, []
    until = time.monotonic() + 3
    i = 0
    while time.monotonic() < until:
        body = b"u%d" % i
        i += 1
        try:
            got = channel.unary_unary("/test.Echo/Unary")(body, metadata=md, timeout=20)
            if got.endswith(b"|body=" + body):
                ok += 1
            else:
                failures.append(f"another answer {got!r:.80}")
        except grpc.RpcError as e:
            failures.append(f"{e.code().name} {e.details()}")
        time.sleep(0.05)
    held.cancel()
    print("aged", f"ok={ok}", f"failed={len(failures)}", "; ".join(failures[:3]), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve()
    elif sys.argv[1] == "aged":
        aged(sys.argv[2], sys.argv[3], sys.argv[4])
    elif sys.argv[1] == "sink":
        sink_call(sys.argv[2], sys.argv[3], sys.argv[4], len(sys.argv) > 5 and sys.argv[5] == "media")
    elif sys.argv[1] == "silent":
        silent_call(sys.argv[2], sys.argv[3], sys.argv[4], len(sys.argv) > 5 and sys.argv[5] == "media")
    elif sys.argv[1] == "refused":
        refused(sys.argv[2], sys.argv[3], sys.argv[4])
    elif sys.argv[1] == "crowd":
        crowd(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]))
    elif sys.argv[1] == "share":
        share(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6])
    elif sys.argv[1] == "hold":
        given_up(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), len(sys.argv) > 6 and sys.argv[6] == "media")
    elif sys.argv[1] == "media":
        media(sys.argv[2], sys.argv[3], sys.argv[4])  # a fifth argument "metadata": what the site saw
    else:
        call(sys.argv[2], sys.argv[3], sys.argv[4])  # a fifth argument "slow": one slow media call; "big": large first
