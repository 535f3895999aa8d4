# shellcheck shell=bash
# Keeps the units of a run going, as a service manager keeps its services: sourced by scripts/run
# after common.sh. A unit is a server of scripts/servers.d (watched through NAME_pids, started again
# with NAME_stop and NAME_start after a check of NAME_ports) or a program that the run starts as
# its child, with the nginx that the program starts beside it.
#
# A unit that ends is named at once, on the terminal and in the run's log (ZC_RUN_LOG), and is
# started again after a pause: one second, then twice as long each time (at most 30 s). A unit that
# stayed up ZC_RESTART_STEADY seconds counts anew; one that ends again after ZC_RESTART_LIMIT
# restarts in a row ends the run, with a line that says so. Programs are started again only while
# every server runs, as they need them at start. A program whose nginx ends, or does not start (an
# error in nginx's log that ends it, or the refusal of its folder's start script), is stopped and
# started again, since nginx is started by the program alone. An nginx is known from its start on
# by the start script's nginx.start, so that one that ends before the first look is named too. A
# process is known by its pid and its start time (zc_proc_id).
# A server whose file defines NAME_ending counts as ended when that prints why, its processes
# running still (PostgreSQL told to shut down). The disks the run writes to (the state folder's, and
# that of each folder a unit keeps its data in: NAME_dirs of a server's file, zc_unit_dirs of a
# program), are each named when they fill and when they have room again (zc_watch_disk); then a
# server whose file defines NAME_hung and that does not serve since (nats-server's JetStream) is
# stopped and started again.
#
# The run's stop (zc_stop_all) takes the programs first, in the order they were added, then the
# servers, by their pid files; a unit that was being started again is stopped with them. A server
# that does not end on its stop is killed; one that cannot be ended is named, and the script's
# status is 1. A second Ctrl+C or TERM during the stop is named and the stop goes on, out of its
# steps' reach (zc_deaf).

ZC_RUN_LOG=${ZC_RUN_LOG:-}
ZC_RESTART_LIMIT=5
ZC_RESTART_STEADY=60
# A disk is full below zc_state_full_kb free (or without an inode), and has room again from
# zc_state_room_kb on (zc_watch_disk).
zc_state_full_kb=1024
zc_state_room_kb=16384

# zc_say MESSAGE: a line on the terminal and in the run's log. A line that cannot be written (a
# closed terminal, a full disk) is lost and the run goes on.
zc_say() {
  local line
  printf -v line '[%(%H:%M:%S)T] %s' -1 "$*"
  printf '%s\n' "$line" >&"${zc_err:-2}" || true
  if [ -n "$ZC_RUN_LOG" ]; then { printf '%s\n' "$line" >>"$ZC_RUN_LOG"; } 2>/dev/null || true; fi
}

zc_units=()
# zc_unit_pids: a program's pid, or a server's processes as zc_proc_id names them. zc_unit_proc: a
# program's process as zc_proc_id names it. Bash reaps a child that ends at once, whether it is
# waited for or not, and its pid may be another process's by the next look: a program is seen
# running, and signalled, by that name alone. zc_unit_nginx_pid:
# the nginx master of a program, also as zc_proc_id names it. zc_unit_nginx_mark: the size of that
# nginx's error log when the program was started. zc_unit_nginx_up: 1 once nginx's pid file has
# named that master, which nginx writes once its start has passed.
# zc_unit_dirs: the folders, one a line, where a unit keeps its data besides the state folder,
# which may be on disks of their own (mounted apart).
declare -A zc_unit_kind=() zc_unit_pids=() zc_unit_proc=() zc_unit_started=() zc_unit_tries=() zc_unit_due=() \
  zc_unit_launch=() zc_unit_nginx=() zc_unit_nginx_pid=() zc_unit_nginx_mark=() zc_unit_nginx_up=() zc_unit_dirs=()
zc_stopping=0
zc_stopped=0
zc_run_status=0
zc_stop_step=

