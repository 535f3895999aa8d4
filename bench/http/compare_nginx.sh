#!/usr/bin/env bash
# The HTTP frame beside nginx on the same cores, in one run: requests per second and CPU time per
# request of a trivial answer, and their ratios.
#
#   bench/http/compare_nginx.sh            (environment: SERVER_CPUS=2,3 CLIENT_CPUS=0,1
#                                           DURATION=5s CONNECTIONS=64 ROUNDS=3 ZC_PORT_BASE)
#
# Both servers are pinned to SERVER_CPUS with taskset and loaded by wrk (one thread per client
# core, CONNECTIONS keep-alive connections) pinned to CLIENT_CPUS:
# - nginx with as many workers as server cores, access log off, answering every path with a
#   small JSON 404;
# - build/bin/http_bench_server: the request middleware at level error and the 404 of an
#   unknown route, inline on the event loops ("inline") and marked blocking, on the handler pool
#   ("blocking").
# CPU time per request is the servers' user and system time during the wrk run (all threads and
# processes, from /proc) divided by the requests wrk counted. Each server runs ROUNDS times in
# turn and the best round of each counts, which keeps the figures steady on a shared machine.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/support/nginx_compare.sh"
build=${ZC_BUILD:-$root/build}
server_cpus=${SERVER_CPUS:-2,3}
client_cpus=${CLIENT_CPUS:-0,1}
duration=${DURATION:-5s}
connections=${CONNECTIONS:-64}
rounds=${ROUNDS:-3}
port_base=${ZC_PORT_BASE:-15000}
nginx_port=$((port_base + 880))
frame_port=$((port_base + 881))

server_cores=$(count_cpus "$server_cpus")
client_threads=$(count_cpus "$client_cpus")

need_tools compare_nginx wrk nginx taskset
cmake --build "$build" --target http_bench_server >/dev/null
bench_server=$build/bin/http_bench_server

scratch_dir

nginx_conf "$work/nginx" "$server_cores" "$nginx_port" "default_type application/json; return 404 '{\"Message\":\"not found\"}\\n';"

ticks_per_second=$(getconf CLK_TCK)

# run PORT: one wrk run against what listens on PORT (process $server_pid); prints
# "requests_per_second microseconds_cpu_per_request".
run() {
  local port=$1 out before after requests rps
  taskset -c "$client_cpus" wrk -t"$client_threads" -c"$connections" -d1s "http://127.0.0.1:$port/api/v1/nothing" >/dev/null  # warm-up
  before=$(cpu_ticks "$server_pid")
  out=$(taskset -c "$client_cpus" wrk -t"$client_threads" -c"$connections" -d"$duration" "http://127.0.0.1:$port/api/v1/nothing")
  after=$(cpu_ticks "$server_pid")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  awk -v r="$rps" -v n="$requests" -v t=$((after - before)) -v hz="$ticks_per_second" \
    'BEGIN { printf "%.0f %.2f\n", r, (t / hz) * 1e6 / n }'
}

start_nginx() {
  taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  server_pid=$!
  pids+=("$server_pid")
  wait_port compare_nginx "$nginx_port"
}

start_frame() {
  taskset -c "$server_cpus" "$bench_server" "$frame_port" "$1" 2>/dev/null &
  server_pid=$!
  pids+=("$server_pid")
  wait_port compare_nginx "$frame_port"
}

declare -A best_rps best_cpu
keep_best() { # name "rps cpu"
  local rps=${2% *} cpu=${2#* }
  if [ -z "${best_rps[$1]:-}" ] || [ "$rps" -gt "${best_rps[$1]}" ]; then best_rps[$1]=$rps; fi
  if [ -z "${best_cpu[$1]:-}" ] || awk -v a="$cpu" -v b="${best_cpu[$1]}" 'BEGIN { exit !(a < b) }'; then
    best_cpu[$1]=$cpu
  fi
}

for round in $(seq 1 "$rounds"); do
  start_nginx;            keep_best nginx "$(run "$nginx_port")";    stop_server
  start_frame inline;     keep_best inline "$(run "$frame_port")";   stop_server
  start_frame blocking;   keep_best blocking "$(run "$frame_port")"; stop_server
done

echo "servers on cores $server_cpus, wrk -t$client_threads -c$connections -d$duration on cores $client_cpus, best of $rounds rounds"
printf '%-34s %12s %16s %10s %14s\n' server "requests/s" "CPU µs/request" "ratio rps" "ratio by CPU"
for name in nginx inline blocking; do
  label=$name
  case $name in
    nginx) label="nginx ($server_cores workers, JSON 404)" ;;
    inline) label="frame, middleware, inline" ;;
    blocking) label="frame, middleware, blocking" ;;
  esac
  awk -v l="$label" -v r="${best_rps[$name]}" -v c="${best_cpu[$name]}" -v nr="${best_rps[nginx]}" -v nc="${best_cpu[nginx]}" \
    'BEGIN { printf "%-34s %12d %16.2f %10.2f %14.2f\n", l, r, c, r / nr, nc / c }'
done
