#!/usr/bin/env python3
"""Every side-by-side comparison of the benchmarks, each against its anchor in the same minutes.

Run by `scripts/bench compare [quick]`, which builds what is needed, starts PostgreSQL and Redis of
its own and passes their addresses in the environment (ZC_COMPARE_PG, ZC_COMPARE_REDIS). Each
comparison runs ROUNDS rounds; in each round ours and the anchor are measured back to back, the one
that goes first alternating from round to round, so that both see the same spread of the host's
states. The table gives the median of the rounds' ratios and their range, and the CPU time per
operation of ours beside the anchor's (medians of the rounds).

Cores (environment): SERVER_CPUS (2,3) run the servers under test and their anchors, CLIENT_CPUS
(0,1) the load generators, PG_CPUS (4,5) PostgreSQL and, in the tunnel comparison, nginx;
MUX_CPUS (0-7) the multiplexers' benchmark, both ends and the Go peer, as its earlier runs had.
ROUNDS, DURATION (seconds of each wrk run), CONNECTIONS (wrk's), DOWNLOAD_MIB and MUX_MIB (the
tunnel's download and the multiplexers' transfer) change the defaults of the mode; ONLY names the
groups to run (pg, route, tunnel, mux); ROUTE_USERS (64) the users whose own quotas the real
route reads. The table is printed and written to COMPARE_OUT
(build/bench-compare.md unless given) as Markdown.
"""

import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("ZC_BUILD", os.path.join(ROOT, "build"))
BIN = os.path.join(BUILD, "bin")
QUICK = len(sys.argv) > 1 and sys.argv[1] == "quick"
SERVER_CPUS = os.environ.get("SERVER_CPUS", "2,3")
CLIENT_CPUS = os.environ.get("CLIENT_CPUS", "0,1")
PG_CPUS = os.environ.get("PG_CPUS", "4,5")
ROUNDS = int(os.environ.get("ROUNDS", "2" if QUICK else "5"))
DURATION = int(os.environ.get("DURATION", "2" if QUICK else "5"))
CONNECTIONS = int(os.environ.get("CONNECTIONS", "64"))
DOWNLOAD_MIB = int(os.environ.get("DOWNLOAD_MIB", "256" if QUICK else "1024"))
MUX_MIB = int(os.environ.get("MUX_MIB", "256" if QUICK else "1024"))
MUX_CPUS = os.environ.get("MUX_CPUS", "0-7")
ROUTE_USERS = int(os.environ.get("ROUTE_USERS", "64"))
ONLY = os.environ.get("ONLY", "pg route tunnel mux").split()
PORT_BASE = int(os.environ.get("ZC_PORT_BASE", "15000")) + 970
PG_URL = os.environ.get("ZC_COMPARE_PG", "")
REDIS = os.environ.get("ZC_COMPARE_REDIS", "")
HZ = os.sysconf("SC_CLK_TCK")


def count_cpus(spec):
    n = 0
    for part in spec.split(","):
        a, _, b = part.partition("-")
        n += int(b) - int(a) + 1 if b else 1
    return n


def say(*args):
    print(*args, file=sys.stderr, flush=True)


# ---- processes -----------------------------------------------------------------------------------

started = []


def start(cmd, cpus=SERVER_CPUS, **kw):
    p = subprocess.Popen(["taskset", "-c", cpus] + cmd, start_new_session=True, **kw)
    started.append(p)
    return p


def stop(p):
    if p.poll() is None:
        try:
            os.killpg(p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    if p in started:
        started.remove(p)


def wait_port(port, what, proc=None):
    for _ in range(1200):
        if proc is not None and proc.poll() is not None:
            raise SystemExit(f"compare: {what} ended before it listened")
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"compare: {what} does not listen on port {port}")