# zc_status_words STATUS: how a program ended, from the status wait gave.
zc_status_words() {
  if [ "$1" -gt 128 ]; then
    echo "was killed by SIG$(kill -l $(($1 - 128)) 2>/dev/null || echo "nal $(($1 - 128))")"
  else
    echo "exited with status $1"
  fi
}

# zc_server_procs NAME: the server's processes by its pid files (NAME_pids), each as zc_proc_id
# names it; fails when one is not running.
zc_server_procs() {
  local pids pid id ids=
  pids=$("${1}_pids" 2>/dev/null) || return 1
  for pid in $pids; do
    id=$(zc_proc_id "$pid") || return 1
    ids+="$id "
  done
  echo "$ids"
}

# zc_unit_server NAME: watches a server that zc_servers_start started.
zc_unit_server() {
  zc_units+=("$1")
  zc_unit_kind[$1]=server
  zc_unit_pids[$1]=$(zc_server_procs "$1") || zc_unit_pids[$1]=
  zc_unit_started[$1]=$SECONDS
  zc_unit_tries[$1]=0
  zc_unit_due[$1]=
  zc_unit_dirs[$1]=
  if declare -F "${1}_dirs" >/dev/null; then zc_unit_dirs[$1]=$("${1}_dirs"); fi
}

