# Shared by scripts/run and scripts/test. Source it; do not run it.
set -euo pipefail

ZC_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# What the scripts make (the servers' folders, pid files and logs, the builds, the tests' state) is
# writable by its owner alone whatever umask the caller left: a pid file that others could write
# would have a stop kill whatever they named in it. Settings files with secrets are owner-only.
umask go-w
# zc_mkdir_passable DIR...: makes each DIR and the parents it lacks, each folder it makes open to
# every user to pass through (0711 under a umask of 077, 0755 under 022), whatever the caller's
# umask closes: PostgreSQL runs as its own user and nginx's workers as nobody, and both pass
# through the state folder and its parents to the files they use. What the folders hold keeps the
# caller's umask. A folder that is there already is left as it is.
zc_mkdir_passable() {
  (umask go+x && mkdir -p -- "$@")
}

# zc_blocked_for USER PATH: prints the first folder on the way to PATH (PATH itself included) that
# USER cannot pass through, with its mode and owner; fails when USER passes through all of them.
zc_blocked_for() {
  local user=$1 path=$2 rest cur=
  [[ $path == /* ]] || path=$PWD/$path
  runuser -u "$user" -- test -x "$path" 2>/dev/null && return 1
  rest=${path#/}
  while :; do
    cur+=/${rest%%/*}
    if ! runuser -u "$user" -- test -x "$cur" 2>/dev/null; then
      echo "$cur ($(stat -c '%A, owned by %U' -- "$cur" 2>/dev/null || echo 'not there'))"
      return 0
    fi
    [[ $rest == */* ]] || break
    rest=${rest#*/}
  done
  echo "$path"
}

# zc_sh_quote WORD: WORD as one word of a POSIX shell's command line, in single quotes (a ' in it
# written '\''), for a tool that hands a string of options to /bin/sh (pg_ctl -o).
zc_sh_quote() {
  local q="'\\''"
  printf "'%s'" "${1//\'/$q}"
}

# zc_conf_quote WORD: WORD as one value of a configuration file of Redis, slapd or nginx, which
# split a line at blanks: in double quotes, with a backslash before each " and \ in it.
zc_conf_quote() {
  local s=${1//\\/\\\\}
  s=${s//\"/\\\"}
  printf '"%s"' "$s"
}

# build/: g++, optimised, for the programs (scripts/run) and the benchmarks (scripts/bench).
# build-check/: clang with AddressSanitizer and UndefinedBehaviorSanitizer, for every test and
# fuzz target (scripts/test, scripts/fuzz).
ZC_BUILD=${ZC_BUILD:-$ZC_ROOT/build}
ZC_CHECK_BUILD=${ZC_CHECK_BUILD:-$ZC_ROOT/build-check}

# The lines go to the standard error, or to zc_err where a caller keeps it apart (zc_servers_stop).
zc_log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*" >&"${zc_err:-2}"; }

# zc_export_env_file FILE: exports each KEY=VALUE line of a settings file as it stands, the value
# being the rest of the line (blanks, quotes and dollars included, as the programs read it), so a
# value such as a path that holds a blank is not taken for shell words. Empty lines and lines
# starting with "#" are skipped.
# zc_given_settings FILE: a setting of FILE (a settings file scripts/run has just written) that the
# caller of scripts/run gave in its environment takes the written value's place, so that an
# operator changes a setting for a run with `NAME=value scripts/run`. The caller's environment is
# the associative array zc_given (name to value), taken before the run set anything. HOSTNAME,
# which shells and containers export of their own, is left as written. A value the file cannot hold
# (a line break) is named and not taken; the file keeps its mode.
zc_given_settings() {
  local file=$1 line name tmp changed=0
  declare -p zc_given >/dev/null 2>&1 || return 0
  tmp=$(umask 077 && mktemp "$file.XXXXXX") || return 1
  while IFS= read -r line || [ -n "$line" ]; do
    name=${line%%=*}
    if [ "$name" != "$line" ] && [ "$name" != HOSTNAME ] && [ -n "${zc_given[$name]+set}" ]; then
      if [[ ${zc_given[$name]} == *$'\n'* || ${zc_given[$name]} == *$'\r'* ]]; then
        zc_log "setting $name of the environment holds a line break: $(basename "$file") keeps its own"
      else
        line="$name=${zc_given[$name]}"
        changed=1
      fi
    fi
    printf '%s\n' "$line"
  done <"$file" >"$tmp"
  if [ $changed -eq 1 ]; then
    chmod --reference="$file" "$tmp" && mv -f "$tmp" "$file"
  else
    rm -f "$tmp"
  fi
}

# zc_given_shared_secrets: one secret is written under several names, one per program that holds
# it (the back end's access-token secret is the key of the uploader's request signs and of
# zarnexdata's; its internal token is the configuration sync's and zarnexdata's). Given for a run
# under the back end's name, it is given under the others too, unless they are given themselves:
# a secret changed for a run changes for every program that shares it.
zc_given_shared_secrets() {
  local pair from to
  declare -p zc_given >/dev/null 2>&1 || return 0
  for pair in ZARNEXCLOUD_AUTH_ACCESS_TOKEN_SECRET:UPLOADER_REQUESTS_SIGN_SECRET \
    ZARNEXCLOUD_AUTH_ACCESS_TOKEN_SECRET:ZARNEXDATA_UPLOADER_SIGN_SECRET \
    ZARNEXCLOUD_INTERNAL_API_TOKEN:CONFIG_SYNC_INTERNAL_API_TOKEN \
    ZARNEXCLOUD_INTERNAL_API_TOKEN:ZARNEXDATA_INTERNAL_API_TOKEN; do
    from=${pair%%:*}
    to=${pair#*:}
    if [ -n "${zc_given[$from]+set}" ] && [ -z "${zc_given[$to]+set}" ]; then zc_given[$to]=${zc_given[$from]}; fi
  done
}

zc_export_env_file() {
  local line
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in '' | '#'*) continue ;; esac
    export "${line%%=*}=${line#*=}"
  done < "$1"
}

# zc_fuzz_slots: how many fuzz targets may run side by side: one per core, as many as the memory
# holds at each target's limit of 2 GB, at least one.
zc_fuzz_slots() {
  local mem_kb slots
  mem_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
  slots=$(nproc)
  [ $((mem_kb / 2097152)) -lt "$slots" ] && slots=$((mem_kb / 2097152))
  [ "$slots" -lt 1 ] && slots=1
  echo "$slots"
}

# Installs the Debian packages named in scripts/deps/*.txt that are missing.
zc_install_deps() {
  local want missing=()
  want=$(cat "$ZC_ROOT"/scripts/deps/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
  for p in $want; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then return 0; fi
  zc_log "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then echo "run as root to install packages" >&2; return 1; fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# zc_build [TARGET...]: the g++ build, everything or only the named targets. ZC_JOBS caps the
# parallel jobs (default: one per core), for machines that run several builds side by side.
# ZC_BENCH=ON (scripts/bench) adds the benchmarks.
# The build's folders are open to every user to pass through (zc_mkdir_passable): nginx's workers
# pass through bin/nginx, where local-zarnexcloud starts them.
zc_build() {
  local jobs targets=()
  jobs=${ZC_JOBS:-$(nproc)}
  for t in "$@"; do targets+=(--target "$t"); done
  (
    umask go+x
    if [ ! -f "$ZC_BUILD/build.ninja" ] || [ -n "${ZC_BENCH:-}" ]; then
      cmake -S "$ZC_ROOT" -B "$ZC_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        ${ZC_BENCH:+-DZC_BENCH=$ZC_BENCH} >/dev/null
    fi
    zc_log "building with $jobs jobs"
    cmake --build "$ZC_BUILD" -j "$jobs" "${targets[@]}"
  )
}

# zc_build_check [TARGET...]: the checking build (clang, sanitizers, tests and fuzz targets) in
# $ZC_CHECK_BUILD, everything or only the named targets. ZC_SANITIZE_OPT sets its optimisation
# level (0 unless given; scripts/fuzz may ask for 1 in a build directory of its own);
# ZC_FUZZ_COVER_ALL=1 gives libFuzzer's coverage to every library a fuzz target links
# (scripts/fuzz reach, in a build directory of its own).
zc_build_check() {
  local jobs targets=()
  # ccache serves sources that load a precompiled header only with this sloppiness.
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
  jobs=${ZC_JOBS:-$(nproc)}
  for t in "$@"; do targets+=(--target "$t"); done
  # A fuzz target added since the build was configured needs a new configuration.
  if [ ! -f "$ZC_CHECK_BUILD/build.ninja" ] ||
     [ -n "$(find "$ZC_ROOT/tests/fuzz" -name CMakeLists.txt -newer "$ZC_CHECK_BUILD/build.ninja")" ]; then
    cmake -S "$ZC_ROOT" -B "$ZC_CHECK_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZC_SANITIZE=ON \
      -DZC_SANITIZE_OPT="${ZC_SANITIZE_OPT:-0}" -DZC_FUZZ_COVER_ALL="${ZC_FUZZ_COVER_ALL:-0}" \
      -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
  fi
  zc_log "building the checking build with $jobs jobs"
  cmake --build "$ZC_CHECK_BUILD" -j "$jobs" "${targets[@]}"
}

# Servers: every file of scripts/servers.d defines NAME_start and NAME_stop functions and adds
# NAME to ZC_SERVERS. They read ZC_STATE (a directory of the checkout) and take their ports as
# offsets from ZC_PORT_BASE (zc_port OFFSET), and export what clients need (ZC_TEST_* variables).
# Offsets in use: postgres 432, redis 379 (sentinel set-up: replica 380, sentinels 381-383, master 384, TLS 385), nats 222, smtp sink 25 (STARTTLS 26, CRAM-MD5 27), moto (S3) 960, slapd 389 (ldaps 636).
# Offsets 700-949 are the tests' own free ports (zc::testing::FreeLoopbackPort), outside the
# kernel's ephemeral range, each held by one test process through a lock under $ZC_STATE/ports.
zc_port() { echo $((ZC_PORT_BASE + $1)); }
# zc_port_base_valid: names a ZC_PORT_BASE from which no server could take its port (not a number,
# or an offset past 65535: moto's 960 is the highest) and fails, before anything is started.
zc_port_base_valid() {
  if ! [[ ${ZC_PORT_BASE:-} =~ ^[0-9]{1,5}$ ]] || [ $((10#$ZC_PORT_BASE)) -lt 1024 ] ||
    [ $((10#$ZC_PORT_BASE + 960)) -gt 65535 ]; then
    zc_log "ZC_PORT_BASE must be a number from 1024 to 64575, not \"${ZC_PORT_BASE:-}\""
    return 1
  fi
  ZC_PORT_BASE=$((10#$ZC_PORT_BASE))
}
ZC_SERVERS=()
for f in "$ZC_ROOT"/scripts/servers.d/*.sh; do
  # shellcheck source=/dev/null
  . "$f"
done

zc_wait_for() { # zc_wait_for SECONDS DESCRIPTION COMMAND...
  local limit=$1 what=$2; shift 2
  local i=0
  until "$@" >/dev/null 2>&1; do
    i=$((i + 1))
    if [ $i -ge $((limit * 10)) ]; then zc_log "$what did not come up"; return 1; fi
    sleep 0.1
  done
}

# zc_pidfile_pid FILE PATTERN [DIR]: prints the pid FILE names while it is still the server that
# wrote it: its command line (arguments joined by spaces) matches the glob PATTERN and, with DIR,
# its working folder is DIR. Fails otherwise. A pid file left by a server that has exited may name
# a pid the system has since given to another program, which a stop must leave alone. The pid is
# the file's first line (PostgreSQL's postmaster.pid has more lines after it).
zc_pidfile_pid() {
  local file=$1 pattern=$2 dir=${3:-} pid cmd
  [ -f "$file" ] || return 1
  pid=$({ head -n 1 "$file" | head -c 32 | tr -d ' \n'; } 2>/dev/null) || return 1
  [[ $pid =~ ^[1-9][0-9]*$ ]] || return 1
  cmd=$({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null) || return 1
  cmd=${cmd%"${cmd##*[! ]}"}
  # shellcheck disable=SC2053
  [[ $cmd == $pattern ]] || return 1
  if [ -n "$dir" ]; then
    [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$(cd "$dir" && pwd -P)" ] || return 1
  fi
  echo "$pid"
}

# zc_kill_pidfile FILE PATTERN [DIR]: sends SIGTERM to the process FILE names, but only while it is
# still the server that wrote it (zc_pidfile_pid).
zc_kill_pidfile() {
  local pid
  pid=$(zc_pidfile_pid "$@") || return 0
  kill "$pid" 2>/dev/null || true
}

# zc_proc_id PID: the process as one name, "PID/START" (START its start time, in clock ticks since
# the boot), while it runs. A pid is given again once its process has ended, and the host's pids
# are few (32768) beside the processes that tests start: a pid alone could name another program
# by the next look. The pid and its start time name one process only.
zc_proc_id() {
  local id
  zc_proc_id_into id "$1" || return 1
  echo "$id"
}

# zc_proc_id_into VAR PID: zc_proc_id's name for PID put in the variable VAR (an array's element
# too), without a subshell. A Ctrl+C reaches every process of the terminal's group, a command
# substitution's subshell among them: the run names the programs it starts so, as a name cut short
# there would leave the program unnamed, and its stop would pass it by.
zc_proc_id_into() {
  local zc_proc_stat_
  read -r zc_proc_stat_ 2>/dev/null <"/proc/$2/stat" || return 1
  zc_proc_stat_=${zc_proc_stat_##*) }
  read -r -a zc_proc_stat_ <<<"$zc_proc_stat_"
  # The fields after the command's name: the state is the first (the stat file's 3rd), the start
  # time the 20th (its 22nd).
  [ "${zc_proc_stat_[0]}" != Z ] || return 1
  printf -v "$1" '%s' "$2/${zc_proc_stat_[19]}"
}

# zc_proc_is ID: the process that zc_proc_id named ID runs still (not a zombie, and its pid not
# given to another process since). Reads /proc only, without a subshell: the run asks it of every
# server each second.
zc_proc_is() {
  local pid=${1%%/*} start=${1#*/} stat
  [[ $pid =~ ^[1-9][0-9]*$ ]] && [ -n "$start" ] || return 1
  read -r stat 2>/dev/null <"/proc/$pid/stat" || return 1
  stat=${stat##*) }
  read -r -a stat <<<"$stat"
  [ "${stat[0]}" != Z ] && [ "${stat[19]}" = "$start" ]
}

# zc_stop_pidfile FILE PATTERN [DIR]: zc_kill_pidfile, then waits up to 10 s for the process to
# end, so that its port is free for the next start. One that has not ended by then (a server hung
# in a lock that its shutdown needs too) is named and killed, and waited for 5 s more; fails, with
# a line that says so, when it runs still. Only the process that the pid file named when the stop
# began is signalled, while it runs: its pid may be another program's once it has ended.
zc_stop_pidfile() {
  local pid id i what
  pid=$(zc_pidfile_pid "$@") || return 0
  id=$(zc_proc_id "$pid") || return 0
  kill "$pid" 2>/dev/null || return 0
  for i in $(seq 100); do
    zc_proc_is "$id" || return 0
    sleep 0.1
  done
  what="$(zc_proc_name "$pid") (pid $pid, of $1)"
  zc_proc_is "$id" || return 0
  zc_log "$what has not ended within 10 s of its TERM: killing it"
  zc_proc_is "$id" && kill -KILL "$pid" 2>/dev/null
  for i in $(seq 50); do
    zc_proc_is "$id" || return 0
    sleep 0.1
  done
  zc_log "$what could not be ended: it runs still, and its pid file is kept"
  return 1
}

# zc_proc_name PID: the name of the process's program, for the lines that name it.
zc_proc_name() {
  local name
  read -r name 2>/dev/null <"/proc/$1/comm" || name=process
  echo "$name"
}

# zc_ports_free NAME=[HOST:]PORT...: fails when anything listens on one of the TCP ports (on HOST,
# or on any address when no host is given), with one line for each that names the port, what it
# is for and the program that holds it. A server started on a taken port cannot listen, and its
# clients would talk to the program that holds it.
zc_ports_free() {
  local entry name hostport host port line holder taken=0
  for entry in "$@"; do
    name=${entry%%=*}
    hostport=${entry#*=}
    port=${hostport##*:}
    host=
    [ "$hostport" != "$port" ] && host=${hostport%:*}
    while read -r line; do
      [ -n "$line" ] || continue
      if [ -n "$host" ]; then
        case "$(awk '{print $4}' <<<"$line")" in
          "$host:$port" | "0.0.0.0:$port" | "*:$port" | "[::]:$port") ;;
          *) continue ;;
        esac
      fi
      holder=$(sed -n 's/.*users:(("\([^"]*\)",pid=\([0-9]*\).*/\1 (pid \2)/p' <<<"$line")
      zc_log "port $port ($name) is taken${holder:+ by $holder}"
      taken=1
      break
    done < <(ss -Hltnp "sport = :$port" 2>/dev/null)
  done
  return $taken
}

# zc_servers_check_ports: fails, naming each, when a port of the servers is taken (zc_ports_free).
# Every server file defines NAME_ports, which prints its NAME=[HOST:]PORT entries.
zc_servers_check_ports() {
  local s entries=()
  for s in "${ZC_SERVERS[@]}"; do
    # shellcheck disable=SC2207
    entries+=($("${s}_ports"))
  done
  zc_ports_free "${entries[@]}"
}

zc_servers_start() {
  # pg_ctl starts PostgreSQL through /bin/sh with the cluster's and the log's paths in double
  # quotes, where ", $, ` and \ would be read as the shell's own; Redis takes a configuration
  # file's path that holds *, ? or [ for a pattern of names.
  if [[ $ZC_STATE == *[\"\$\`\\*?[]* ]]; then
    zc_log "the servers cannot be started from $ZC_STATE: a state folder's path may not hold \", \$, \`, \\, *, ? or [ (pg_ctl and Redis read them as their own); choose another state folder (ZC_RUN_STATE)"
    return 1
  fi
  zc_mkdir_passable "$ZC_STATE"
  if ! zc_servers_check_ports; then
    zc_log "stop what holds them, or choose another ZC_PORT_BASE for the servers"
    return 1
  fi
  for s in "${ZC_SERVERS[@]}"; do
    zc_log "starting $s"
    "${s}_start"
  done
}

# zc_servers_stop: stops every server; fails when one of them runs still (its stop names it, on the
# standard error of the caller, whatever the servers' own tools print is not shown).
zc_servers_stop() {
  local s status=0 opened=0
  if [ -z "${zc_err:-}" ]; then exec {zc_err}>&2; opened=1; fi
  for s in "${ZC_SERVERS[@]}"; do
    "${s}_stop" >/dev/null 2>&1 || status=1
  done
  if [ $opened -eq 1 ]; then exec {zc_err}>&-; zc_err=; fi
  return $status
}

# zc_symbolizer: sanitizer reports name functions and lines when a symbolizer is at hand.
zc_symbolizer() {
  if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null; then
    export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
  fi
}
