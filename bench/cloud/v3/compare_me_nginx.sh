#!/usr/bin/env bash
# An authenticated read of the caller's own account (GET /api/v3/zc-backend/me: the request
# logger, the router, the AuthToken check with its session memo, the user and the profile read
# from PostgreSQL) beside nginx answering a static file of the same size, on the same cores, in
# one run: requests per second, CPU time per request of the server and, beside it, PostgreSQL's.
# The same for GET /api/v3/zc-backend/about (answered from memory, inline on the loop) beside
# nginx's static copy of its answer.
#
#   bench/cloud/v3/compare_me_nginx.sh   (environment: SERVER_CPUS=2,3 CLIENT_CPUS=0,1
#                                         DURATION=5s CONNECTIONS=64 ROUNDS=3 ZC_PORT_BASE;
#                                         PERF_OUT=FILE records the first round of GET /me
#                                         with perf record -g into FILE)
#
# PostgreSQL and Redis are the loopback servers of scripts/lib (only those two, started here under
# .state/bench-me, on ZC_PORT_BASE); the database is a new one each run. build/bin/v3_me_server
# assembles API version 3 as start-up does, makes a user with a session and prints its access
# token. Both servers are pinned to SERVER_CPUS, wrk to CLIENT_CPUS (PostgreSQL runs where the
# kernel puts it). CPU per request: the server's user and system time (all threads; nginx's
# workers) during the wrk run over the requests wrk counted, and beside it the part of it spent in
# the kernel (system time). Best of ROUNDS rounds each.
set -euo pipefail

root=$(cd "$(dirname "$0")/../../.." && pwd)
. "$root/scripts/lib/common.sh"
. "$root/bench/support/nginx_compare.sh"
ZC_SERVERS=(postgres redis)  # the store and the session memo's Redis; nothing else is read
build=${ZC_BUILD:-$root/build}
server_cpus=${SERVER_CPUS:-2,3}
client_cpus=${CLIENT_CPUS:-0,1}
duration=${DURATION:-5s}
connections=${CONNECTIONS:-64}
rounds=${ROUNDS:-3}
export ZC_PORT_BASE=${ZC_PORT_BASE:-15000}
export ZC_STATE=$root/.state/bench-me
nginx_port=$((ZC_PORT_BASE + 882))
me_port=$((ZC_PORT_BASE + 883))

server_cores=$(count_cpus "$server_cpus")
client_threads=$(count_cpus "$client_cpus")
for tool in wrk nginx taskset curl psql; do
  command -v "$tool" >/dev/null || { echo "compare_me_nginx: $tool is missing (scripts/deps)" >&2; exit 1; }
done
cmake --build "$build" --target v3_me_server >/dev/null

work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers run as nobody
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # Only the processes started here: the loopback servers are children of this shell too.
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  zc_servers_stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
zc_servers_stop >/dev/null 2>&1 || true
rm -rf "$ZC_STATE"
zc_servers_start >/dev/null
pg="postgres://postgres@127.0.0.1:$(zc_port 432)"
db=bench_me_$$
psql -q "$pg/postgres?sslmode=disable" -c "CREATE DATABASE $db" >/dev/null
db_url="$pg/$db?sslmode=disable"

ticks_per_second=$(getconf CLK_TCK)
postmaster=$(head -1 "$ZC_STATE/pg/postmaster.pid" 2>/dev/null || pgrep -o -f "postgres.*$(zc_port 432)" || echo 0)

# run URL [header]: "requests/s server-µs-per-request postgres-µs-per-request server-kernel-µs-per-request"
run() {
  local url=$1 header=${2:-} out before after pg_before pg_after sys_before sys_after requests rps
  taskset -c "$client_cpus" wrk -t"$client_threads" -c"$connections" -d1s ${header:+-H "$header"} "$url" >/dev/null
  before=$(cpu_ticks "$server_pid"); pg_before=$(cpu_ticks "$postmaster"); sys_before=$(sys_ticks "$server_pid")
  out=$(taskset -c "$client_cpus" wrk -t"$client_threads" -c"$connections" -d"$duration" ${header:+-H "$header"} "$url")
  after=$(cpu_ticks "$server_pid"); pg_after=$(cpu_ticks "$postmaster"); sys_after=$(sys_ticks "$server_pid")
  if grep -q "Non-2xx" <<<"$out"; then echo "compare_me_nginx: answers other than 2xx: $out" >&2; exit 1; fi
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  awk -v r="$rps" -v n="$requests" -v t=$((after - before)) -v p=$((pg_after - pg_before)) -v k=$((sys_after - sys_before)) \
    -v hz="$ticks_per_second" 'BEGIN { printf "%.0f %.2f %.2f %.2f\n", r, (t / hz) * 1e6 / n, (p / hz) * 1e6 / n, (k / hz) * 1e6 / n }'
}

