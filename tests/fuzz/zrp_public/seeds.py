# Writes the seed corpus of zrp_public (run from this folder): requests as the public side meets
# them, each as method, target and header fields (name picked by index).
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from fdp import FDP  # noqa: E402

NAMES = ["X-Reroz-Connkey", "Authorization", "X-Reroz-Auth", "Connection", "Upgrade", "Content-Type",
         "x-sessioncookie", "Origin", "Host", "X-Request-Id", "Content-Length", "Transfer-Encoding",
         "X-Reroz-Nbl", "Sec-WebSocket-Key"]

SEEDS = {
    "path-key-token-in-query": ("GET", "/zrp/17_0_abcdef/webclient/index.html?a=1&authToken=t&b=2",
                                [("Host", "tunnel.example")]),
    "header-key": ("POST", "/anything", [("X-Reroz-Connkey", "17_0_abcdef"), ("Authorization", "Bearer t")]),
    "websocket-video": ("GET", "/zrp/17_0_abcdef/webclient/ws",
                        [("Connection", "Upgrade"), ("Upgrade", "websocket"), ("Origin", "https://evil.example")]),
    "mobile-video": ("GET", "/zrp/17_0_abcdef/webclient/live/media?bundle=com.tolvane.Client", []),
    "rtsp": ("POST", "/zrp/17_0_abcdef/rtspproxy/x", [("x-sessioncookie", "s"),
                                                      ("Content-Type", "application/x-rtsp-tunnelled")]),
    "absolute-form": ("GET", "http://evil.example:8888/zrp/17_0_abcdef/webclient/", [("X-Reroz-Auth", "t")]),
    "about": ("GET", "/api/v1/about", []),
    "one-segment": ("GET", "/zrp", []),
    "agent-own-disguised": ("POST", "/zrp/17_0_abcdef/webclient/%2E%2e/API%252Fv1/./cc;x/security;.js", []),
    "agent-own-header-key": ("POST", "/a/b/New-Conn.", [("X-Reroz-Connkey", "17_0_abcdef")]),
}

os.makedirs("corpus", exist_ok=True)
for name, (method, target, fields) in SEEDS.items():
    f = FDP()
    f.string(method)
    f.string(target)
    f.int_range(0, 12, len(fields))
    for n, v in fields:
        f.int_range(0, len(NAMES) - 1, NAMES.index(n))
        f.string(v)
    open(os.path.join("corpus", name), "wb").write(f.bytes())
