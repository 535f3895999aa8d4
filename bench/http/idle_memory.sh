#!/usr/bin/env bash
# Memory of idle keep-alive connections: the HTTP frame beside nginx, in one run.
#
#   bench/http/idle_memory.sh     (environment: CONNECTIONS=10000 ROUNDS=3 ZC_PORT_BASE)
#
# A client opens CONNECTIONS connections to the server, sends one request on each, reads its
# answer and keeps the connection open. The server's resident memory (VmRSS of the process, and
# of nginx's workers) is read before, with every connection idle, and once they have all closed
# (after a few seconds). Per connection: (idle - before) / CONNECTIONS. Servers:
# - nginx, one worker, access log off, a small JSON 404 for every path;
# - build/bin/http_bench_server: the request middleware and the 404 of an unknown route, inline.
# The best (lowest) round of each counts.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/support/nginx_compare.sh"
build=${ZC_BUILD:-$root/build}
connections=${CONNECTIONS:-10000}
rounds=${ROUNDS:-3}
port_base=${ZC_PORT_BASE:-15000}
nginx_port=$((port_base + 882))
frame_port=$((port_base + 883))

need_tools idle_memory nginx python3
cmake --build "$build" --target http_bench_server >/dev/null
bench_server=$build/bin/http_bench_server

scratch_dir

nginx_conf "$work/nginx" 1 "$nginx_port" "keepalive_timeout 300s; keepalive_requests 100000;
  default_type application/json; return 404 '{\"Message\":\"not found\"}\\n';" $((connections + 1000))

# The client: opens the connections, one request on each, holds them until told on stdin.
cat >"$work/client.py" <<'EOF'
import socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
conns = []
req = b"GET /api/v1/nothing HTTP/1.1\r\nHost: bench\r\n\r\n"
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    conns.append(s)
for s in conns:
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(4096)
        if not chunk:
            sys.exit("closed early")
        got += chunk
print("idle", flush=True)
sys.stdin.readline()
for s in conns:
    s.close()
EOF

# Resident kB of a process and its children.
rss_kb() {
  local total=0 p v
  for p in "$1" $(pgrep -P "$1" || true); do
    v=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

# measure PORT PID: prints "before_kB idle_kB after_kB".
measure() {
  local port=$1 pid=$2 before idle after
  python3 "$work/client.py" "$port" 100 <<<"" >/dev/null  # warm-up: the loops' first buffers
  sleep 1
  before=$(rss_kb "$pid")
  coproc CLIENT { python3 "$work/client.py" "$port" "$connections"; }
  read -r _ <&"${CLIENT[0]}"
  sleep 1
  idle=$(rss_kb "$pid")
  echo >&"${CLIENT[1]}"
  wait "$CLIENT_PID" 2>/dev/null || true
  sleep 3
  after=$(rss_kb "$pid")
  echo "$before $idle $after"
}

declare -A best
for round in $(seq 1 "$rounds"); do
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  pid=$!; pids+=("$pid"); wait_port idle_memory "$nginx_port"
  r=$(measure "$nginx_port" "$pid"); kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "round $round nginx: $r"
  [ -z "${best[nginx]:-}" ] || [ "$(awk -v a="$r" -v b="${best[nginx]}" 'BEGIN{split(a,x," ");split(b,y," ");print (x[2]-x[1] < y[2]-y[1])}')" = 1 ] && best[nginx]=$r
  "$bench_server" "$frame_port" inline 2>/dev/null &
  pid=$!; pids+=("$pid"); wait_port idle_memory "$frame_port"
  r=$(measure "$frame_port" "$pid"); kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "round $round frame: $r"
  [ -z "${best[frame]:-}" ] || [ "$(awk -v a="$r" -v b="${best[frame]}" 'BEGIN{split(a,x," ");split(b,y," ");print (x[2]-x[1] < y[2]-y[1])}')" = 1 ] && best[frame]=$r
done

echo "$connections idle keep-alive connections, one request each, best of $rounds rounds"
printf '%-28s %12s %12s %12s %16s %18s\n' server "before kB" "idle kB" "after kB" "kB/connection" "after/before"
for name in nginx frame; do
  read -r b i a <<<"${best[$name]}"
  awk -v l="$name" -v b="$b" -v i="$i" -v a="$a" -v n="$connections" \
    'BEGIN { printf "%-28s %12d %12d %12d %16.2f %18.2f\n", l, b, i, a, (i - b) / n, a / b }'
done
