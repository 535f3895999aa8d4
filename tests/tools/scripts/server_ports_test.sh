#!/usr/bin/env bash
# The servers that scripts/run and scripts/test start, on ports of a base of this test's own:
# - a port that another program holds is named at start, the start ends before it starts anything,
#   and the stop that follows leaves that program running;
# - a Ctrl+C in the terminal (SIGINT to the script's process group) leaves the servers to the
#   script's stop, which comes after the programs' own.
set -euo pipefail
. "$(dirname "$0")/../../../scripts/lib/common.sh"
. "$(dirname "$0")/checks.sh"
set +e

work=$(mktemp -d)
foreign=
cleanup() {
  [ -n "$foreign" ] && kill "$foreign" 2>/dev/null
  zc_servers_stop
  rm -rf "$work"
}
trap cleanup EXIT
export ZC_STATE=$work/state
ZC_SERVERS=(redis nats)

# A base whose ports of these two servers are free, away from the bases of the runs beside this one.
zc_free_port_base

answers() { redis-cli -p "$1" ping 2>/dev/null | grep -q PONG; }
gone() { ! kill -0 "$1" 2>/dev/null || [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" = Z ]; }

# Another program's Redis on the port of this set-up's.
mkdir -p "$work/foreign"
redis-server --port "$(zc_port 379)" --bind 127.0.0.1 --dir "$work/foreign" --save '' --appendonly no \
  >"$work/foreign/log" 2>&1 &
foreign=$!
zc_wait_for 10 "foreign redis" redis-cli -p "$(zc_port 379)" ping
( zc_servers_start ) 2>"$work/start.err"
started=$?
check "the start fails" [ "$started" -ne 0 ]
check "its message names the port and who holds it" \
  grep -q "port $(zc_port 379) (redis) is taken by redis-server (pid $foreign)" "$work/start.err"
check "nothing was started" [ ! -e "$ZC_STATE/nats.pid" ]
( zc_servers_stop ) >/dev/null 2>&1
check "the stop leaves the other program's Redis running" answers "$(zc_port 379)"
kill "$foreign"
for i in $(seq 100); do gone "$foreign" && break; sleep 0.1; done
foreign=

# The servers started by a script in a process group of its own, as a terminal runs it; then the
# terminal's Ctrl+C.
# (A command started with & ignores SIGINT, as no terminal's foreground script does: env gives it
# back.)
setsid env --default-signal=INT bash -c '. "$1"; set +e; trap "exit 130" INT; ZC_SERVERS=(redis nats)
  zc_servers_start >/dev/null 2>&1 || exit 1
  echo started >"$ZC_STATE/started"
  while :; do sleep 0.2; done' _ "$ZC_ROOT/scripts/lib/common.sh" &
script=$!
for i in $(seq 300); do [ -e "$ZC_STATE/started" ] && break; sleep 0.1; done
check "the servers start" [ -e "$ZC_STATE/started" ]
nats=$(zc_pidfile_pid "$ZC_STATE/nats.pid" "nats-server * -sd $ZC_STATE/js *")
kill -INT -- "-$script"
for i in $(seq 100); do gone "$script" && break; sleep 0.1; done
check "the script ends on the Ctrl+C" gone "$script"
# The script's own stop comes after the programs': until then the servers serve.
sleep 1
check "nats-server serves on" bash -c "exec 3<>/dev/tcp/127.0.0.1/$(zc_port 222)"
check "Redis serves on" answers "$(zc_port 379)"
zc_servers_stop >/dev/null 2>&1
check "the stop ends nats-server" gone "$nats"
check "the stop ends Redis" zc_ports_free "redis=$(zc_port 379)"

[ "$failures" = 0 ]
