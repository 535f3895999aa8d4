#!/usr/bin/env bash
# The tunnel server beside its anchors, in one run:
# - a small GET: requests per second of wrk (CONNECTIONS keep-alive connections, DURATION) to
#   nginx straight, and to the same nginx through the tunnel (public side, access check, one
#   agent's session, the agent's reverse proxy), and the CPU time the tunnel server and the agent
#   spent per request through the tunnel;
# - a 1 GiB download by curl from nginx straight (one plain TCP connection) and through the tunnel,
#   and the CPU time the tunnel server and the agent spent per GiB through the tunnel;
# - memory of the tunnel server per connected idle agent, with AGENTS agents (resident set and
#   threads of the server process before and after they connect).
#
#   bench/tunnel/compare_tunnel.sh   (environment: DURATION=5s CONNECTIONS=64 ROUNDS=3 AGENTS=2000
#                                     PROTO=yamux AGENT_KINDS="ours go" ZC_PORT_BASE)
#
# The agents, one row each (AGENT_KINDS names them, in order; the first also serves the idle
# agents): "ours" is zrp_bench_agent (bench/tunnel), over our own multiplexers and connections,
# each of the site's streams joined to a TCP connection of its own to nginx; "go" is the Go peer of
# the tests (build/bin/muxpeer -mode agent: the reference Go library of the protocol, Go's
# reverse proxy to nginx). Rounds through the tunnel alternate with rounds straight; the best round
# of each counts, and each pair's ratio is printed beside. The CPU time of nginx's workers and of
# wrk per request is printed too, for what the cores given can carry.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${ZC_BUILD:-$root/build}
duration=${DURATION:-5s}
connections=${CONNECTIONS:-64}
rounds=${ROUNDS:-3}
agents=${AGENTS:-2000}
proto=${PROTO:-yamux}
kinds=${AGENT_KINDS:-ours go}
port_base=${ZC_PORT_BASE:-15000}
nginx_port=$((port_base + 880))

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "compare_tunnel: $tool is missing (scripts/deps)" >&2; exit 1; }
done
# The optimised build of the benchmarks (scripts/bench's): the host and the agents.
(. "$root/scripts/lib/common.sh" && ZC_BUILD=$build ZC_BENCH=ON zc_build zrp_host zrp_bench_agent zc_muxpeer >/dev/null)

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/nginx/logs" "$work/www"
printf '{"status":"ok","items":[1,2,3]}\n' >"$work/www/small"
truncate -s 1G "$work/www/big"
# nginx's workers run as another user when the script runs as root: the files must be readable.
chmod a+rx "$work" "$work/www"
chmod a+r "$work/www/small" "$work/www/big"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
error_log $work/nginx/logs/error.log error;
pid $work/nginx/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)

coproc HOST { exec "$build/bin/zrp_host"; }
pids+=($HOST_PID)
read -r ready agent_port public_port internal_port _ <&"${HOST[0]}"
[ "$ready" = READY ] || { echo "the tunnel server did not start" >&2; exit 1; }

info='{"domain_id":"{domain}","version":"1.0.0","sign_token":"{token}"}'
agent_cmd() { # kind: the agent program and its first flags
  case $1 in
    ours) echo "$build/bin/zrp_bench_agent" ;;
    go) echo "$build/bin/muxpeer -mode agent" ;;
    *) echo "compare_tunnel: unknown agent kind $1" >&2; exit 1 ;;
  esac
}
# Waits (60 s at most) for the "AGENTS <n>" line of an agent program's output file; prints it.
agents_line() {
  local line
  for _ in $(seq 6000); do
    line=$(grep -m1 '^AGENTS' "$1" || true)
    [ -n "$line" ] && { echo "$line"; return; }
    sleep 0.01
  done
}
# One agent of each kind, domains 1, 2, ...; their connection keys by kind.
declare -A agent_pid agent_key
domain=1
for kind in $kinds; do
  $(agent_cmd "$kind") -proto "$proto" -connect "127.0.0.1:$agent_port" -count 1 \
    -domain "$domain" -domaininfo "$info" -target "127.0.0.1:$nginx_port" >"$work/agent-$kind" &
  pids+=($!)
  agent_pid[$kind]=$!
  [ "$(agents_line "$work/agent-$kind")" = "AGENTS 1" ] || { echo "compare_tunnel: the $kind agent did not connect" >&2; exit 1; }
  agent_key[$kind]=$(curl -s "http://127.0.0.1:$internal_port/zrp/api/v1/fullConnectionsInfo" |
    grep -o '"domain_id":'"$domain"',[^}]*"conn_key":"[^"]*"' | grep -o '"conn_key":"[^"]*"' | cut -d'"' -f4)
  [ -n "${agent_key[$kind]}" ] || { echo "compare_tunnel: no connection key of the $kind agent" >&2; exit 1; }
  domain=$((domain + 1))