def tree(pid):
    """pid and every process below it (nginx's workers, PostgreSQL's backends)."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            with open(f"/proc/{p}/task/{p}/children") as f:
                todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


def ticks(*pids):
    """User and system clock ticks of the processes and their descendants."""
    total = 0
    for root in pids:
        for p in tree(root):
            try:
                with open(f"/proc/{p}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])
            except (OSError, IndexError):
                pass
    return total


# ---- load ----------------------------------------------------------------------------------------

def wrk(url, header=None, seconds=DURATION, lua=None):
    """(requests per second, requests) of one wrk run from the client cores."""
    cmd = ["taskset", "-c", CLIENT_CPUS, "wrk", f"-t{count_cpus(CLIENT_CPUS)}", f"-c{CONNECTIONS}", f"-d{seconds}s"]
    if header:
        cmd += ["-H", header]
    if lua:
        cmd += ["-s", lua]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, check=True).stdout
    if "Non-2xx" in out or re.search(r"Socket errors: connect [1-9]|read [1-9]|write [1-9]", out):
        raise SystemExit(f"compare: {url} answered errors:\n{out}")
    if "Socket errors" in out:
        say(f"compare: time-outs of wrk against {url} (the host is loaded): {out.splitlines()[-3]}")
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    n = int(re.search(r"(\d+) requests in", out).group(1))
    return rps, n


def measure_wrk(pids, url, header=None, lua=None):
    """(requests per second, CPU µs per request of pids) after a warm-up of a second."""
    wrk(url, header, 1, lua)
    t0 = ticks(*pids)
    rps, n = wrk(url, header, DURATION, lua)
    return rps, (ticks(*pids) - t0) / HZ * 1e6 / max(n, 1)


def download(url, header=None):
    cmd = ["taskset", "-c", CLIENT_CPUS, "curl", "-sf", "-o", "/dev/null", "-w", "%{speed_download} %{size_download}"]
    if header:
        cmd += ["-H", header]
    speed, size = subprocess.run(cmd + [url], capture_output=True, text=True, check=True).stdout.split()
    if int(size) != DOWNLOAD_MIB << 20:
        raise SystemExit(f"compare: {url} gave {size} bytes")
    return float(speed) / (1 << 20)


def measure_download(pids, url, header=None):
    """(MiB/s, CPU seconds per GiB of pids)."""
    t0 = ticks(*pids)
    mibps = download(url, header)
    return mibps, (ticks(*pids) - t0) / HZ * 1024 / DOWNLOAD_MIB


# ---- rounds and the table ------------------------------------------------------------------------

rows = []


class Pair:
    """Rounds of one figure of ours beside its anchor's."""

    def __init__(self, name, anchor, goal, unit, cpu_unit="µs/req"):
        self.name, self.anchor, self.goal, self.unit, self.cpu_unit = name, anchor, goal, unit, cpu_unit
        self.ours, self.theirs, self.cpu_ours, self.cpu_theirs = [], [], [], []
        rows.append(self)

    def add(self, ours, theirs):
        self.ours.append(ours[0])
        self.theirs.append(theirs[0])
        self.cpu_ours.append(ours[1])
        self.cpu_theirs.append(theirs[1])

    def ratios(self):
        return [o / t if t else 0 for o, t in zip(self.ours, self.theirs)]


def alternate(rnd, *measures):
    """Runs the measures in order in even rounds and in reverse in odd ones; their results in order."""
    order = list(range(len(measures)))
    if rnd % 2:
        order.reverse()
    out = [None] * len(measures)
    for i in order:
        out[i] = measures[i]()
    return out


def table(date, commit):
    lines = [
        f"Measured {date}, commit {commit}, `scripts/bench compare{' quick' if QUICK else ''}`: {ROUNDS} rounds, "
        f"wrk {DURATION} s × {CONNECTIONS} connections on cores {CLIENT_CPUS}, servers on {SERVER_CPUS}, "
        f"PostgreSQL on {PG_CPUS}; load average {os.getloadavg()[0]:.0f} at the end.",
        "",
        "| benchmark | anchor | ratio, median (range) | goal | ours, median | anchor, median | CPU per op, ours / anchor |",
        "| --- | --- | --- | --- | --- | --- | --- |",
    ]
    for r in rows:
        if not r.ours:
            continue
        q = r.ratios()
        lines.append(
            f"| {r.name} | {r.anchor} | **{statistics.median(q):.2f}** ({min(q):.2f}–{max(q):.2f}) | {r.goal} | "
            f"{statistics.median(r.ours):,.0f} {r.unit} | {statistics.median(r.theirs):,.0f} {r.unit} | "
            f"{cpu_text(r.cpu_ours)} / {cpu_text(r.cpu_theirs)} {r.cpu_unit} |")
    return "\n".join(lines) + "\n"


