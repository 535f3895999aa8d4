#!/usr/bin/env bash
# zc_kill_pidfile signals the process a pid file names only while it is still the server that
# wrote the file: a stale file may name a pid that now belongs to somebody else.
set -euo pipefail
. "$(dirname "$0")/../../../scripts/lib/common.sh"
set +e

work=$(mktemp -d)
# The test's processes as zc_proc_id names them: one that has ended leaves its pid to others.
pids=()
end_all() {
  local id
  for id in "${pids[@]}"; do zc_proc_is "$id" && kill -KILL "${id%%/*}" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap end_all EXIT
mkdir -p "$work/state" "$work/elsewhere"

# start NAME DIR: a process whose command line reads "fake-server --state DIR 600", run in DIR.
start() {
  (cd "$2" && exec -a "fake-server --state $2" sleep 600) &
  pids+=("$(zc_proc_id $!)")
  local i
  for i in $(seq 50); do
    tr '\0' ' ' <"/proc/$!/cmdline" 2>/dev/null | grep -q '^fake-server' && break
    sleep 0.1
  done
  eval "$1=$!"
}
alive() { kill -0 "$1" 2>/dev/null && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]; }
# The processes a stop must leave alone are stopped first: a signal sent to a stopped process stays
# pending, so the check sees it at once, without waiting for it to act.
hold() { kill -STOP "$1"; }
untouched() {
  alive "$1" && [ "$(awk '$1 == "SigPnd:" || $1 == "ShdPnd:" {print $2}' "/proc/$1/status" | sort -u)" = 0000000000000000 ]
}
gone() { # waits for a signalled process to end
  local i
  for i in $(seq 100); do alive "$1" || return 0; sleep 0.1; done
  return 1
}

. "$(dirname "$0")/checks.sh"

pattern="fake-server --state $work/state *"

# A pid file naming an unrelated program (the pid was given again after the server ended).
sleep 600 & other=$!; pids+=("$(zc_proc_id "$other")"); hold "$other"
echo "$other" >"$work/stale.pid"
zc_kill_pidfile "$work/stale.pid" "$pattern"
check "an unrelated process is left alone" untouched "$other"

# The server itself.
start server "$work/state"
echo "$server" >"$work/server.pid"
zc_kill_pidfile "$work/server.pid" "$pattern" "$work/state"
check "the server that wrote the file is stopped" gone "$server"

# A process whose command line matches, running in another folder (another checkout's server).
start twin "$work/elsewhere"; hold "$twin"
echo "$twin" >"$work/twin.pid"
zc_kill_pidfile "$work/twin.pid" "fake-server --state * 600" "$work/state"
check "a like-named server of another folder is left alone" untouched "$twin"

# A pid file with more lines after the pid, as PostgreSQL's postmaster.pid has.
start pg "$work/state"
printf '%s\n%s\n1700000000\n25432\n' "$pg" "$work/state" >"$work/postmaster.pid"
check "a pid file with more lines names the server of its first" \
  [ "$(zc_pidfile_pid "$work/postmaster.pid" "$pattern" "$work/state")" = "$pg" ]

# A pid file of an ended process, an empty one, one that is not a number, and none at all.
sleep 0 & ended=$!; wait "$ended"
printf '%s\n' "$ended" >"$work/ended.pid"
: >"$work/empty.pid"
printf '12ab\n' >"$work/junk.pid"
for f in ended empty junk missing; do
  zc_kill_pidfile "$work/$f.pid" "*"
  check "a pid file that is $f asks nothing" untouched "$other"
done

[ "$failures" = 0 ]
