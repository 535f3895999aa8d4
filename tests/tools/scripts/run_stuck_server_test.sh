#!/usr/bin/env bash
# The servers' stops and the run's watch over a server that runs but no longer serves, in a pid, a
# network and a mount namespace of this test's own (the loopback ports are its alone), with the
# real servers of scripts/servers.d in a state folder of its own:
# - a nats-server that does not end on its TERM (stopped with SIGSTOP, as one hung in a lock that
#   its shutdown needs too) is named and killed by its stop, its pid file removed once it has
#   ended, and its port is free for the next start, which serves;
# - so is a PostgreSQL that does not end on its fast shutdown, nor on an immediate one;
# - a server that cannot be ended at all (this namespace's first process, which no signal sent
#   from inside it ends) is named, its pid file kept, and the run's stop says so and fails;
# - once the state folder's disk has room again after it was full, a nats-server whose JetStream
#   answers is left alone, and one whose JetStream does not answer (the process stopped with
#   SIGSTOP, which answers nothing) is named, stopped and started again by the watch, with its
#   streams.
# The disk's moments come from the watch's thresholds, set here, not from a disk filled for real;
# but for a JetStream store on a disk of its own (js/ mounted apart from the state folder), filled
# and emptied for real: the run names that disk, and the hung JetStream on it is started again.
set -euo pipefail
# The namespace's first process is a shell of no traps that runs the test and waits for it: one
# that handled TERM (a shell with an EXIT trap does) would be ended by it.
if [ "${1:-}" != inside ]; then
  exec unshare --pid --net --mount --fork --mount-proc --kill-child bash -c 'bash "$0" inside; exit $?' "$0"
fi
ip link set lo up
. "$(dirname "$0")/../../../scripts/lib/common.sh"
. "$ZC_ROOT/scripts/lib/supervise.sh"
set +e

work=$(mktemp -d "${TMPDIR:-/tmp}/zc-run-stuck.XXXXXX")
# PostgreSQL runs as its own user and passes through this folder.
chmod 0755 "$work"
export ZC_STATE=$work/state
export ZC_PORT_BASE=26000
mkdir -p "$ZC_STATE"
ZC_RUN_LOG=$work/run.log
: >"$ZC_RUN_LOG"
# The servers' lines are the run's, as scripts/run has them.
zc_log() { zc_say "$@"; }
# SIGCONT first: a stopped process that is killed ends at once, but one left stopped would hold the
# namespace's end.
trap 'kill -CONT -1 2>/dev/null; kill -KILL -1 2>/dev/null; wait 2>/dev/null; umount "$ZC_STATE/js" 2>/dev/null; rm -rf "$work"' EXIT

. "$(dirname "$0")/checks.sh"
. "$(dirname "$0")/watch_log.sh"
runs() { [ -e "/proc/$1" ] && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]; }
ended() { ! runs "$1"; }
port_free() { zc_ports_free "$1=$2" 2>/dev/null; }
# jetstream SUBJECT [BODY]: one request to nats-server's JetStream, its answer printed.
jetstream() {
  /usr/bin/python3 - "$ZC_ROOT/scripts/lib" "$(zc_port 222)" "$1" "${2:-}" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from nats_jetstream_answers import Conn
print(Conn("127.0.0.1", int(sys.argv[2]), 5).request(sys.argv[3], sys.argv[4].encode()).decode())
PY
}
js_answers() { /usr/bin/python3 "$ZC_ROOT/scripts/lib/nats_jetstream_answers.py" 127.0.0.1 "$(zc_port 222)" 3; }
has_stream() { jetstream '$JS.API.STREAM.INFO.EVENTS' | grep -q '"name":"EVENTS"'; }