done
token="h.$(printf '{"UserID":1,"Type":"accessToken"}' | base64 -w0 | tr '+/' '-_' | tr -d '=').s"

# The host's speed moves within a minute (other tenants, the processors' own phases), so every
# figure through the tunnel is measured in rounds that alternate with the same measure straight:
# both sides of a ratio then see the same spread of the host's states.
wrk_round() { # url [header]: requests per second of one round; adds its requests and wrk's CPU
  local out
  out=$(/usr/bin/time -f 'WRKCPU %U %S' wrk -t2 -c"$connections" -d"$duration" ${2:+-H "$2"} "$1" 2>&1)
  awk '/^WRKCPU/ {print $2 + $3}' <<<"$out" >>"$wrk_cpu_file"
  awk '/requests in/ {print $1}' <<<"$out" >>"$requests_file"
  awk '/Requests\/sec/ {print int($2)}' <<<"$out"
}
# CPU time (user and system, clock ticks) of a process so far.
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Of nginx's workers.
nginx_cpu() { local s=0 p; for p in $(pgrep -P "$(cat "$work/nginx/nginx.pid")"); do s=$((s + $(cpu "$p"))); done; echo "$s"; }
sum() { awk '{s += $1} END {printf "%.2f", s}' "$1"; }
best() { sort -n "$1" | tail -1; }
tck=$(getconf CLK_TCK)
straight_url="http://127.0.0.1:$nginx_port/small"
curl -sf -o /dev/null "$straight_url" || { echo "compare_tunnel: $straight_url does not answer 200" >&2; exit 1; }
: >"$work/s-requests"; : >"$work/s-wrkcpu"; s_nginx=0
for kind in $kinds; do
  url="http://127.0.0.1:$public_port/zrp-bench/${agent_key[$kind]}/small"
  auth="Authorization: Bearer $token"
  curl -sf -o /dev/null -H "$auth" "$url" || { echo "compare_tunnel: $url does not answer 200" >&2; exit 1; }
  : >"$work/t-requests"; : >"$work/t-wrkcpu"; : >"$work/s-rps"; : >"$work/t-rps"; : >"$work/ratios"
  a=${agent_pid[$kind]}; t_host=0; t_agent=0; t_nginx=0
  for _ in $(seq "$rounds"); do
    requests_file=$work/s-requests wrk_cpu_file=$work/s-wrkcpu
    n0=$(nginx_cpu)
    s=$(wrk_round "$straight_url")
    s_nginx=$((s_nginx + $(nginx_cpu) - n0))
    requests_file=$work/t-requests wrk_cpu_file=$work/t-wrkcpu
    h0=$(cpu "$HOST_PID"); a0=$(cpu "$a"); n0=$(nginx_cpu)
    t=$(wrk_round "$url" "$auth")
    t_host=$((t_host + $(cpu "$HOST_PID") - h0)); t_agent=$((t_agent + $(cpu "$a") - a0))
    t_nginx=$((t_nginx + $(nginx_cpu) - n0))
    echo "$s" >>"$work/s-rps"; echo "$t" >>"$work/t-rps"
    awk -v s="$s" -v t="$t" 'BEGIN {printf "%.2f\n", (s > 0 ? t / s : 0)}' >>"$work/ratios"
  done
  direct=$(best "$work/s-rps"); tunnel=$(best "$work/t-rps")
  echo "small GET ($kind agent): nginx straight ${direct} req/s, through the tunnel ${tunnel} req/s, ratio $(awk "BEGIN{printf \"%.2f\", $tunnel/$direct}") (rounds: $(paste -sd' ' "$work/ratios"))"
  # CPU per request moves far less with the machine's load than requests per second do.
  awk -v n="$(sum "$work/t-requests")" -v w="$(sum "$work/t-wrkcpu")" -v tck="$tck" \
    -v h="$t_host" -v a="$t_agent" -v g="$t_nginx" -v kind="$kind" \
    'BEGIN {printf "CPU per request through the tunnel (%s agent): tunnel server %.0f us, agent %.0f us, nginx %.1f us, wrk %.1f us (%d requests)\n", kind, h * 1e6 / tck / n, a * 1e6 / tck / n, g * 1e6 / tck / n, w * 1e6 / n, n}'