def cpu_text(values):
    values = [v for v in values if v is not None]
    if not values:
        return "–"
    v = statistics.median(values)
    return f"{v:.1f}" if v >= 10 else f"{v:.2f}"


# ---- the comparisons -----------------------------------------------------------------------------

def quota_lua(work, token, path="/quota?id=", query=True):
    f = os.path.join(work, "quota.lua")
    with open(f, "w") as out:
        out.write('request = function()\n'
                  f'  return wrk.format("GET", "{path}" .. math.random(1, 1000), '
                  f'{{ ["Authorization"] = "Bearer {token}" }})\nend\n')
    return f


def first_line(proc, prefix=""):
    """The next line of a program's output (the first that starts with prefix)."""
    while True:
        line = proc.stdout.readline()
        if not line:
            raise SystemExit("compare: a server ended or printed nothing")
        if line.startswith(prefix):
            return line.strip()


def drain(proc):
    """Reads what a program prints later, so that it never blocks on a full pipe."""
    threading.Thread(target=lambda: proc.stdout.read(), daemon=True).start()


def run_pg(work):
    """The frame's database-backed request beside Go's net/http with pgx, and beside pgbench."""
    frame_port, go_port = PORT_BASE, PORT_BASE + 1
    frame = start([f"{BIN}/http_bench_pg_server", str(frame_port), PG_URL, "16", "16"],
                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    token = first_line(frame)
    wait_port(frame_port, "http_bench_pg_server", frame)
    drain(frame)
    go = start([f"{BIN}/pgquota", str(go_port), PG_URL], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    go_token = first_line(go)
    wait_port(go_port, "pgquota", go)
    drain(go)
    lua = quota_lua(work, token)
    go_lua = os.path.join(work, "go.lua")
    with open(lua) as f, open(go_lua, "w") as g:
        g.write(f.read().replace(token, go_token))
    script = os.path.join(work, "read.sql")
    with open(script, "w") as f:
        f.write("\\set id random(1, 1000)\nSELECT used_bytes FROM bench_quota WHERE id = :id;\n")

    def pgbench():
        p = subprocess.Popen(["taskset", "-c", SERVER_CPUS, "pgbench", "-n", "-M", "prepared", "-c", str(CONNECTIONS),
                              "-j", str(count_cpus(SERVER_CPUS)), "-T", str(DURATION), "-f", script, PG_URL],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        out = p.stdout.read()
        _, status, ru = os.wait4(p.pid, 0)
        p.returncode = status
        tps = float(re.search(r"tps = ([\d.]+)", out).group(1))
        return tps, (ru.ru_utime + ru.ru_stime) * 1e6 / (tps * DURATION)

    url = f"http://127.0.0.1:{{}}/"
    vs_go = Pair("GET /quota, frame (token check, one read as a fiber)", "Go net/http + pgx v4 pool", "≥ 1.5, CPU ≤",
                 "req/s")
    vs_pgbench = Pair("GET /quota, frame", "pgbench -M prepared, the statement alone", "–", "req/s")
    for rnd in range(ROUNDS):
        ours, theirs, bench = alternate(
            rnd,
            lambda: measure_wrk([frame.pid], url.format(frame_port), lua=lua),
            lambda: measure_wrk([go.pid], url.format(go_port), lua=go_lua),
            pgbench)
        vs_go.add(ours, theirs)
        vs_pgbench.add(ours, bench)
        say(f"pg round {rnd + 1}: frame {ours[0]:.0f}, go {theirs[0]:.0f}, pgbench {bench[0]:.0f}")
    stop(frame)
    stop(go)


def nginx_conf(work, port, location, workers):
    d = os.path.join(work, f"nginx-{port}")
    os.makedirs(os.path.join(d, "logs"), exist_ok=True)
    with open(os.path.join(d, "nginx.conf"), "w") as f:
        f.write(f"""worker_processes {workers};
daemon off;
pid {d}/nginx.pid;
error_log {d}/logs/error.log error;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    location / {{ {location} }}
  }}
}}
""")
    return ["nginx", "-p", d, "-c", os.path.join(d, "nginx.conf")]


def run_route(work):
    """GET /quota through the whole back end beside the bare frame's read; /about beside nginx."""
    v3_port, frame_port, nginx_port = PORT_BASE + 2, PORT_BASE + 3, PORT_BASE + 4
    v3 = start([f"{BIN}/v3_me_server", str(v3_port), PG_URL, REDIS, str(ROUTE_USERS)], stdout=subprocess.PIPE,
               stderr=subprocess.DEVNULL, text=True)
    users = [(first_line(v3), first_line(v3)) for _ in range(ROUTE_USERS)]
    token, user = users[0]
    wait_port(v3_port, "v3_me_server", v3)
    drain(v3)
    frame = start([f"{BIN}/http_bench_pg_server", str(frame_port), PG_URL, "16", "16"],
                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    frame_token = first_line(frame)
    wait_port(frame_port, "http_bench_pg_server", frame)
    drain(frame)
    lua = quota_lua(work, frame_token)
    base = f"http://127.0.0.1:{v3_port}/api/v3/zc-backend"
    about = subprocess.run(["curl", "-sf", base + "/about"], capture_output=True, check=True).stdout
    html = os.path.join(work, "html")
    os.makedirs(html, exist_ok=True)
    with open(os.path.join(html, "about"), "wb") as f:
        f.write(about + b"\n")
    os.chmod(work, 0o755)
    os.chmod(html, 0o755)
    os.chmod(os.path.join(html, "about"), 0o644)
    nginx = start(nginx_conf(work, nginx_port, f"root {html}; default_type application/json;",
                             count_cpus(SERVER_CPUS)), stderr=subprocess.DEVNULL)
    wait_port(nginx_port, "nginx", nginx)
    auth = f"Authorization: Bearer {token}"
    subprocess.run(["curl", "-sf", "-o", "/dev/null", "-H", auth, f"{base}/quota?userID={user}"], check=True)
    # Each request is one of the users' own, as the bare frame's reads spread over its rows: the
    # quota's row is read for update, so one user's requests would wait for each other.
    route_lua = os.path.join(work, "route.lua")
    with open(route_lua, "w") as f:
        f.write("local users = {\n" + "".join(f'  {{ "{t}", "{u}" }},\n' for t, u in users) + "}\n"
                "request = function()\n  local u = users[math.random(#users)]\n"
                '  return wrk.format("GET", "/api/v3/zc-backend/quota?userID=" .. u[2], '
                '{ ["Authorization"] = "Bearer " .. u[1] })\nend\n')

    # The bare frame doing the route's own database work (the user's row, then the quota's): what
    # the rest of the back end (token and session check, middleware, logging, records) costs.
    same_lua = os.path.join(work, "user_quota.lua")
    with open(same_lua, "w") as f:
        f.write("local ids = {" + ",".join(u for _, u in users) + "}\n"
                "request = function()\n"
                '  return wrk.format("GET", "/user-quota?id=" .. ids[math.random(#ids)], '
                f'{{ ["Authorization"] = "Bearer {frame_token}" }})\nend\n')
    subprocess.run(["curl", "-sf", "-o", "/dev/null", "-H", f"Authorization: Bearer {frame_token}",
                    f"http://127.0.0.1:{frame_port}/user-quota?id={user}"], check=True)

    route = Pair("GET /api/v3/zc-backend/quota, whole back end", "GET /quota, the bare frame's read", "≥ 0.6", "req/s")
    same = Pair("GET /api/v3/zc-backend/quota, whole back end", "the bare frame's same two reads (user, quota)", "–",
                "req/s")
    about_pair = Pair("GET /api/v3/zc-backend/about, whole back end", "nginx, the same answer as a file", "≥ 0.8",
                      "req/s")
    for rnd in range(ROUNDS):
        ours, bare, bare_same, about_ours, about_nginx = alternate(
            rnd,
            lambda: measure_wrk([v3.pid], f"http://127.0.0.1:{v3_port}/", lua=route_lua),
            lambda: measure_wrk([frame.pid], f"http://127.0.0.1:{frame_port}/", lua=lua),
            lambda: measure_wrk([frame.pid], f"http://127.0.0.1:{frame_port}/", lua=same_lua),
            lambda: measure_wrk([v3.pid], base + "/about"),
            lambda: measure_wrk([nginx.pid], f"http://127.0.0.1:{nginx_port}/about"))
        route.add(ours, bare)
        same.add(ours, bare_same)
        about_pair.add(about_ours, about_nginx)
        say(f"route round {rnd + 1}: /quota {ours[0]:.0f} beside {bare[0]:.0f} (its two reads {bare_same[0]:.0f}), "
            f"/about {about_ours[0]:.0f} beside nginx {about_nginx[0]:.0f}")
    for p in (v3, frame, nginx):
        stop(p)


def run_tunnel(work):
    """Our tunnel server and agent beside the Go tunnel, both to the same nginx."""
    nginx_port, go_agent_port, go_public_port = PORT_BASE + 5, PORT_BASE + 6, PORT_BASE + 7
    www = os.path.join(work, "www")
    os.makedirs(www, exist_ok=True)
    with open(os.path.join(www, "small"), "w") as f:
        f.write('{"status":"ok","items":[1,2,3]}\n')
    with open(os.path.join(www, "big"), "wb") as f:
        f.truncate(DOWNLOAD_MIB << 20)
    for p in (work, www):
        os.chmod(p, 0o755)
    for n in ("small", "big"):
        os.chmod(os.path.join(www, n), 0o644)
    nginx = start(nginx_conf(work, nginx_port, f"root {www};", 2), cpus=PG_CPUS, stderr=subprocess.DEVNULL)
    wait_port(nginx_port, "nginx", nginx)
    site = f"127.0.0.1:{nginx_port}"

    host = start([f"{BIN}/zrp_host"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    ready, agent_port, public_port, internal_port = first_line(host).split()[:4]  # then the gRPC port
    info = '{"domain_id":"{domain}","version":"1.0.0","sign_token":"{token}"}'
    agent = start([f"{BIN}/zrp_bench_agent", "-proto", "yamux", "-connect", f"127.0.0.1:{agent_port}", "-count", "1",
                   "-domain", "1", "-domaininfo", info, "-target", site], stdout=subprocess.PIPE,
                  stderr=subprocess.DEVNULL, text=True)
    if first_line(agent, "AGENTS") != "AGENTS 1":
        raise SystemExit("compare: our agent did not connect")
    for p in (host, agent):
        drain(p)
    infos = subprocess.run(["curl", "-sf", f"http://127.0.0.1:{internal_port}/zrp/api/v1/fullConnectionsInfo"],
                           capture_output=True, text=True, check=True).stdout
    key = re.search(r'"domain_id":1,[^}]*"conn_key":"([^"]*)"', infos).group(1)
    ours_base = f"http://127.0.0.1:{public_port}/zrp-bench/{key}"

    go_server = start([f"{BIN}/gotunnel", "-mode", "server", "-agent-port", str(go_agent_port), "-public-port",
                       str(go_public_port)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if first_line(go_server) != "READY":
        raise SystemExit("compare: the Go tunnel did not start")
    go_agent = start([f"{BIN}/gotunnel", "-mode", "agent", "-connect", f"127.0.0.1:{go_agent_port}", "-key", "k1",
                      "-target", site], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    first_line(go_agent, "AGENT")
    for p in (go_server, go_agent):
        drain(p)
    go_base = f"http://127.0.0.1:{go_public_port}/zrp-bench/k1"
    import base64
    claims = base64.urlsafe_b64encode(b'{"UserID":1,"Type":"accessToken"}').rstrip(b"=").decode()
    auth = f"Authorization: Bearer h.{claims}.s"
    for b in (ours_base, go_base):
        for _ in range(100):  # the Go server learns of its agent a moment after the agent says so
            if subprocess.run(["curl", "-sf", "-o", "/dev/null", "-H", auth, b + "/small"]).returncode == 0:
                break
            time.sleep(0.05)
        else:
            raise SystemExit(f"compare: {b}/small does not answer")

    small = Pair("small GET through the tunnel (server and agent)", "Go tunnel: yamux, net/http, ReverseProxy",
                 "≥ 1.5, CPU ≤", "req/s")
    big = Pair(f"{DOWNLOAD_MIB} MiB download through the tunnel", "the same Go tunnel", "≥ 1.0, CPU ≤", "MiB/s", "s/GiB")
    ours_pids, go_pids = [host.pid, agent.pid], [go_server.pid, go_agent.pid]
    download(f"http://{site}/big")  # the file into the page cache
    for rnd in range(ROUNDS):
        o, t = alternate(rnd, lambda: measure_wrk(ours_pids, ours_base + "/small", auth),
                         lambda: measure_wrk(go_pids, go_base + "/small", auth))
        small.add(o, t)
        od, td = alternate(rnd, lambda: measure_download(ours_pids, ours_base + "/big", auth),
                           lambda: measure_download(go_pids, go_base + "/big", auth))
        big.add(od, td)
        say(f"tunnel round {rnd + 1}: small {o[0]:.0f} beside {t[0]:.0f}, download {od[0]:.0f} beside {td[0]:.0f} MiB/s")
    for p in (agent, host, go_agent, go_server, nginx):
        stop(p)


def run_mux(work):
    """The multiplexers beside Go's yamux and smux and one TCP connection (tunnel_bench's rounds)."""
    out = os.path.join(work, "mux.json")
    reps = max(ROUNDS // 2, 1) if QUICK else 3
    env = dict(os.environ, ZC_TUNNEL_BENCH_BYTES=str(MUX_MIB << 20))
    subprocess.run(["taskset", "-c", MUX_CPUS, os.path.join(BUILD, "bench", "tunnel_bench"),
                    "--benchmark_filter=BM_(RawTCP|Yamux|Smux|Go)", f"--benchmark_repetitions={reps}",
                    "--benchmark_out_format=json", f"--benchmark_out={out}", "--benchmark_report_aggregates_only=false"],
                   env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out) as f:
        runs = [b for b in json.load(f)["benchmarks"] if b.get("run_type") == "iteration"]
    figures = {}  # "yamux/8/0" -> [MiB/s...], "go-yamux/8", "tcp/1"
    cpu = {}
    for b in runs:
        if b.get("error_occurred") or "MiBps" not in b:
            continue
        parts = b["run_name"].split("/")
        kind = parts[0][3:]
        if kind == "RawTCP":
            key = f"tcp/{parts[1]}"
        elif kind == "Go":
            key = f"go-{parts[1]}/{parts[2]}"
        else:
            key = f"{kind.lower()}/{parts[1]}/{parts[2]}"
        figures.setdefault(key, []).append(b["MiBps"])
        cpu.setdefault(key, []).append(1024 / b["MiB_per_cpu_s"] if b.get("MiB_per_cpu_s") else None)
    for proto in ("yamux", "smux"):
        vs_go = Pair(f"{proto}, ours (1, 8, 64 streams × 3 forms)", f"Go's {proto}", "≥ 1.5", "MiB/s", "s/GiB")
        vs_tcp = Pair(f"{proto}, ours", "one TCP connection", "≥ 0.8", "MiB/s", "s/GiB")
        for key, values in sorted(figures.items()):
            if not key.startswith(proto + "/"):
                continue
            n = key.split("/")[1]
            go, tcp1 = figures.get(f"go-{proto}/{n}", []), figures.get("tcp/1", [])
            for i, v in enumerate(values):
                c = cpu[key][i]
                if go:
                    vs_go.add((v, c), (go[i % len(go)], cpu[f"go-{proto}/{n}"][i % len(go)]))
                if tcp1:
                    vs_tcp.add((v, c), (tcp1[i % len(tcp1)], cpu["tcp/1"][i % len(tcp1)]))


def main():
    for tool in ("wrk", "nginx", "curl", "pgbench", "taskset"):
        if not shutil.which(tool):
            raise SystemExit(f"compare: {tool} is missing (scripts/deps)")
    if not PG_URL or not REDIS:
        raise SystemExit("compare: run by scripts/bench compare (ZC_COMPARE_PG and ZC_COMPARE_REDIS unset)")
    began = time.time()
    work = tempfile.mkdtemp(prefix="zc-compare-")
    try:
        for group, fn in (("pg", run_pg), ("route", run_route), ("tunnel", run_tunnel), ("mux", run_mux)):
            if group in ONLY:
                say(f"compare: {group}")
                fn(work)
    finally:
        for p in list(started):
            stop(p)
        shutil.rmtree(work, ignore_errors=True)
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    text = table(time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), commit)
    text += f"\nThe run took {(time.time() - began) / 60:.1f} minutes.\n"
    print(text)
    out = os.environ.get("COMPARE_OUT", os.path.join(BUILD, "bench-compare.md"))
    with open(out, "w") as f:
        f.write(text)
    say(f"compare: the table is in {out}")


if __name__ == "__main__":
    main()
