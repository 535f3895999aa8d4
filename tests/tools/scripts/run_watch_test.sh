#!/usr/bin/env bash
# The watch of scripts/run over its units (scripts/lib/supervise.sh), in a pid and a network
# namespace of this test's own: there a pid can be given again at will (the kernel's next pid is
# set through ns_last_pid), and the loopback ports are this test's alone.
# - A server whose process has ended, its pid given to another program since, is named as ended.
# - So is a program, which the shell reaps as it ends; and its stop, the watch not having looked,
#   leaves the program that has its pid alone.
# - So is a program's nginx master whose pid has gone to another program; the program is stopped.
# - An nginx that fails at its start (its configuration missing, its port taken) is named with
#   nginx's own words, its program is stopped and started again with the back-off, and once both
#   are in order nginx runs and nothing more is named.
# - So is an nginx that ends before the watch's first look at it, with nothing in its log (killed,
#   ended by a signal), and one whose start script refuses its logs/ folder, in the script's words;
#   the workers of a master that was killed are ended with its program.
# - A program started while Ctrl+Cs come is named all the same, and so stopped by the stop; one
#   whose start a Ctrl+C ended is named so.
# - An end met while the state folder's disk is full says so.
# - So does one met while the disk of a server's own data folder, mounted apart from the state
#   folder, is full: the server waits for room without counting a restart, and once the disk has
#   room again it is started again, and one that runs but does not serve since is started again.
set -euo pipefail
if [ "${1:-}" != inside ]; then
  # Every process of the namespaces ends with the test (the kernel kills them with its first one).
  exec unshare --pid --net --mount --fork --mount-proc --kill-child bash "$0" inside
fi
ip link set lo up
. "$(dirname "$0")/../../../scripts/lib/common.sh"
. "$ZC_ROOT/scripts/lib/supervise.sh"
set +e

work=$(mktemp -d "${TMPDIR:-/tmp}/zc-run-watch.XXXXXX")
# nginx's workers run as nobody and pass through this folder.
chmod 0755 "$work"
# Nothing of the servers' own: their folder is this test's, and no server file's stop runs.
export ZC_STATE=$work/state
ZC_RUN_LOG=$work/run.log
: >"$ZC_RUN_LOG"
trap 'kill -KILL -1 2>/dev/null; wait 2>/dev/null; umount "$work/disk" 2>/dev/null; umount "$work/apart/data" 2>/dev/null; rm -rf "$work"' EXIT

. "$(dirname "$0")/checks.sh"
. "$(dirname "$0")/watch_log.sh"
# cmdline_is PID PREFIX: waits up to 5 s for the process's command line to start with PREFIX.
cmdline_is() {
  local i
  for ((i = 0; i < 50; i++)); do
    [[ "$({ tr '\0' ' ' <"/proc/$1/cmdline"; } 2>/dev/null)" == "$2"* ]] && return 0
    sleep 0.1
  done
  return 1
}
# reuse PID: starts a plain sleep under PID, once PID's process has ended and been reaped; its
# pid in $reused.
reuse() {
  local i
  for ((i = 0; i < 50; i++)); do [ -e "/proc/$1" ] || break; sleep 0.1; done
  sleep 0.03
  echo $(($1 - 1)) >/proc/sys/kernel/ns_last_pid
  sleep 600 &
  reused=$!
}
# reuse_apart PID: as reuse, the sleep not this shell's child, as another program's process is not
# (a subshell that starts it and ends, so that it takes the pid after the subshell's).
reuse_apart() {
  local i
  for ((i = 0; i < 50; i++)); do [ -e "/proc/$1" ] || break; sleep 0.1; done
  # A process is named by its pid and its start, counted in ticks of 10 ms: the new one starts
  # in a later tick than the one it stands for, as a pid given again always does.
  sleep 0.03
  echo $(($1 - 2)) >/proc/sys/kernel/ns_last_pid
  (sleep 600 &)
  reused=
  if cmdline_is "$1" "sleep 600"; then reused=$1; fi
}
# runs PID: PID's process has not ended: it is there, and neither a zombie nor dead (a sleep just
# started, or woken on a busy host, may be running or waiting for the disk).
runs() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# Each stage watches its own units, in a subshell of its own: a unit of an earlier stage, due to be
# started again, would hold the later stage's programs back (they wait for every server).

