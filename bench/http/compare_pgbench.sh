#!/usr/bin/env bash
# A request that checks its token and reads one row (GET /quota of build/bin/http_bench_pg_server,
# run as a fiber on its connection's loop) beside pgbench running the same statement, in one run.
#
#   bench/http/compare_pgbench.sh POSTGRES_URL   (environment: SERVER_CPUS=2,3 CLIENT_CPUS=0,1
#                                                 DURATION=5s CONNECTIONS=64 ROUNDS=3 ZC_PORT_BASE
#                                                 PG_CPUS)
#
# - pgbench -M prepared, CONNECTIONS clients, the custom script "\set id random(1, 1000)" and
#   "SELECT used_bytes FROM bench_quota WHERE id = :id", pinned to SERVER_CPUS;
# - the frame's server pinned to SERVER_CPUS (its pool: at most 16 connections, 4 and then 16
#   kept idle at rest), loaded by wrk with CONNECTIONS connections pinned to CLIENT_CPUS, each
#   request with a random id of the same range and the token the server printed.
# PostgreSQL itself is not pinned unless PG_CPUS names cores: then its server and every backend
# run there for the whole run (a local server this user may pin; its cores are given back at the
# end), so that neither side's cores run the statements (left to the kernel, a woken backend
# often runs on the cores of the process that woke it). New sessions: pg_stat_database's
# "sessions" during the run. CPU per request: the user and system time of pgbench's process or of
# the frame's server during the timed run. The best round of each counts.
set -euo pipefail

url=${1:?usage: compare_pgbench.sh POSTGRES_URL}
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/support/nginx_compare.sh"
build=${ZC_BUILD:-$root/build}
server_cpus=${SERVER_CPUS:-2,3}
client_cpus=${CLIENT_CPUS:-0,1}
duration=${DURATION:-5s}
connections=${CONNECTIONS:-64}
rounds=${ROUNDS:-3}
port=$((${ZC_PORT_BASE:-15000} + 884))
client_threads=$(count_cpus "$client_cpus")

need_tools compare_pgbench wrk pgbench psql taskset
cmake --build "$build" --target http_bench_pg_server >/dev/null
server=$build/bin/http_bench_pg_server

work=$(mktemp -d)
server_pid=
pg_pid=
pg_mask=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$pg_pid" ] && pin_postgres "$pg_mask" >/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

printf '\\set id random(1, 1000)\nSELECT used_bytes FROM bench_quota WHERE id = :id;\n' >"$work/read.sql"

sessions() { psql -At "$url" -c "SELECT sessions FROM pg_stat_database WHERE datname = current_database()"; }
ticks_per_second=$(getconf CLK_TCK)

# pin_postgres CPUS: the PostgreSQL server and its processes on CPUS (backends it starts later
# inherit them).
pin_postgres() {
  local p
  for p in "$pg_pid" $(pgrep -P "$pg_pid"); do taskset -a -c -p "$1" "$p" >/dev/null 2>&1 || true; done
}
if [ -n "${PG_CPUS:-}" ]; then
  pg_pid=$(head -1 "$(psql -At "$url" -c "SHOW data_directory")/postmaster.pid")
  pg_mask=$(taskset -c -p "$pg_pid" | sed 's/.*: //')
  pin_postgres "$PG_CPUS"
fi

# start MAX_IDLE: the server, its token in $token.
start() {
  taskset -c "$server_cpus" "$server" "$port" "$url" "$1" >"$work/token" 2>"$work/server.log" &
  server_pid=$!
  wait_port compare_pgbench "$port"
  token=$(head -1 "$work/token")
  cat >"$work/quota.lua" <<EOF
request = function()
  return wrk.format("GET", "/quota?id=" .. math.random(1, 1000), { ["Authorization"] = "Bearer $token" })
end
EOF
}


# Prints "requests_per_second new_sessions cpu_us_per_request".
run_frame() {
  local out s0 s1 t0 t1 rps
  taskset -c "$client_cpus" wrk -t"$client_threads" -c"$connections" -d1s -s "$work/quota.lua" "http://127.0.0.1:$port" >/dev/null
  sleep 6  # what the warm-up left beyond the idle connections closes
  s0=$(sessions)
  t0=$(cpu_ticks "$server_pid")
  out=$(taskset -c "$client_cpus" wrk -t"$client_threads" -c"$connections" -d"$duration" -s "$work/quota.lua" "http://127.0.0.1:$port")
  t1=$(cpu_ticks "$server_pid")
  s1=$(sessions)
  if grep -q 'Non-2xx' <<<"$out"; then echo "compare_pgbench: the server answered errors" >&2; echo "$out" >&2; exit 1; fi
  rps=$(awk '/Requests\/sec/ {printf "%.0f", $2}' <<<"$out")
  echo "$rps $((s1 - s0 - 1)) $(awk -v t=$((t1 - t0)) -v hz="$ticks_per_second" -v r="$rps" -v d="${duration%s}" \
    'BEGIN { printf "%.1f", t / hz * 1e6 / (r * d) }')"
}

# Prints "transactions_per_second connections cpu_us_per_transaction" (pgbench's own CPU).
run_pgbench() {
  local secs=${duration%s} out times tps
  out=$( { TIMEFORMAT='%U %S'; time taskset -c "$server_cpus" pgbench -n -M prepared -c "$connections" \
    -j "$(count_cpus "$server_cpus")" -T "$secs" -f "$work/read.sql" "$url" 2>&1; } 2>&1)
  times=$(tail -1 <<<"$out")
  tps=$(awk '/^tps/ {printf "%.0f", $3}' <<<"$out")
  echo "$tps $connections $(awk -v u="${times% *}" -v s="${times#* }" -v r="$tps" -v d="$secs" \
    'BEGIN { printf "%.1f", (u + s) * 1e6 / (r * d) }')"
}

declare -A best_rps best_sessions best_cpu
keep() { # name "rps sessions cpu"
  local rps sessions cpu
  read -r rps sessions cpu <<<"$2"
  if [ -z "${best_rps[$1]:-}" ] || [ "$rps" -gt "${best_rps[$1]}" ]; then
    best_rps[$1]=$rps
    best_sessions[$1]=$sessions
    best_cpu[$1]=$cpu
  fi
}

start 4; stop_server  # makes the table
for round in $(seq 1 "$rounds"); do
  keep pgbench "$(run_pgbench)"
  start 4; keep idle4 "$(run_frame)"; stop_server
  start 16; keep idle16 "$(run_frame)"; stop_server
done

pg_where="on cores ${PG_CPUS:-}"
[ -n "${PG_CPUS:-}" ] || pg_where="where the kernel puts it"
echo "server and pgbench on cores $server_cpus, wrk -t$client_threads -c$connections -d$duration on cores $client_cpus," \
  "PostgreSQL $pg_where, best of $rounds rounds"
printf '%-44s %12s %14s %10s %14s\n' "" "per second" "new sessions" "ratio" "CPU us each"
for name in pgbench idle4 idle16; do
  case $name in
    pgbench) label="pgbench -M prepared, $connections clients" ;;
    idle4) label="frame GET /quota, pool 16 open / 4 idle" ;;
    idle16) label="frame GET /quota, pool 16 open / 16 idle" ;;
  esac
  awk -v l="$label" -v r="${best_rps[$name]}" -v s="${best_sessions[$name]}" -v p="${best_rps[pgbench]}" \
    -v c="${best_cpu[$name]}" 'BEGIN { printf "%-44s %12d %14s %10.2f %14s\n", l, r, s, r / p, c }'
done
