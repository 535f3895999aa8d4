"""The stand both tunnel soaks run on: the tunnel server (zrp_host) and one agent per domain, ours
(zrp_soak_agent) or Go's (muxpeer), each over yamux or smux, connected again on demand.

A domain is a dict with at least "domain", "kind" ("ours-yamux", "go-smux", ...), "key" (its
connection key, None before the first), "proc", "epoch" (counts its reconnections) and "changed"
(when its connection last changed). The soaks add their own members (the site, its kind). A domain
whose "relay" is a Relay has its agent dial through it, so that the network between the agent and
the tunnel server can stall or be cut (cut_agent).
"""

import json
import os
import select
import socket
import struct
import subprocess
import threading
import time
import urllib.request


class Relay:
    """A TCP relay on 127.0.0.1 in front of a port: every connection it accepts is dialled on and
    its bytes moved both ways, until stall() (nothing moves either way until resume()) or cut(side)
    (a reset, SO_LINGER 0, to the agent's side, the server's or both; a side left uncut stays open
    and hears nothing more, as when the network between vanished)."""

    def __init__(self, target_port):
        self.target = target_port
        self.lsock = socket.socket()
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(64)
        self.port = self.lsock.getsockname()[1]
        self.flowing = threading.Event()
        self.flowing.set()
        self.mu = threading.Lock()
        self.pairs = []  # [agent's socket, server's socket, cut]
        self.held = []   # cut pairs: their uncut sides stay open
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.lsock.accept()
            except OSError:
                return
            try:
                s = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                c.close()
                continue
            pair = [c, s, False]
            with self.mu:
                self.pairs.append(pair)
            threading.Thread(target=self._pump, args=(pair, c, s), daemon=True).start()
            threading.Thread(target=self._pump, args=(pair, s, c), daemon=True).start()

    def _pump(self, pair, src, dst):
        while not pair[2]:
            self.flowing.wait()
            try:
                r, _, _ = select.select([src], [], [], 0.05)
                if not r or pair[2] or not self.flowing.is_set():
                    continue
                b = src.recv(65536)
                if not b:
                    dst.shutdown(socket.SHUT_WR)
                    return
                dst.sendall(b)
            except (OSError, ValueError):  # ValueError: the cut closed the socket meanwhile
                return

    def stall(self):
        self.flowing.clear()

    def resume(self):
        self.flowing.set()

    def cut(self, side="both"):
        with self.mu:
            pairs, self.pairs = self.pairs, []
            self.held.extend(pairs)
        for pair in pairs:
            pair[2] = True
            for sock, which in ((pair[0], "agent"), (pair[1], "server")):
                if side in ("both", which):
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    sock.close()

    def close(self):
        self.lsock.close()
        self.cut("both")
        with self.mu:
            for pair in self.held:
                for sock in pair[:2]:
                    sock.close()