done
awk -v n="$(sum "$work/s-requests")" -v w="$(sum "$work/s-wrkcpu")" -v tck="$tck" -v g="$s_nginx" \
  'BEGIN {printf "small GET straight: CPU per request nginx %.1f us, wrk %.1f us\n", g * 1e6 / tck / n, w * 1e6 / n}'

download() { # url [header]: MiB/s of one download
  curl -s -o /dev/null ${2:+-H "$2"} -w '%{speed_download}' "$1" | awk '{print int($1/1048576)}'
}
# The site's file is read from the disk the first time: that download counts for neither side.
download "http://127.0.0.1:$nginx_port/big" >/dev/null
for kind in $kinds; do
  url="http://127.0.0.1:$public_port/zrp-bench/${agent_key[$kind]}/big"
  auth="Authorization: Bearer $token"
  a=${agent_pid[$kind]}; t_host=0; t_agent=0
  : >"$work/s-mibps"; : >"$work/t-mibps"; : >"$work/ratios"
  for _ in $(seq "$rounds"); do
    s=$(download "http://127.0.0.1:$nginx_port/big")
    h0=$(cpu "$HOST_PID"); a0=$(cpu "$a")
    t=$(download "$url" "$auth")
    t_host=$((t_host + $(cpu "$HOST_PID") - h0)); t_agent=$((t_agent + $(cpu "$a") - a0))
    echo "$s" >>"$work/s-mibps"; echo "$t" >>"$work/t-mibps"
    awk -v s="$s" -v t="$t" 'BEGIN {printf "%.2f\n", (s > 0 ? t / s : 0)}' >>"$work/ratios"
  done
  direct=$(best "$work/s-mibps"); tunnel=$(best "$work/t-mibps")
  echo "1 GiB download ($kind agent): TCP straight ${direct} MiB/s, through the tunnel ${tunnel} MiB/s, ratio $(awk "BEGIN{printf \"%.2f\", $tunnel/$direct}") (rounds: $(paste -sd' ' "$work/ratios"))"
  awk -v n="$rounds" -v tck="$tck" -v h="$t_host" -v a="$t_agent" -v kind="$kind" \
    'BEGIN {printf "CPU per GiB through the tunnel (%s agent): tunnel server %.2f s, agent %.2f s\n", kind, h / tck / n, a / tck / n}'
done

status() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$HOST_PID/status"; }
sleep 1
rss0=$(status VmRSS); thr0=$(status Threads)
read -r first _ <<<"$kinds"
start=$(date +%s.%N)
$(agent_cmd "$first") -proto "$proto" -connect "127.0.0.1:$agent_port" -count "$agents" \
  -domain 100000 -domaininfo "$info" >"$work/many" &
pids+=($!)
line=$(agents_line "$work/many")
connected=$(date +%s.%N)
sleep 3
rss1=$(status VmRSS); thr1=$(status Threads)
echo "$line connected in $(awk "BEGIN{printf \"%.2f\", $connected-$start}") s"
echo "idle agents ($first): $agents, server resident $rss0 -> $rss1 KiB, threads $thr0 -> $thr1;" \
  "per agent $(awk "BEGIN{printf \"%.1f\", ($rss1-$rss0)*1024/$agents}") bytes, $(awk "BEGIN{printf \"%.2f\", ($thr1-$thr0)/$agents}") threads"