# zc_unit_dirs NAME DIR...: the folders where the unit NAME keeps its data, whose disks are watched
# with the state folder's; an empty or relative one is left out.
zc_unit_dirs() {
  local p=$1 d
  shift
  zc_unit_dirs[$p]=
  for d in "$@"; do
    [[ $d == /* ]] || continue
    zc_unit_dirs[$p]+=$d$'\n'
  done
}

# zc_unit_program NAME LAUNCH [NGINX_DIR]: starts a program and watches it. LAUNCH starts it in the
# background and sets zc_launched_pid; NGINX_DIR is the folder of the nginx it starts.
zc_unit_program() {
  zc_units+=("$1")
  zc_unit_kind[$1]=program
  zc_unit_launch[$1]=$2
  zc_unit_dirs[$1]=${zc_unit_dirs[$1]:-}
  zc_unit_nginx[$1]=
  if [ -n "${3:-}" ]; then zc_unit_nginx[$1]=$(cd "$3" && pwd -P); fi
  zc_unit_tries[$1]=0
  zc_unit_due[$1]=
  zc_program_launch "$1"
  zc_say "started $1 (pid ${zc_unit_pids[$1]})"
}

zc_program_launch() {
  zc_launched_pid=
  zc_unit_nginx_mark[$1]=0
  if [ -n "${zc_unit_nginx[$1]}" ]; then
    zc_unit_nginx_mark[$1]=$(stat -c %s "${zc_unit_nginx[$1]}/logs/error.log" 2>/dev/null) || zc_unit_nginx_mark[$1]=0
    # What the start script leaves is then of this start.
    rm -f "${zc_unit_nginx[$1]}/nginx.start"
  fi
  "${zc_unit_launch[$1]}"
  zc_unit_pids[$1]=$zc_launched_pid
  # One that has ended already is named so that it is never seen running.
  zc_proc_id_into "zc_unit_proc[$1]" "$zc_launched_pid" || zc_unit_proc[$1]=$zc_launched_pid/
  zc_unit_nginx_pid[$1]=
  zc_unit_nginx_up[$1]=
  zc_unit_started[$1]=$SECONDS
}

# zc_nginx_pid NAME: the pid of the nginx master that the program NAME started, while it runs.
zc_nginx_pid() {
  local dir=${zc_unit_nginx[$1]}
  [ -n "$dir" ] || return 1
  zc_pidfile_pid "$dir/nginx.pid" "nginx: master process /usr/sbin/nginx -p $dir/ *"
}

# zc_nginx_group NAME: the process group of the nginx master that the program NAME started (the
# master's pid), known or found by its pid file; fails when there is none.
zc_nginx_group() {
  local id=${zc_unit_nginx_pid[$1]}
  if [ -n "$id" ]; then echo "${id%%/*}"; else zc_nginx_pid "$1"; fi
}

# zc_nginx_started NAME: the pid in the nginx.start that the start script of the program NAME's
# nginx left since the program started (the process that became nginx, or that refused to).
zc_nginx_started() {
  local pid
  pid=$({ head -n 1 "${zc_unit_nginx[$1]}/nginx.start" | head -c 32 | tr -d ' \n'; } 2>/dev/null) || return 1
  [[ $pid =~ ^[1-9][0-9]*$ ]] || return 1
  echo "$pid"
}

# zc_nginx_own NAME PID: PID as zc_proc_id names it, while it is the start script or the nginx
# master of the program NAME: its child, run from the nginx folder.
zc_nginx_own() {
  local stat cmd
  read -r stat 2>/dev/null <"/proc/$2/stat" || return 1
  stat=${stat##*) }
  read -r -a stat <<<"$stat"
  [ "${stat[1]}" = "${zc_unit_pids[$1]}" ] || return 1
  cmd=$({ tr '\0' ' ' <"/proc/$2/cmdline"; } 2>/dev/null) || return 1
  [[ $cmd == *"${zc_unit_nginx[$1]}/"* ]] || return 1
  zc_proc_id "$2"
}

# zc_nginx_refused NAME: prints why the start script of the program NAME's nginx refused to start
# it (a logs/ or temp/ folder that is a symbolic link or another user's), when it did.
zc_nginx_refused() {
  local line
  line=$({ sed -n '2{p;q}' "${zc_unit_nginx[$1]}/nginx.start"; } 2>/dev/null) || return 1
  [ -n "$line" ] || return 1
  echo "${line:0:300}"
}

# zc_nginx_failed NAME: prints why the nginx of the program NAME did not start, when it did not:
# nginx has written an error that ends it ("[emerg]": a port that is taken, a configuration that
# cannot be read) to its error log since the program started, and none of the program's processes
# runs from the nginx folder (a bind that fails is tried again for two seconds and may still pass).
# Such an nginx ends before it writes its pid file, and no master is ever seen.
zc_nginx_failed() {
  local p=$1 dir=${zc_unit_nginx[$1]} line child cmd
  line=$(grep -m 1 -F '[emerg]' < <(tail -c +$((zc_unit_nginx_mark[$p] + 1)) "$dir/logs/error.log" 2>/dev/null)) ||
    return 1
  for child in $(pgrep -P "${zc_unit_pids[$p]}" 2>/dev/null); do
    cmd=$({ tr '\0' ' ' <"/proc/$child/cmdline"; } 2>/dev/null) || continue
    [[ $cmd != *"$dir/"* ]] || return 1
  done
  line=${line#*\[emerg\] }
  line=${line#*: }
  echo "${line:0:300}"
}

# zc_nginx_leftovers PGID: ends what is left of an nginx whose master was PGID (its process
# group): workers outlive a master that was killed, and keep its port. A process group's id is
# not given to another process while the group has members.
zc_nginx_leftovers() {
  local pg=$1 i pids
  for ((i = 0; i < 100; i++)); do
    pids=$(pgrep -g "$pg" -x nginx | tr '\n' ' ')
    [ -n "${pids// /}" ] || return 0
    # shellcheck disable=SC2086
    if [ $i -eq 30 ]; then kill -TERM $pids 2>/dev/null; fi
    sleep 0.1
  done
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null
  return 0
}

# zc_program_stop NAME: TERM, up to 60 s for the program to end, then KILL; then what is left of
# its nginx.
zc_program_stop() {
  local p=$1 pid=${zc_unit_pids[$1]} id=${zc_unit_proc[$1]} pg i
  pg=$(zc_nginx_group "$p") || pg=
  if [ -n "$pid" ] && zc_proc_is "$id"; then
    kill -TERM "$pid" 2>/dev/null
    for ((i = 0; i < 600; i++)); do
      zc_proc_is "$id" || break
      sleep 0.1
    done
    if zc_proc_is "$id"; then
      zc_say "$p has not ended within 60 s of its stop: killing it"
      kill -KILL "$pid" 2>/dev/null
    fi
  fi
  if [ -n "$pid" ]; then wait "$pid" 2>/dev/null; fi
  if [ -n "$pg" ]; then zc_nginx_leftovers "$pg"; fi
  return 0
}

# zc_disks [NAME]: a line "AVAIL IAVAIL FOLDER" (kB and inodes free) for each disk the run writes
# to: the state folder's (ZC_STATE) first, then those of the unit NAME's folders, or of every
# unit's; each disk once, by the folder named first on it. A folder that is not there (not made
# yet) has no disk to look at.
zc_disks() {
  local d p avail iavail mount seen=$'\n' list=${ZC_STATE:-}$'\n'
  if [ -n "${1:-}" ]; then
    list+=${zc_unit_dirs[$1]:-}
  else
    for p in "${zc_units[@]}"; do list+=${zc_unit_dirs[$p]:-}; done
  fi
  while IFS= read -r d; do
    [ -n "$d" ] && [ -d "$d" ] || continue
    read -r avail iavail mount < <(df -k --output=avail,iavail,target "$d" 2>/dev/null | tail -n 1) || continue
    [[ $avail =~ ^[0-9]+$ ]] && [ -n "$mount" ] || continue
    [[ $seen != *$'\n'"$mount"$'\n'* ]] || continue
    seen+=$mount$'\n'
    printf '%s %s %s\n' "$avail" "$iavail" "$d"
  done <<<"$list"
}

# zc_disk_words AVAIL IAVAIL FOLDER [KB]: prints words for the disk of FOLDER when it is full: less
# than KB (zc_state_full_kb unless given) or no inode left to a user other than root (PostgreSQL
# runs as its own). A server that cannot write there ends or does not start, and its log, on that
# disk, may say nothing of it.
zc_disk_words() {
  if [ "$1" -lt "${4:-$zc_state_full_kb}" ] || [ "$2" = 0 ]; then
    echo "the disk of $3 is full ($1 kB, $2 inodes free)"
  else
    return 1
  fi
}

# zc_state_full [KB] [NAME]: the words of zc_disk_words for the first full one of the disks that
# zc_disks NAME names.
zc_state_full() {
  local avail iavail d
  while read -r avail iavail d; do
    zc_disk_words "$avail" "$iavail" "$d" "${1:-}" && return 0
  done < <(zc_disks "${2:-}")
  return 1
}

# zc_unit_ended NAME HOW: names the end and plans the restart, or ends the run.
zc_unit_ended() {
  local p=$1 how=$2 tries delay full
  if full=$(zc_state_full "" "$p"); then
    # What ends while the disk is full has most likely ended for it, and would end again at
    # once: it is started again once the disk has room, and such ends count for no restart in a
    # row (the run goes on, to serve again when room is made).
    zc_unit_due[$p]=room
    zc_say "$p $how; $full: starting it again once the disk has room"
    return 0
  fi
  tries=${zc_unit_tries[$p]}
  if [ $((SECONDS - zc_unit_started[$p])) -ge "$ZC_RESTART_STEADY" ]; then tries=0; fi
  tries=$((tries + 1))
  zc_unit_tries[$p]=$tries
  if [ "$tries" -gt "$ZC_RESTART_LIMIT" ]; then
    zc_say "$p $how, after $ZC_RESTART_LIMIT restarts in a row that each ended within $ZC_RESTART_STEADY s: the run stops"
    zc_unit_due[$p]=never
    # shellcheck disable=SC2034 # scripts/run exits with it
    zc_run_status=1
    zc_stopping=1
    return 0
  fi
  delay=$((1 << (tries - 1)))
  [ "$delay" -le 30 ] || delay=30
  zc_unit_due[$p]=$((SECONDS + delay))
  zc_say "$p $how: starting it again in $delay s (restart $tries of $ZC_RESTART_LIMIT)"
}

# zc_check_unit NAME: notices a unit that has ended.
zc_check_unit() {
  local p=$1 pid id status pg why
  if [ "${zc_unit_kind[$p]}" = server ]; then
    [ -n "${zc_unit_pids[$p]// /}" ] || { zc_unit_ended "$p" "is not running"; return 0; }
    for id in ${zc_unit_pids[$p]}; do
      if ! zc_proc_is "$id"; then
        zc_unit_ended "$p" "has ended (pid ${id%%/*})"
        return 0
      fi
    done
    if declare -F "${p}_ending" >/dev/null && why=$("${p}_ending"); then zc_unit_ended "$p" "$why"; fi
    return 0
  fi
  pid=${zc_unit_pids[$p]}
  if ! zc_proc_is "${zc_unit_proc[$p]}"; then
    status=0
    wait "$pid" 2>/dev/null || status=$?
    # Reaped, its number may soon be another process's: the stop must not signal it.
    zc_unit_pids[$p]=
    # Its nginx, told to stop by the program's end, is waited for; its workers may be left.
    pg=$(zc_nginx_group "$p") || pg=
    if [ -n "$pg" ]; then zc_nginx_leftovers "$pg"; fi
    zc_unit_ended "$p" "$(zc_status_words "$status") (pid $pid)"
    return 0
  fi
  [ -n "${zc_unit_nginx[$p]}" ] || return 0
  id=${zc_unit_nginx_pid[$p]}
  why=
  if [ -z "${zc_unit_nginx_up[$p]}" ] && pg=$(zc_nginx_pid "$p") && { [ -z "$id" ] || [ "$pg" = "${id%%/*}" ]; }; then
    zc_unit_nginx_up[$p]=1
    # A master that has ended by now is seen as ended at the next look.
    [ -n "$id" ] || zc_proc_id_into "zc_unit_nginx_pid[$p]" "$pg" || zc_unit_nginx_pid[$p]=$pg/
    return 0
  fi
  if [ -z "$id" ]; then
    if ! pg=$(zc_nginx_started "$p"); then
      why=$(zc_nginx_failed "$p") || return 0
    elif id=$(zc_nginx_own "$p" "$pg"); then
      zc_unit_nginx_pid[$p]=$id
      return 0
    else
      # Started since the program was, and ended before this look. Its pid names its process
      # group, where its workers may be left.
      id=$pg/
      zc_unit_nginx_pid[$p]=$id
    fi
  fi
  if [ -z "$why" ] && zc_proc_is "$id"; then return 0; fi
  # One that ends before its pid file was seen may not have passed its start: the refusal of its
  # start script, or nginx's own error, then says why.
  if [ -z "$why" ] && [ -z "${zc_unit_nginx_up[$p]}" ]; then
    why=$(zc_nginx_refused "$p") || why=$(zc_nginx_failed "$p") || why=
  fi
  if [ -n "$why" ]; then
    zc_say "the nginx of $p did not start ($why): stopping $p, which starts it"
  else
    zc_say "the nginx of $p has ended (pid ${id%%/*}): stopping $p, which starts it"
  fi
  zc_stop_step="stopping $p"
  zc_program_stop "$p"
  zc_stop_step=
  zc_unit_ended "$p" "was stopped for its nginx"
  return 0
}

zc_servers_down() {
  local p
  for p in "${zc_units[@]}"; do
    if [ "${zc_unit_kind[$p]}" = server ] && [ -n "${zc_unit_due[$p]}" ]; then return 0; fi
  done
  return 1
}

# zc_in_shell COMMAND...: a function of common.sh or of a server file in a shell of its own, with
# its errors ending it there (a server's start stops at the first failed step).
zc_in_shell() {
  bash -c '. "$1"; shift; "$@"' _ "$ZC_ROOT/scripts/lib/common.sh" "$@"
}

zc_restart_unit() {
  local p=$1 pids
  zc_unit_due[$p]=
  zc_unit_started[$p]=$SECONDS
  zc_say "starting $p again"
  if [ "${zc_unit_kind[$p]}" = server ]; then
    zc_stop_step="starting $p again"
    "${p}_stop" >/dev/null 2>&1
    # shellcheck disable=SC2046
    if zc_ports_free $("${p}_ports") && zc_in_shell "${p}_start" 2>&"${zc_err:-2}" && pids=$(zc_server_procs "$p"); then
      zc_unit_pids[$p]=$pids
      zc_say "$p runs again"
    else
      zc_unit_pids[$p]=
      zc_unit_ended "$p" "did not start"
    fi
    zc_stop_step=
    return 0
  fi
  zc_program_launch "$p" 2>&"${zc_err:-2}"
  zc_say "started $p again (pid ${zc_unit_pids[$p]})"
}

# zc_watch_disk: names each disk the run writes to once when it fills and once when it has room
# again (16 MB), as a server may run on with it full and fail each write there, which its log, on
# that disk, cannot say. Then each server that runs and whose file defines NAME_hung is asked whether
# it serves (zc_check_hung). zc_disks_full: the folders, one a line, whose disk was named full.
zc_disks_full=
zc_watch_disk() {
  local avail iavail d full p room=0 left=
  while read -r avail iavail d; do
    [ -n "$d" ] || continue
    if [[ $'\n'$zc_disks_full != *$'\n'"$d"$'\n'* ]]; then
      full=$(zc_disk_words "$avail" "$iavail" "$d") || continue
      zc_say "$full: what the servers and programs write there fails until room is made"
      left+=$d$'\n'
    elif zc_disk_words "$avail" "$iavail" "$d" "$zc_state_room_kb" >/dev/null; then
      left+=$d$'\n'
    else
      zc_say "the disk of $d has room again"
      room=1
    fi
  done < <(zc_disks)
  # A folder gone since (or no longer watched) is left with its disk.
  zc_disks_full=$left
  [ $room -eq 1 ] || return 0
  for p in "${zc_units[@]}"; do
    [ $zc_stopping -eq 0 ] || return 0
    zc_check_hung "$p"
  done
}

# zc_check_hung NAME: a server that runs but does not serve since the disk was full (NAME_hung says
# why) is named and stopped, killed if it does not end, and started again as one that ended.
zc_check_hung() {
  local p=$1 why id
  [ "${zc_unit_kind[$p]}" = server ] && [ -z "${zc_unit_due[$p]}" ] && [ -n "${zc_unit_pids[$p]// /}" ] || return 0
  declare -F "${p}_hung" >/dev/null || return 0
  for id in ${zc_unit_pids[$p]}; do zc_proc_is "$id" || return 0; done
  why=$("${p}_hung") || return 0
  zc_say "$why: stopping $p, to start it again"
  zc_stop_step="stopping $p"
  "${p}_stop" >/dev/null 2>&1
  zc_stop_step=
  zc_unit_ended "$p" "was stopped, as it did not serve since the disk was full"
}

zc_watch_tick() {
  local p
  zc_watch_disk
  for p in "${zc_units[@]}"; do
    [ $zc_stopping -eq 0 ] || return 0
    [ -n "${zc_unit_due[$p]}" ] || zc_check_unit "$p"
  done
  for p in "${zc_units[@]}"; do
    [ $zc_stopping -eq 0 ] || return 0
    [ -n "${zc_unit_due[$p]}" ] && [ "${zc_unit_due[$p]}" != never ] || continue
    if [ "${zc_unit_due[$p]}" = room ]; then
      # Once each disk of its folders has room again (as zc_watch_disk names it).
      ! zc_state_full "$zc_state_room_kb" "$p" >/dev/null || continue
    elif [ "$SECONDS" -lt "${zc_unit_due[$p]}" ]; then
      continue
    fi
    if [ "${zc_unit_kind[$p]}" = program ] && zc_servers_down; then continue; fi
    zc_restart_unit "$p"
  done
}

zc_stop_asked() {
  if [ $zc_stopping -eq 0 ]; then
    zc_say "$1: stopping the run"
    zc_stopping=1
  else
    zc_say "$1: the stop goes on${zc_stop_step:+ ($zc_stop_step)}"
  fi
}

# zc_starting: until zc_watch, a signal ends the script, and its exit stops what it started (a
# start that failed is named so).
zc_starting() {
  trap 'zc_run_ended $?' EXIT
  trap 'zc_stop_asked SIGINT; exit 130' INT
  trap 'zc_stop_asked SIGTERM; exit 143' TERM
  trap 'zc_stop_asked SIGHUP; exit 129' HUP
}
zc_run_ended() {
  local full
  if [ "$1" != 0 ] && [ $zc_stopping -eq 0 ]; then
    if full=$(zc_state_full); then
      zc_say "the run did not start (status $1); $full"
    else
      zc_say "the run did not start (status $1): the lines above say why"
    fi
  fi
  zc_stop_all
  # A server left running by the stop fails the script, which would have ended well otherwise.
  if [ "$1" = 0 ] && [ "$zc_run_status" != 0 ]; then exit "$zc_run_status"; fi
}

# zc_watch: watches the units until a signal or the last end of one asks for the stop.
zc_watch() {
  set +e
  trap 'zc_stop_asked SIGINT' INT
  trap 'zc_stop_asked SIGTERM' TERM
  trap 'zc_stop_asked SIGHUP' HUP
  # Bash prints its own notice ("line N: PID Killed  COMMAND") of a child killed by a signal, on
  # its standard error of the moment it reaps it, which may be any command of the watch: the run
  # names the end itself. So the watch runs with its standard error sent nowhere; the run's lines
  # and the units it starts again write to the terminal's, kept here.
  exec {zc_err}>&2
  while [ $zc_stopping -eq 0 ]; do
    sleep 1 &
    wait $! 2>/dev/null
    [ $zc_stopping -eq 0 ] || break
    zc_watch_tick 2>/dev/null
  done
  exec {zc_err}>&-
  zc_err=
}

# zc_deaf COMMAND...: runs COMMAND in a shell of its own that a Ctrl+C, TERM or HUP does not reach,
# nor the commands it runs (a terminal's Ctrl+C goes to each of them: a pid read or a wait cut short
# would leave its server running). This shell names each such signal as it comes and waits on.
zc_deaf() {
  local job rc
  (
    trap '' INT TERM HUP
    "$@"
  ) &
  job=$!
  while :; do
    wait "$job" 2>/dev/null
    rc=$?
    [ $rc -gt 128 ] && kill -0 "$job" 2>/dev/null || break
  done
  return $rc
}

# zc_start_cut_short NAME: names the program NAME's start as cut short when the signal that stops
# the run ended it. The process that starts a program is in the run's process group until it takes
# a session of its own, and the shell lets a signal end it in the first instants after its fork (as
# it resets the run's traps there): a Ctrl+C then, which reaches the whole group, ends the start
# before the program has begun.
zc_start_cut_short() {
  local rc
  wait "${zc_unit_pids[$1]}" 2>/dev/null
  rc=$?
  case $rc in
    129 | 130 | 143) zc_say "the start of $1 was cut short by the stop (pid ${zc_unit_pids[$1]}): it has not begun" ;;
  esac
}

# zc_stop_all: stops the programs, then the servers; once.
zc_stop_all() {
  set +e
  [ $zc_stopped -eq 0 ] || return 0
  zc_stopped=1
  zc_stopping=1
  trap 'zc_stop_asked SIGINT' INT
  trap 'zc_stop_asked SIGTERM' TERM
  trap 'zc_stop_asked SIGHUP' HUP
  local p
  for p in "${zc_units[@]}"; do
    [ "${zc_unit_kind[$p]}" = program ] || continue
    zc_stop_step="waiting for $p to end"
    if [ -n "${zc_unit_pids[$p]}" ] && zc_proc_is "${zc_unit_proc[$p]}"; then
      zc_say "stopping $p"
    elif [ -n "${zc_unit_pids[$p]}" ] && [ $((SECONDS - ${zc_unit_started[$p]:-0})) -le 1 ]; then
      zc_start_cut_short "$p"
    fi
    zc_deaf zc_program_stop "$p"
    if [ -n "${zc_unit_pids[$p]}" ]; then wait "${zc_unit_pids[$p]}" 2>/dev/null; fi
  done
  zc_stop_step="stopping the servers"
  zc_say "stopping the servers"
  if zc_deaf zc_servers_stop; then
    zc_stop_step=
    zc_say "the run has stopped"
    return 0
  fi
  zc_stop_step=
  zc_say "the run has stopped, but a server could not be ended (named above): it runs still"
  zc_run_status=1
}