# A nats-server deaf to its TERM.
nats_stop_stage() {
  local pid rc
  zc_in_shell nats_start || { echo "FAILED: nats-server starts"; return 1; }
  pid=$(nats_pids)
  kill -STOP "$pid"
  mark
  nats_stop
  rc=$?
  check "the stop of a nats-server deaf to its TERM succeeds" [ $rc = 0 ]
  check "it names the server it kills" \
    logged "nats-server (pid $pid, of $ZC_STATE/nats.pid) has not ended within 10 s of its TERM: killing it"
  check "the server has ended" ended "$pid"
  check "its pid file is gone with it" [ ! -e "$ZC_STATE/nats.pid" ]
  check "its port is free" port_free nats-server "$(zc_port 222)"
  # A start beside a server that runs still would wait on it.
  ended "$pid" || return 1
  check "the next start serves" zc_in_shell nats_start
  check "and its JetStream answers" js_answers
  nats_stop
  [ "$failures" = 0 ]
}

# A PostgreSQL deaf to its shutdowns: its postmaster stopped.
postgres_stop_stage() {
  local pm rc kids
  zc_in_shell postgres_start >/dev/null || { echo "FAILED: postgres starts"; return 1; }
  pm=$(postgres_pids)
  kids=$(pgrep -P "$pm" | tr '\n' ' ')
  kill -STOP "$pm"
  mark
  postgres_stop >/dev/null 2>&1
  rc=$?
  check "the stop of a PostgreSQL deaf to its shutdowns succeeds" [ $rc = 0 ]
  check "it names what it does" \
    logged "postgres (pid $pm) has not ended within 10 s of its fast shutdown: shutting it down at once"
  check "and that it kills it" logged "postgres (pid $pm) has not ended within 5 s of its immediate shutdown: killing it"
  check "the postmaster has ended" ended "$pm"
  check "so have the processes it had started" bash -c 'for p in $1; do [ ! -e /proc/$p ] || exit 1; done' _ "$kids"
  check "its port is free" port_free postgres "$(zc_port 432)"
  ended "$pm" || return 1
  check "the next start serves" zc_in_shell postgres_start
  check "and answers" [ "$(psql -h 127.0.0.1 -p "$(zc_port 432)" -U postgres -tAc 'select 1' 2>/dev/null)" = 1 ]
  postgres_stop >/dev/null 2>&1
  [ "$failures" = 0 ]
}

# A server that no signal ends: its pid file names this namespace's first process, the shell that
# waits for the test, which the kernel keeps from every signal sent from inside the namespace that
# it does not handle.
run_stop_stage() {
  local pid
  zc_in_shell nats_start || { echo "FAILED: nats-server starts"; return 1; }
  pid=$(nats_pids)
  zc_unit_server nats
  ZC_SERVERS+=(deaf)
  deaf_stop() { zc_stop_pidfile "$work/deaf.pid" "bash -c bash * inside; exit * *run_stuck_server_test.sh"; }
  echo 1 >"$work/deaf.pid"
  kill -STOP "$pid"
  mark
  zc_stop_all
  check "the run's stop kills the nats-server deaf to its TERM" ended "$pid"
  check "and names it" logged "nats-server (pid $pid, of $ZC_STATE/nats.pid) has not ended within 10 s of its TERM: killing it"
  check "the server no signal ends is named as killed" \
    logged "bash (pid 1, of $work/deaf.pid) has not ended within 10 s of its TERM: killing it"
  check "and as one that runs still" logged "bash (pid 1, of $work/deaf.pid) could not be ended: it runs still, and its pid file is kept"
  check "its pid file is kept" [ "$(cat "$work/deaf.pid")" = 1 ]
  check "the run's last line says a server runs still" \
    [ "$(tail -n 1 "$ZC_RUN_LOG" | cut -d' ' -f2-)" = "the run has stopped, but a server could not be ended (named above): it runs still" ]
  check "the run's status is not 0" [ "$zc_run_status" = 1 ]
  [ "$failures" = 0 ]
}

