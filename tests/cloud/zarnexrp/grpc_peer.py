# The far ends of the gRPC port's tests, with Debian's grpcio: a site's gRPC server that answers
# any call with raw bytes, and a user's client.
#
#   grpc_peer.py serve                         prints its port, serves until killed
#   grpc_peer.py call PORT KEY TOKEN           one line per call: what came back
import sys
from concurrent import futures

import grpc

SHOWN = ("authorization", "x-request-id", "x-reroz-auth", "x-reroz-connkey", "x-grpc-optimization-enable")


def unary(req, ctx):
    md = dict(ctx.invocation_metadata())
    shown = "|".join(f"{k}={md[k]}" for k in SHOWN if k in md)
    return (shown + "|body=").encode() + req


def stream(requests, ctx):
    for m in requests:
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
        return None


def serve():
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
    server.add_generic_rpc_handlers((Handler(),))
    port = server.add_insecure_port("127.0.0.1:0")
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

    show("unary", lambda: channel.unary_unary("/test.Echo/Unary")(b"hello", metadata=md, timeout=20).decode())
    show("unary-big", lambda: len(channel.unary_unary("/test.Echo/Unary")(b"x" * 3000000, metadata=md, timeout=20)))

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


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve()
    else:
        call(sys.argv[2], sys.argv[3], sys.argv[4])