# A server: a process of its own command line, in its folder, named by its pid file.
srv=$work/server
fake_pids() { zc_pidfile_pid "$srv/fake.pid" "fake-server --state $srv *" "$srv"; }
server_stage() {
  mkdir -p "$srv"
  (cd "$srv" && exec -a "fake-server --state $srv" sleep 600) &
  server=$!
  echo "$server" >"$srv/fake.pid"
  cmdline_is "$server" "fake-server --state $srv"
  zc_unit_server fake
  zc_watch_tick
  check "a server that runs is not named" not_logged "fake has ended"
  kill -KILL "$server"
  wait "$server" 2>/dev/null
  reuse "$server"
  check "the server's pid is given to another program" [ "$reused" = "$server" ]
  zc_watch_tick
  check "the server whose pid another program has is named as ended" \
    logged "fake has ended (pid $server): starting it again in 1 s (restart 1 of 5)"
  [ "$failures" = 0 ]
}

# A program of no nginx, killed, its pid given to another program: once before the watch's look,
# once before the run's stop.
# shellcheck disable=SC2317
launch_sleeper() {
  sleep 600 &
  zc_launched_pid=$!
}
program_stage() {
  local prog
  mark
  zc_unit_program sleeper launch_sleeper
  prog=${zc_unit_pids[sleeper]}
  zc_watch_tick
  check "a program that runs is not named" not_logged "sleeper was"
  kill -KILL "$prog"
  reuse_apart "$prog"
  check "the program's pid is given to another program" [ "$reused" = "$prog" ]
  zc_watch_tick
  check "the program whose pid another program has is named as ended" \
    logged "sleeper was killed by SIGKILL (pid $prog): starting it again in 1 s (restart 1 of 5)"
  check "the other program runs on" runs "$prog"
  zc_restart_unit sleeper
  prog=${zc_unit_pids[sleeper]}
  kill -KILL "$prog"
  reuse_apart "$prog"
  check "the pid of the program started again is given to another program" [ "$reused" = "$prog" ]
  # As the run's stop does it.
  zc_deaf zc_program_stop sleeper
  check "the stop leaves the program that has its pid alone" runs "$prog"
  check "and does not wait for it" not_logged "sleeper has not ended"
  [ "$failures" = 0 ]
}