# The watch once the disk has room again, over a nats-server that holds a stream.
jetstream_stage() {
  local pid start
  zc_in_shell nats_start || { echo "FAILED: nats-server starts"; return 1; }
  jetstream '$JS.API.STREAM.CREATE.EVENTS' '{"name":"EVENTS","subjects":["events.>"],"storage":"file"}' >/dev/null
  check "the stream is made" has_stream
  pid=$(nats_pids)
  zc_unit_server nats
  zc_state_room_kb=1
  mark
  zc_state_full_kb=$((1 << 50))
  check "the disk is seen full" ticks_until "the disk of $ZC_STATE is full"
  zc_state_full_kb=1
  start=$SECONDS
  check "then with room again" ticks_until "the disk of $ZC_STATE has room again"
  check "the look at a JetStream that answers is quick" [ $((SECONDS - start)) -le 3 ]
  check "a JetStream that answers is not named" not_logged "JetStream"
  zc_watch_tick
  check "its server is left alone" [ "$(nats_pids)" = "$pid" ]
  check "and not named" not_logged "nats "

  mark
  zc_state_full_kb=$((1 << 50))
  check "the disk is seen full again" ticks_until "the disk of $ZC_STATE is full"
  kill -STOP "$pid"
  zc_state_full_kb=1
  check "then with room again" ticks_until "the disk of $ZC_STATE has room again"
  check "a JetStream that does not answer is named, and why" \
    logged "nats-server's JetStream does not answer since its disk was full (the connection gave no answer within 3 s): stopping nats, to start it again"
  check "its server, deaf to its TERM, is killed" \
    logged "nats-server (pid $pid, of $ZC_STATE/nats.pid) has not ended within 10 s of its TERM: killing it"
  check "and has ended" ended "$pid"
  check "its restart is planned as an end's" \
    logged "nats was stopped, as it did not serve since the disk was full: starting it again in 1 s (restart 1 of 5)"
  check "the watch starts it again" ticks_until "nats runs again"
  check "a new nats-server runs" bash -c '[ -n "$1" ] && [ "$1" != "$2" ]' _ "$(nats_pids)" "$pid"
  check "its JetStream answers" js_answers
  check "with its stream" has_stream
  zc_watch_tick
  check "and the watch leaves it alone" [ "$(nats_pids)" = "${zc_unit_pids[nats]%%/*}" ]
  nats_stop
  [ "$failures" = 0 ]
}

# JetStream's store on a disk of 32 MB of its own, filled while nats-server runs; the server is
# then stopped with SIGSTOP, as one whose store stayed locked, and the disk emptied.
js_apart_stage() {
  local pid
  mkdir -p "$ZC_STATE/js"
  mount -t tmpfs -o size=32m zc-run-stuck-js "$ZC_STATE/js" || { echo "FAILED: a disk of the test's own"; return 1; }
  export ZC_NATS_MAX_FILE_STORE=16777216
  zc_in_shell nats_start || { echo "FAILED: nats-server starts"; return 1; }
  jetstream '$JS.API.STREAM.CREATE.EVENTS' '{"name":"EVENTS","subjects":["events.>"],"storage":"file"}' >/dev/null
  check "the stream is made on its own disk" has_stream
  pid=$(nats_pids)
  zc_unit_server nats
  mark
  zc_watch_tick
  check "with room on the disks, nothing is said of them" not_logged "is full"
  dd if=/dev/zero of="$ZC_STATE/js/filler" bs=64k 2>/dev/null
  check "the store's disk that fills is named" ticks_until "the disk of $ZC_STATE/js is full (0 kB, "
  check "the state folder's disk is not" not_logged "the disk of $ZC_STATE is full"
  kill -STOP "$pid"
  rm -f "$ZC_STATE/js/filler"
  check "the store's disk that has room again is named" ticks_until "the disk of $ZC_STATE/js has room again"
  check "a JetStream that does not answer since is named" \
    logged "nats-server's JetStream does not answer since its disk was full (the connection gave no answer within 3 s): stopping nats, to start it again"
  check "and its server has ended" ended "$pid"
  check "the watch starts it again" ticks_until "nats runs again"
  check "its JetStream answers" js_answers
  check "with its stream" has_stream
  nats_stop
  umount "$ZC_STATE/js"
  [ "$failures" = 0 ]
}

for stage in nats_stop_stage postgres_stop_stage jetstream_stage js_apart_stage run_stop_stage; do
  ( "$stage" ) || failures=$((failures + 1))
done
if [ "$failures" != 0 ]; then echo "--- the run's log:"; cat "$ZC_RUN_LOG"; fi
[ "$failures" = 0 ]