class Stand:
    def __init__(self, build, log=None):
        self.build = build
        self.procs = []
        self.host = subprocess.Popen([os.path.join(build, "bin/zrp_host"), "-name", "zrp-soak", "-log-level",
                                      os.environ.get("SOAK_LOG_LEVEL", "error")], stdout=subprocess.PIPE,
                                     stderr=log, text=True)
        self.procs.append(self.host)
        ready = self.host.stdout.readline().split()
        if len(ready) < 5 or ready[0] != "READY":
            self.stop()
            raise SystemExit("the tunnel server did not start")
        self.agent_port, self.public_port, self.internal_port, self.grpc_port = map(int, ready[1:5])
        self.domains = []
        self.mu = threading.Lock()
        self.started = time.monotonic()

    def start_agent(self, d, ours_args=(), go_info=None, go_args=()):
        """Connects the domain's agent, or connects it again: our agent reconnects in place, Go's is
        started anew. ours_args and go_args are the agents' own extra arguments; go_info the domain
        information Go's agent sends (the stand-in back end fills "{domain}" and "{token}")."""
        who, proto = d["kind"].split("-")
        with self.mu:
            # Requests in flight from now on may fail: their connection is going.
            if d["key"] is not None:
                d["epoch"] += 1
                d["changed"] = time.monotonic()
        if who == "ours":
            if d["proc"] is None:
                d["proc"] = subprocess.Popen(
                    [os.path.join(self.build, "bin/zrp_soak_agent"), "-connect", str(self.dial_port(d)), "-proto", proto,
                     "-domain", str(d["domain"])] + list(ours_args),
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                self.procs.append(d["proc"])
            else:
                d["proc"].stdin.write("reconnect\n")
                d["proc"].stdin.flush()
            line = d["proc"].stdout.readline().split()
            if not line or line[0] != "KEY":
                raise SystemExit("our agent of %s did not connect" % d["domain"])
            key = line[1]
        else:
            if d["proc"] is not None:
                d["proc"].kill()
                d["proc"].wait()
            info = go_info or '{"domain_id":"{domain}","version":"1.0.0","sign_token":"{token}"}'
            d["proc"] = subprocess.Popen(
                [os.path.join(self.build, "bin/muxpeer"), "-mode", "agent", "-proto", proto, "-connect",
                 "127.0.0.1:%d" % self.dial_port(d), "-count", "1", "-domain", str(d["domain"]), "-domaininfo", info]
                + list(go_args), stdout=subprocess.PIPE, text=True)
            self.procs.append(d["proc"])
            while True:
                l = d["proc"].stdout.readline()
                if not l:
                    raise SystemExit("the Go agent of %s did not connect" % d["domain"])
                if l.startswith("AGENTS"):
                    break
            key = None
            for _ in range(500):
                key = self.key_of(d["domain"], d["key"])
                if key:
                    break
                time.sleep(0.01)
            if not key:
                raise SystemExit("no connection key of %s" % d["domain"])
        with self.mu:
            if d["key"] is not None:
                # A pick made while the connection went had the new epoch with the old key.
                d["epoch"] += 1
                d["changed"] = time.monotonic()
            d["key"] = key

    def dial_port(self, d):
        """Where the domain's agent dials: its relay, or the tunnel server's agent port."""
        return d["relay"].port if d.get("relay") else self.agent_port

    def cut_agent(self, d, side, stall=0.0):
        """The network between the domain's agent and the tunnel server stalls for stall seconds and
        is then cut (side: "both", "agent" or "server"); the agent connects again at once."""
        with self.mu:
            # Requests in flight from now on may fail: their connection is going.
            d["epoch"] += 1
            d["changed"] = time.monotonic()
        if stall > 0:
            d["relay"].stall()
            time.sleep(stall)
        d["relay"].cut(side)
        d["relay"].resume()
        self.start_agent(d)

    def reconnect_turns(self, tally, rng, every, faults, stop, before=None):
        """Every `every` seconds until stop is set, one turn on a domain rng draws: with faults, the
        turns go in threes (a stall, then a cut of both sides; a cut of the server's side only; a
        reconnection), else each is a reconnection. before(d), when given, runs first each turn."""
        turn = 0
        while not stop.wait(every):
            d = rng.choice(self.domains)
            turn += 1
            try:
                if before:
                    before(d)
                if faults and turn % 3 == 1:
                    self.cut_agent(d, "both", stall=1.0)
                    tally.add("cuts")
                elif faults and turn % 3 == 2:
                    self.cut_agent(d, "server")
                    tally.add("cuts")
                else:
                    self.start_agent(d)
                    tally.add("reconnects")
            except SystemExit as e:
                tally.add("soak-error", str(e))

    def key_of(self, domain, old):
        """A connection key of the domain other than old, from the internal API's list; None when none."""
        return next((k for k in self.keys_of(domain) if k != old), None)

    def still_there(self, d, tally):
        """The domain's connection is still listed; one that left the list while only the reconnector
        makes agents go was lost by the tunnel, or only by its registry (which then tells the domain
        offline): its users get the stale key's 404, or the domain is not found."""
        with self.mu:
            key = d["key"]
        if key and key not in self.keys_of(d["domain"]):
            if d["proc"].poll() is not None:
                tally.add("soak-error", "the agent of %s exited (%s)" % (d["domain"], d["proc"].returncode))
            else:
                tally.add("dropped", "%s connection %s left the tunnel's list though its agent stayed (at %.1f)" % (
                    d["kind"], key, time.monotonic() - self.started))

    def keys_of(self, domain):
        """The connection keys of the domain in the internal API's list."""
        with urllib.request.urlopen("http://127.0.0.1:%d/zrp/api/v1/fullConnectionsInfo" % self.internal_port) as f:
            info = json.load(f)
        keys = []

        def walk(v):
            if isinstance(v, dict):
                if str(v.get("domain_id")) == str(domain) and v.get("conn_key"):
                    keys.append(v["conn_key"])
                for x in v.values():
                    walk(x)
            elif isinstance(v, list):
                for x in v:
                    walk(x)
        walk(info)
        return keys

    def start_agents(self, ds):
        """Connects each domain's agent first; when one cannot, what was started is stopped (a
        stand that failed to start is left to no one)."""
        try:
            for d in ds:
                self.domains.append(d)
                self.start_agent(d)
        except BaseException:
            self.stop()
            raise

    def stop(self):
        for d in self.domains:
            if d.get("relay"):
                d["relay"].close()
        for p in self.procs:
            try:
                p.kill()
            except OSError:
                pass
        for p in self.procs:
            try:
                p.wait(10)
            except Exception:
                pass