# The back end once, to learn the token and the answer's size.
start_me() {
  taskset -c "$server_cpus" "$build/bin/v3_me_server" "$me_port" "$db_url" "127.0.0.1:$(zc_port 379)" \
    >"$work/me.out" 2>"$work/me.err" &
  server_pid=$!
  pids+=("$server_pid")
  wait_port compare_me_nginx "$me_port"
  token=$(head -1 "$work/me.out")
}
start_me
answer=$(curl -sf -H "Authorization: Bearer $token" "http://127.0.0.1:$me_port/api/v3/zc-backend/me")
about=$(curl -sf "http://127.0.0.1:$me_port/api/v3/zc-backend/about")
stop_server
mkdir -p "$work/nginx/html"
printf '%s\n' "$answer" >"$work/nginx/html/me"
printf '%s\n' "$about" >"$work/nginx/html/about"
size=$(stat -c %s "$work/nginx/html/me")
about_size=$(stat -c %s "$work/nginx/html/about")
nginx_conf "$work/nginx" "$server_cores" "$nginx_port" "root $work/nginx/html; default_type application/json;"

declare -A best_rps best_cpu best_pg best_sys
keep_best() {
  read -r rps cpu pgcpu syscpu <<<"$2"
  if [ -z "${best_rps[$1]:-}" ] || [ "$rps" -gt "${best_rps[$1]}" ]; then best_rps[$1]=$rps; fi
  if [ -z "${best_cpu[$1]:-}" ] || awk -v a="$cpu" -v b="${best_cpu[$1]}" 'BEGIN { exit !(a < b) }'; then
    best_cpu[$1]=$cpu
    best_pg[$1]=$pgcpu
    best_sys[$1]=$syscpu
  fi
}
for round in $(seq 1 "$rounds"); do
  taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  server_pid=$!; pids+=("$server_pid"); wait_port compare_me_nginx "$nginx_port"
  result=$(run "http://127.0.0.1:$nginx_port/me"); keep_best nginx "$result"
  result=$(run "http://127.0.0.1:$nginx_port/about"); stop_server
  keep_best nginx_about "$result"
  start_me
  if [ -n "${PERF_OUT:-}" ] && [ "$round" = 1 ]; then
    (sleep 1.5; perf record -q -g -p "$server_pid" -o "$PERF_OUT" -- sleep 3 >/dev/null 2>&1) &
  fi
  result=$(run "http://127.0.0.1:$me_port/api/v3/zc-backend/me" "Authorization: Bearer $token")
  keep_best me "$result"
  result=$(run "http://127.0.0.1:$me_port/api/v3/zc-backend/about"); stop_server
  keep_best about "$result"
done

echo "answers: /me $size bytes, /about $about_size bytes; servers on cores $server_cpus, wrk -t$client_threads -c$connections -d$duration on cores $client_cpus, best of $rounds rounds"
printf '%-44s %12s %16s %16s %18s %10s %14s\n' server "requests/s" "CPU µs/request" "of it kernel" "PostgreSQL µs/req" \
  "ratio rps" "ratio by CPU"
row() {  # name label anchor
  awk -v l="$2" -v r="${best_rps[$1]}" -v c="${best_cpu[$1]}" -v k="${best_sys[$1]}" -v p="${best_pg[$1]}" \
    -v nr="${best_rps[$3]}" -v nc="${best_cpu[$3]}" \
    'BEGIN { printf "%-44s %12d %16.2f %16.2f %18.2f %10.2f %14.2f\n", l, r, c, k, p, r / nr, nc / c }'
}
row nginx "nginx ($server_cores workers, static /me)" nginx
row me "GET /me (frame, token, session memo, store)" nginx
row nginx_about "nginx ($server_cores workers, static /about)" nginx_about
row about "GET /about (frame, answered from memory)" nginx_about