# Ctrl+Cs while programs are being started: a terminal's Ctrl+C reaches every process of its
# group, the run's own helpers among them. Each program started that runs is named all the same
# (its name has its start time), so that the stop that follows stops it. The watch's shell, as the
# run's, leads a group of its own and traps Ctrl+C; a process beside it sends one every 2 ms.
# Between the starts the shell waits for nothing (no wait, no command in the foreground): bash
# 5.2's wait, cut short by a trapped INT, may leave its INT handler sending the signal to the shell
# again and again, and under such a storm it then spins for ever (seen on two busy cores). The
# starts themselves wait for nothing either, so the Ctrl+Cs meet them alone.
ctrl_c_stage() {
  local out=$work/ctrl-c.out watcher spammer i
  (setsid env --default-signal=INT bash -c '
    . "$1/scripts/lib/common.sh"
    . "$1/scripts/lib/supervise.sh"
    set +e
    ZC_RUN_LOG=$2
    traps=0
    trap "traps=\$((traps + 1))" INT
    launch_sleeper() {
      sleep 600 &
      zc_launched_pid=$!
    }
    zc_unit_program sleeper launch_sleeper 2>/dev/null
    echo "ready $$"
    until [ "$traps" -gt 0 ] || [ "$SECONDS" -gt 60 ]; do :; done
    [ "$traps" -gt 0 ] || { echo "no Ctrl+C came within 60 s"; exit 1; }
    # One the Ctrl+C ended before it ignored it (a child begun in the background does) is not
    # counted: it does not run.
    # The stop names such a start as cut short.
    unnamed=0 cut=0
    for ((i = 0; i < 300; i++)); do
      zc_program_launch sleeper 2>/dev/null
      pid=${zc_unit_pids[sleeper]}
      if ! zc_proc_is "${zc_unit_proc[sleeper]}" && read -r st 2>/dev/null <"/proc/$pid/stat" &&
        [[ $st != *") Z "* ]]; then
        unnamed=$((unnamed + 1))
      elif ! zc_proc_is "${zc_unit_proc[sleeper]}"; then
        cut=$((cut + 1))
        zc_start_cut_short sleeper 2>/dev/null
      fi
      # Bash reaps it as it ends.
      kill -KILL "$pid"
    done
    echo "cut $cut"
    echo "unnamed $unnamed of 300, $traps Ctrl+Cs"' _ "$ZC_ROOT" "$work/ctrl-c.log" >"$out" 2>&1 &)
  for ((i = 0; i < 100; i++)); do
    watcher=$(awk '/^ready /{print $2}' "$out")
    [ -z "$watcher" ] || break
    sleep 0.1
  done
  (while kill -INT -- "-$watcher" 2>/dev/null; do sleep 0.002; done) &
  spammer=$!
  for ((i = 0; i < 900; i++)); do grep -q '^unnamed' "$out" && break; sleep 0.1; done
  kill -KILL "$spammer" 2>/dev/null
  wait "$spammer" 2>/dev/null
  grep -q '^unnamed' "$out" || echo "the 300 starts did not end within 90 s"
  check "every program started while Ctrl+Cs came that runs is named (300 starts)" grep -q '^unnamed 0 of 300' "$out"
  # Counted once the Ctrl+Cs have stopped: a command substitution's subshell does not trap them.
  check "every start a Ctrl+C ended is named cut short" [ "$(awk '/^cut /{print $2}' "$out")" = \
    "$(grep -c "the start of sleeper was cut short by the stop (pid [0-9]*): it has not begun$" "$work/ctrl-c.log")" ]
  [ "$failures" = 0 ] || cat "$out"
  [ "$failures" = 0 ]
}

# A program and its nginx master (a stand-in that only looks like one: its command line and pid
# file), the program's child.
mdir=$work/master/nginx
# shellcheck disable=SC2317
launch_master() {
  setsid bash -c '(exec -a "nginx: master process /usr/sbin/nginx -p $1/ -c $1/nginx.conf" sleep 600) &
    echo $! >"$1/nginx.pid"; wait; exec sleep 600' _ "$mdir" 2>/dev/null &
  zc_launched_pid=$!
}
master_stage() {
  local i master
  mkdir -p "$mdir"
  zc_unit_program master launch_master "$mdir"
  for ((i = 0; i < 50; i++)); do [ -s "$mdir/nginx.pid" ] && break; sleep 0.1; done
  master=$(cat "$mdir/nginx.pid")
  cmdline_is "$master" "nginx: master process /usr/sbin/nginx -p $mdir/"
  zc_watch_tick
  zc_watch_tick
  check "a program whose nginx runs is not named" not_logged "the nginx of master"
  kill -KILL "$master"
  reuse "$master"
  check "the nginx master's pid is given to another program" [ "$reused" = "$master" ]
  zc_watch_tick
  check "the nginx whose pid another program has is named as ended" \
    logged "the nginx of master has ended (pid $master): stopping master, which starts it"
  check "its program is stopped, to be started again" \
    logged "master was stopped for its nginx: starting it again in 1 s (restart 1 of 5)"
  [ "$failures" = 0 ]
}

# A program that starts the bundled nginx (listening on 127.0.0.1:8088) and lives on whatever
# nginx does, as local-zarnexcloud and zarnexdata do: first without its configuration, then with
# its port taken, then with both in order.
wdir=$work/web/nginx
# shellcheck disable=SC2317
# As the programs do, nginx's standard error (its error log) is written to its folder's
# logs/error.log, once the start script has made that folder and unless it is a link.
nginx_logged='2> >(while IFS= read -r l; do [ -d "$1/logs" ] && [ ! -L "$1/logs" ] && printf "%s\n" "$l" >>"$1/logs/error.log"; done)'
launch_web() {
  setsid bash -c '"$1/nginx" '"$nginx_logged"'; exec sleep 600' _ "$wdir" >>"$work/web.out" 2>&1 &
  zc_launched_pid=$!
}
# serves: nginx answers on 127.0.0.1:8088 (whatever it answers, with nothing behind it), the watch
# looking on meanwhile; up to about 10 s.
serves() {
  local i
  for ((i = 0; i < 100; i++)); do
    zc_watch_tick
    [ "$(curl -s -m 2 -o /dev/null -w '%{http_code}' http://127.0.0.1:8088/)" != 000 ] && return 0
    sleep 0.1
  done
  return 1
}
web_stage() {
  local i holder
  mkdir -p "$wdir"
  cp "$ZC_ROOT/deploy/nginx/nginx" "$wdir/"
  python3 -c 'import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 8088)); s.listen(); print("listening", flush=True); time.sleep(600)' \
    >"$work/holder.out" &
  holder=$!
  for ((i = 0; i < 50; i++)); do grep -q listening "$work/holder.out" && break; sleep 0.1; done
  mark
  zc_unit_program web launch_web "$wdir"
  check "an nginx without its configuration is named, in nginx's words" \
    ticks_until "the nginx of web did not start (open() \"$wdir/nginx.conf\" failed (2: No such file or directory)): stopping web, which starts it"
  check "its program is stopped, to be started again" \
    logged "web was stopped for its nginx: starting it again in 1 s (restart 1 of 5)"
  cp "$ZC_ROOT/deploy/nginx/nginx.conf" "$wdir/"
  mark
  check "an nginx that cannot take its port is named, in nginx's words" \
    ticks_until "the nginx of web did not start (bind() to 127.0.0.1:8088 failed (98: Address already in use)): stopping web, which starts it"
  check "its program is stopped, to be started again after a longer pause" \
    logged "web was stopped for its nginx: starting it again in 2 s (restart 2 of 5)"
  kill -KILL "$holder"
  wait "$holder" 2>/dev/null
  mark
  check "the program is started again" ticks_until "started web again"
  check "with its port free its nginx serves" serves
  zc_watch_tick
  zc_watch_tick
  check "the nginx that started is not named" [ "$(count "the nginx of web")" = 0 ]
  [ "$failures" = 0 ]
}

# A program whose nginx (the bundled one, on 127.0.0.1:8089) ends before the watch looks at it:
# first killed, then told to stop, then refused by its start script. The program starts nginx in
# a process group of its own, as the programs do.
bdir=$work/brief/nginx
# shellcheck disable=SC2317
launch_brief() {
  setsid bash -c 'setsid "$1/nginx" '"$nginx_logged"'; exec sleep 600' _ "$bdir" >>"$work/brief.out" 2>&1 &
  zc_launched_pid=$!
}
# answers PORT: something answers http on 127.0.0.1:PORT.
answers() { [ "$(curl -s -m 2 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1/")" != 000 ]; }
silent() { ! answers "$1"; }
# no_nginx_in PGID: no nginx process is left in the process group PGID.
no_nginx_in() { ! pgrep -g "$1" -x nginx >/dev/null; }
# brief_master: waits, the watch not looking, until nginx serves and its pid file names its
# master; its pid in $master.
brief_master() {
  local i
  for ((i = 0; i < 100; i++)); do
    if master=$(zc_nginx_pid brief) && answers 8089; then return 0; fi
    sleep 0.1
  done
  return 1
}
# gone PID: waits up to 10 s for PID's process to end and be reaped.
gone() {
  local i
  for ((i = 0; i < 100; i++)); do [ -e "/proc/$1" ] || return 0; sleep 0.1; done
  return 1
}
brief_stage() {
  local i
  mkdir -p "$bdir"
  bdir=$(cd "$bdir" && pwd -P)
  cp "$ZC_ROOT/deploy/nginx/nginx" "$bdir/"
  sed 's/127\.0\.0\.1:8088/127.0.0.1:8089/' "$ZC_ROOT/deploy/nginx/nginx.conf" >"$bdir/nginx.conf"
  mark
  zc_unit_program brief launch_brief "$bdir"
  master=
  check "the nginx of the program serves" brief_master
  [ -n "$master" ] || return 1
  kill -KILL "$master"
  check "its killed master has ended" gone "$master"
  zc_watch_tick
  check "an nginx killed before the first look is named" \
    logged "the nginx of brief has ended (pid $master): stopping brief, which starts it"
  check "its program is stopped, to be started again" \
    logged "brief was stopped for its nginx: starting it again in 1 s (restart 1 of 5)"
  check "the workers of the killed master are ended" no_nginx_in "$master"
  check "nothing answers on its port" silent 8089
  mark
  check "the program is started again" ticks_until "started brief again"
  master=
  check "its nginx serves again" brief_master
  [ -n "$master" ] || return 1
  kill -TERM "$master"
  check "its master has ended on its stop" gone "$master"
  zc_watch_tick
  check "an nginx stopped before the first look is named" \
    logged "the nginx of brief has ended (pid $master): stopping brief, which starts it"
  check "its program is stopped, to be started again after a longer pause" \
    logged "brief was stopped for its nginx: starting it again in 2 s (restart 2 of 5)"
  rm -rf "$bdir/logs"
  ln -s "$work" "$bdir/logs"
  mark
  check "a start script that refuses its logs folder is named, in its words" \
    ticks_until "the nginx of brief did not start ($bdir/logs is a symbolic link; refusing to use it): stopping brief, which starts it"
  check "its program is stopped, to be started again" \
    logged "brief was stopped for its nginx: starting it again in 4 s (restart 3 of 5)"
  rm "$bdir/logs"
  mark
  check "the program is started again" ticks_until "started brief again"
  for ((i = 0; i < 100; i++)); do
    zc_watch_tick
    answers 8089 && break
    sleep 0.1
  done
  check "with its logs folder in order its nginx serves" answers 8089
  zc_watch_tick
  zc_watch_tick
  check "the nginx that started is not named" [ "$(count "the nginx of brief")" = 0 ]
  [ "$failures" = 0 ]
}

# A program that ends at once, with the state folder on a disk of 32 MB of this test's, which is
# then filled and emptied: the watch says when the disk fills and when it has room again, and the
# line that names an end meanwhile says that the disk is full.
disk=$work/disk
# shellcheck disable=SC2317
launch_quitter() {
  bash -c 'exit 3' &
  zc_launched_pid=$!
}
disk_stage() {
  mkdir -p "$disk"
  mount -t tmpfs -o size=32m zc-run-watch "$disk" || { echo "FAILED: a disk of the test's own"; return 1; }
  export ZC_STATE=$disk
  mark
  zc_unit_program quitter launch_quitter
  check "an end is named" ticks_until "quitter exited with status 3"
  check "with room on the disk, nothing is said of it" not_logged "is full"
  dd if=/dev/zero of="$disk/filler" bs=64k 2>/dev/null
  mark
  check "a disk that fills is named" \
    ticks_until "the disk of $disk is full (0 kB, "
  check "with the disk full, the end says so" \
    ticks_until "quitter exited with status 3 (pid "
  check "in words that name the state folder" logged "; the disk of $disk is full (0 kB, "
  check "the disk is named once while it stays full" \
    [ "$(count ": what the servers and programs write there fails until room is made")" = 1 ]
  check "and it waits for room" logged "inodes free): starting it again once the disk has room"
  mark
  for _ in 1 2 3 4 5 6 7 8; do
    zc_watch_tick
    sleep 0.5
  done
  check "while the disk is full nothing is started again" not_logged "starting quitter again"
  check "nor does the run stop" [ "$zc_stopping" = 0 ]
  rm -f "$disk/filler"
  mark
  check "a disk that has room again is named" ticks_until "the disk of $disk has room again"
  check "and what ended meanwhile is started again" ticks_until "starting quitter again"
  umount "$disk"
  [ "$failures" = 0 ]
}

# A server whose data folder is a disk of 32 MB of its own, the state folder on the test's disk:
# that disk is filled while the server runs, then the server ends, then the disk is emptied; once
# more with the server running on, but no longer serving.
apart=$work/apart
# shellcheck disable=SC2317
deep_dirs() { echo "$ZC_STATE/data"; }
# shellcheck disable=SC2317
deep_pids() { zc_pidfile_pid "$ZC_STATE/deep.pid" "deep-server --state $ZC_STATE *" "$ZC_STATE"; }
# shellcheck disable=SC2317
deep_start() {
  (cd "$ZC_STATE" && exec -a "deep-server --state $ZC_STATE" sleep 600) &
  echo $! >"$ZC_STATE/deep.pid"
}
# shellcheck disable=SC2317
deep_stop() { zc_stop_pidfile "$ZC_STATE/deep.pid" "deep-server --state $ZC_STATE *" "$ZC_STATE"; }
# shellcheck disable=SC2317
deep_ports() { :; }
# shellcheck disable=SC2317
deep_hung() { [ -e "$work/deep-hung" ] && echo "deep does not serve"; }
export -f deep_start
ended() { ! runs "$1"; }
apart_stage() {
  local pid
  export ZC_STATE=$apart
  mkdir -p "$apart/data"
  mount -t tmpfs -o size=32m zc-run-watch-data "$apart/data" || { echo "FAILED: a disk of the test's own"; return 1; }
  deep_start
  cmdline_is "$(cat "$apart/deep.pid")" "deep-server"
  zc_unit_server deep
  mark
  zc_watch_tick
  check "with room on the disks, nothing is said of them" not_logged "is full"
  dd if=/dev/zero of="$apart/data/filler" bs=64k 2>/dev/null
  check "the data folder's disk that fills is named" \
    ticks_until "the disk of $apart/data is full (0 kB, "
  check "the state folder's disk is not" not_logged "the disk of $apart is full"
  pid=$(deep_pids)
  { kill -KILL "$pid"; wait "$pid"; } 2>/dev/null
  check "with its disk full, the server's end says so" \
    ticks_until "deep has ended (pid $pid); the disk of $apart/data is full (0 kB, "
  check "and it waits for room" logged "inodes free): starting it again once the disk has room"
  mark
  for _ in 1 2 3 4 5 6 7 8; do
    zc_watch_tick
    sleep 0.5
  done
  check "while the disk is full it is not started again" not_logged "starting deep again"
  check "nor does the run stop" [ "$zc_stopping" = 0 ]
  check "nor is a restart counted" [ "${zc_unit_tries[deep]}" = 0 ]
  rm -f "$apart/data/filler"
  check "the data folder's disk that has room again is named" \
    ticks_until "the disk of $apart/data has room again"
  check "and the server is started again" ticks_until "deep runs again"

  mark
  dd if=/dev/zero of="$apart/data/filler" bs=64k 2>/dev/null
  check "the disk that fills again is named" ticks_until "the disk of $apart/data is full (0 kB, "
  pid=$(deep_pids)
  touch "$work/deep-hung"
  rm -f "$apart/data/filler"
  check "once it has room, the server that does not serve is named" \
    ticks_until "deep does not serve: stopping deep, to start it again"
  check "and stopped" ended "$pid"
  rm -f "$work/deep-hung"
  check "and started again" ticks_until "deep runs again"
  deep_stop
  umount "$apart/data"
  [ "$failures" = 0 ]
}

for stage in server_stage program_stage ctrl_c_stage master_stage web_stage brief_stage disk_stage apart_stage; do
  ( "$stage" ) || failures=$((failures + 1))
done
if [ "$failures" != 0 ]; then echo "--- the run's log:"; cat "$ZC_RUN_LOG"; fi
[ "$failures" = 0 ]
