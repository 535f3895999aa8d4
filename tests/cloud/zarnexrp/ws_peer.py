"""The far ends of WebSocket sessions for tests of the tunnel server, both of Debian's websockets.

serve <log file>: a site's WebSocket server on a free loopback port (printed first). Each session
gets "hello <path> <subprotocol or ->" first; then every message comes back with its own type,
except the text "close <code> <reason>", which the site answers by closing so, and "fragments",
which it answers with a text message sent in three frames. How each session ended (the close
the site received, or sent) is appended to the log file as "<path> closed <code> <reason>".

user <port> <path> <case>: a user's client of the tunnel's public port; prints one line per
check, "<name> <what it saw>".
"""
import asyncio
import sys

import websockets

LIMIT = 1 << 24


async def site(log_path):
    async def session(ws, path=None):
        path = ws.path
        await ws.send("hello %s %s" % (path, ws.subprotocol or "-"))
        try:
            async for m in ws:
                if isinstance(m, str) and m.startswith("close "):
                    _, code, reason = m.split(" ", 2)
                    await ws.close(int(code), reason)
                    break
                if m == "fragments":
                    await ws.send(iter(["one ", "two ", "three"]))
                    continue
                await ws.send(m)
        except websockets.ConnectionClosed:
            pass
        await ws.wait_closed()
        with open(log_path, "a") as f:
            f.write("%s closed %s %s\n" % (path.split("?")[0], ws.close_code, ws.close_reason))

    server = await websockets.serve(session, "127.0.0.1", 0, max_size=LIMIT, subprotocols=["b", "c"],
                                    ping_interval=None)
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Future()


async def user(port, path, case):
    url = "ws://127.0.0.1:%s%s" % (port, path)
    sub = ["a", "b"] if case == "subprotocol" else None
    async with websockets.connect(url, max_size=LIMIT, subprotocols=sub, open_timeout=30, close_timeout=10,
                                  ping_interval=None) as ws:
        hello = await asyncio.wait_for(ws.recv(), 30)
        print("hello", hello.split(" ", 2)[2], flush=True)
        if case == "subprotocol":
            print("chosen", ws.subprotocol or "-", flush=True)
        elif case == "messages":
            big = bytes(i % 251 for i in range(3 << 20))
            await ws.send("text one")
            await ws.send(b"\x00binary\xff")
            await ws.send(iter([b"frag", b"mented"]))
            await ws.send(big)
            await ws.send("fragments")
            got = [await asyncio.wait_for(ws.recv(), 30) for _ in range(5)]
            print("text", repr(got[0]), flush=True)
            print("binary", repr(got[1]), flush=True)
            print("fragmented", repr(got[2]), flush=True)
            print("big", "same" if got[3] == big else "differs %d" % len(got[3]), flush=True)
            print("site-fragments", repr(got[4]), flush=True)
            pong = await ws.ping(b"are you there")
            await asyncio.wait_for(pong, 30)
            print("pong", "answered", flush=True)
        elif case == "user-close":
            await ws.close(4001, "user leaves")
            print("closed", ws.close_code, ws.close_reason, flush=True)
        elif case == "site-close":
            await ws.send("close 4000 site says bye")
            try:
                await asyncio.wait_for(ws.recv(), 30)
                print("closed", "not closed", flush=True)
            except websockets.ConnectionClosed as e:
                print("closed", e.rcvd.code if e.rcvd else "no-frame", e.rcvd.reason if e.rcvd else "", flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        asyncio.run(site(sys.argv[2]))
    else:
        asyncio.run(user(sys.argv[2], sys.argv[3], sys.argv[4]))
