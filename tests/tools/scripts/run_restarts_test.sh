#!/usr/bin/env bash
# scripts/run --with-zarnexdata as an operator leaves it running, in a network namespace of its own
# (the programs' fixed ports are its alone there), with the checking build's programs and a state
# folder of this test's:
# - a setting given in the run's environment reaches its program in place of the written one;
# - a new version of scripts/run written over it while it runs leaves the run as it began;
# - each server or program that ends (PostgreSQL killed, PostgreSQL told to shut down, which it
#   does only once its clients have left, nats-server stopped, zarnexdata killed, the nginx of
#   local-zarnexcloud killed with its workers left behind, local-zarnexcloud killed) is named on
#   the terminal (in the run's words, without the shell's own notice of a killed child) and in the
#   run's log and started again, and the roads serve again;
# - so is an nginx of local-zarnexcloud that cannot start again, its port taken meanwhile;
# - PostgreSQL frozen holds no program's request past its bound on the database, and once it goes on
#   they all serve again without a restart;
# - a Ctrl+C while one of them is being started again stops it with the rest, in order (zarnexdata,
#   local-zarnexcloud, the servers); each Ctrl+C during the stop is named and the stop goes on, and
#   nothing of the run is left;
# - a second run under a umask of 077, from a checkout whose path holds blanks, a comma and a quote,
#   with its default state folder there made anew, serves (the roads, the about, zarnexdata's nginx):
#   the folders the run makes let PostgreSQL's user and nginx's workers pass through, no file is
#   writable by others and the secrets are their owner's;
# - a program that cannot start again (zarnexdata with its database away) ends the run whole after
#   its last restart, with a line that says so, and nothing of the run is left.
# Arguments: the executables of local-zarnexcloud, the uploader and zarnexdata.
set -euo pipefail
. "$(dirname "$0")/../../../scripts/lib/common.sh"
set +e

work=$(mktemp -d "${TMPDIR:-/tmp}/zc-run-restarts.XXXXXX")
# PostgreSQL runs as its own user and nginx's workers as nobody: both pass through this folder.
chmod 0755 "$work"
export ZC_STATE=$work/state
export ZC_RUN_STATE=$ZC_STATE ZC_RUN_PREBUILT=1 ZC_BUILD=$work/build
# Inside its own network namespace the run may take the ports of the README.
export ZC_PORT_BASE=25000
launcher=
netns=
netns_fd=
. "$(dirname "$0")/checks.sh"

# The run's processes: those in its network namespace (servers, programs, nginx and its workers).
left() {
  local p
  [ -n "$netns" ] || return 0
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/ns/net" 2>/dev/null)" = "$netns" ] && echo "${p#/proc/} $(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)"
  done
  return 0
}
# runner: the pid of the run's shell; runner_id: its process as zc_proc_id names it. Once the run
# has ended, its pid may be any other process's (a test beside this one): it is signalled and
# waited for by runner_id alone.
runner=
runner_id=
# A run still going is stopped as asked, and what is left of it killed.
cleanup() {
  local pid i
  if zc_proc_is "$runner_id"; then
    kill -CONT "$runner"
    kill -TERM "$runner"
    for ((i = 0; i < 1200; i++)); do zc_proc_is "$runner_id" || break; sleep 0.1; done
  fi
  for pid in $(left | awk '{print $1}'); do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# The run's scripts are a copy of the checkout's, which the test changes under the run.
runroot=$work/root
mkdir -p "$runroot"
cp -a "$ZC_ROOT/scripts" "$ZC_ROOT/deploy" "$runroot/"
mkdir -p "$ZC_BUILD/bin/nginx"
for f in "$1:local-zarnexcloud" "$2:uploader" "$3:zarnexdata"; do
  ln -f "${f%%:*}" "$ZC_BUILD/bin/${f##*:}" 2>/dev/null || cp -f "${f%%:*}" "$ZC_BUILD/bin/${f##*:}"
done
cp "$ZC_ROOT/deploy/nginx/nginx" "$ZC_ROOT/deploy/nginx/nginx.conf" "$ZC_BUILD/bin/nginx/"

# start: scripts/run --with-zarnexdata in a session of its own, as a terminal runs it (its Ctrl+C
# is a SIGINT to the session's process group).
start() {
  : >"$work/out"
  rm -f "$work/runner.pid"
  # A command started with & ignores SIGINT, as no terminal's foreground script does: env gives
  # it back.
  setsid env --default-signal=INT unshare --net --fork bash -c \
    'ip link set lo up && echo $$ >"$1" && exec "$2" --with-zarnexdata' _ "$work/runner.pid" "$runroot/scripts/run" \
    >>"$work/out" 2>&1 </dev/null &
  launcher=$!
  local i
  # A minute: a new namespace and a shell may take long to start on a loaded host.
  for ((i = 0; i < 600; i++)); do [ -s "$work/runner.pid" ] && break; sleep 0.1; done
  runner=$(cat "$work/runner.pid" 2>/dev/null)
  [ -n "$runner" ] || echo "FAILED: the run's shell has not started within a minute"
  runner_id=$(zc_proc_id "$runner") || runner_id=
  netns=$(readlink "/proc/$runner/ns/net")
  # The namespace is held open until the next start or the test's end: once the run has ended, a
  # namespace made elsewhere (a run of this test beside this one) could take its number, and its
  # processes would pass for this run's.
  if [ -n "$netns_fd" ]; then exec {netns_fd}<&-; fi
  exec {netns_fd}<"/proc/$runner/ns/net" || netns_fd=
}
in_run() { nsenter --net="/proc/$runner/ns/net" "$@"; }
# ended: waits for the run to end and gives its exit status.
ended() {
  local i status
  for ((i = 0; i < 1800; i++)); do
    kill -0 "$launcher" 2>/dev/null || zc_proc_is "$runner_id" || break
    sleep 0.1
  done
  wait "$launcher"
  status=$?
  launcher=
  return $status
}
# mark: the lines of the run's log so far, which logged looks past.
mark=0
mark() { mark=$(wc -l 2>/dev/null <"$ZC_STATE/run.log" || echo 0); }
# logged PATTERN: a line of the run's log after the mark matches (a grep pattern), waiting for it
# up to 2 minutes; the same line is on the run's terminal.
logged() {
  local i line
  for ((i = 0; i < 1200; i++)); do
    line=$(tail -n +$((mark + 1)) "$ZC_STATE/run.log" 2>/dev/null | grep -m 1 -- "$1")
    if [ -n "$line" ]; then
      grep -q -F -x -- "$line" "$work/out"
      return
    fi
    sleep 0.1
  done
  return 1
}

token=
# roads: what a user of the README's roads does serves: a login, the caller's own page straight
# and through the bundled nginx, zarnexdata's back end and its query service.
roads_serve() {
  local pw base=$ZC_PORT_BASE
  pw=$(sed -n 's/^ZARNEXCLOUD_ADMIN1_PASSWORD=//p' "$ZC_STATE/dev.env" 2>/dev/null)
  token=$(in_run curl -s -m 10 -H 'Content-Type: application/json' \
    -d "{\"email\":\"Admin1\",\"password\":\"$pw\",\"clientId\":\"cli\"}" http://127.0.0.1:8000/api/v1/users/login |
    sed -n 's/.*"accessToken":"\([^"]*\)".*/\1/p')
  [ -n "$token" ] || return 1
  code() { in_run curl -s -m 10 -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$@"; }
  [ "$(code http://127.0.0.1:8000/api/v3/zc-backend/me)" = 200 ] &&
    [ "$(code http://127.0.0.1:8088/api/v3/zc-backend/me)" = 200 ] &&
    [ "$(code "http://127.0.0.1:$((base + 701))/api/v1/zd-backend/userInfo")" = 200 ] &&
    [ "$(code http://127.0.0.1:8001/api/v1/uploader/ready)" = 200 ] &&
    [ "$(code -H 'Content-Type: application/json' \
      -d '{"table":"events","fields":[{"field":"camera"}],"filter":{"period":{"type":"forever"}},"limit":5}' \
      http://127.0.0.1:8789/api/v2/zd-query/query)" = 200 ]
}
# serving: the roads serve, waiting for them up to 5 minutes (a start of the checking build's
# programs beside a dozen servers).
serving() {
  local i
  for ((i = 0; i < 600; i++)); do
    roads_serve && return 0
    kill -0 "$launcher" 2>/dev/null || return 1
    sleep 0.5
  done
  return 1
}
# done_if_failed: a stage that failed leaves the later ones nothing to show.
done_if_failed() {
  [ "$failures" != 0 ] || return 0
  echo "--- the run's log:"; cat "$ZC_STATE/run.log"
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
}
nothing_left() {
  local s
  [ -z "$(left)" ] || { echo "left running:"; left; return 1; }
  for s in "${ZC_SERVERS[@]}"; do
    if "${s}_pids" >/dev/null 2>&1; then echo "$s still runs"; return 1; fi
  done
}
program_pid() { pgrep -f -x "$1" | head -n 1; }
# shut_postgres_down: a TERM to the postmaster while a client of this test's is connected (the
# programs' pools may have let theirs go), so that PostgreSQL refuses new connections and waits.
shut_postgres_down() {
  local i q='select pg_sleep(600)'
  in_run psql -q -h 127.0.0.1 -p "$((ZC_PORT_BASE + 432))" -U postgres -c "$q" >/dev/null 2>&1 &
  for ((i = 0; i < 100; i++)); do
    [ "$(in_run psql -q -h 127.0.0.1 -p "$((ZC_PORT_BASE + 432))" -U postgres -tAc \
      "select count(*) from pg_stat_activity where query = '$q'" 2>/dev/null)" = 1 ] && break
    sleep 0.1
  done
  kill -TERM "$(head -n 1 "$ZC_STATE/pg/postmaster.pid")"
}

# What ends, how, and the line of the run's log that names it; each is started again.
kills=(
  "postgres|kill -KILL \$(head -n 1 $ZC_STATE/pg/postmaster.pid)|postgres has ended|postgres runs again"
  "postgres told to shut down|shut_postgres_down|postgres is shutting down, refusing new connections|postgres runs again"
  "nats|kill -TERM \$(cat $ZC_STATE/nats.pid)|nats has ended|nats runs again"
  "zarnexdata|kill -KILL \$(program_pid '$ZC_STATE/zarnexdata-install/zarnexdata -env-file .*')|zarnexdata was killed by SIGKILL|started zarnexdata again"
  "the nginx of local-zarnexcloud|kill -KILL \$(cat $ZC_BUILD/bin/nginx/nginx.pid)|the nginx of local-zarnexcloud has ended|started local-zarnexcloud again"
  "local-zarnexcloud|kill -KILL \$(program_pid '$ZC_BUILD/bin/local-zarnexcloud -pathToEnv .*')|local-zarnexcloud was killed by SIGKILL|started local-zarnexcloud again (pid"
)

# A setting given in the run's environment takes the written value's place: the uploader's
# document, which the development settings show, is hidden in this run.
UPLOADER_SHOW_SWAGGER_API=false start
check "the run starts and its roads serve" serving
check "nats-server's store has its own size, not a share of the disk's free space" \
  grep -q 'Max Storage: *8.00 GB' "$ZC_STATE/nats.log"
check "the run's processes are seen in its network namespace" [ -n "$(left)" ]
check "the setting given in the run's environment is in its settings file" \
  grep -q -x 'UPLOADER_SHOW_SWAGGER_API=false' "$ZC_STATE/uploader.env"
check "and the program took it" [ "$(in_run curl -s -m 10 -o /dev/null -w '%{http_code}' \
  http://127.0.0.1:8001/api/v1/uploader/swagger)" = 404 ]
check "the run's database writes what it commits through to the disk" bash -c \
  '[ "$(nsenter --net="/proc/$1/ns/net" psql -h 127.0.0.1 -p "$2" -U postgres -tAc "show fsync")" = on ]' _ \
  "$runner" "$((ZC_PORT_BASE + 432))"
# A second run on the same state folder (in a namespace of its own, where every port is free) is
# refused at once and stops nothing of the first.
second=$(unshare --net bash -c 'ip link set lo up && exec "$1" --with-zarnexdata' _ "$runroot/scripts/run" 2>&1 </dev/null)
check "a second run on the same state folder ends with status 1" [ $? -eq 1 ]
check "and says which run uses it" \
  grep -q -F "another run uses the state folder $ZC_STATE (pid $runner): stop it first" <<<"$second"
check "and the first run serves on" serving
check "and nothing of it was stopped or ended" bash -c '! grep -E "stopping|has ended|was killed" "$1"' _ "$ZC_STATE/run.log"
done_if_failed
for k in "${kills[@]}"; do
  IFS='|' read -r what how named back <<<"$k"
  # The nginx master's process group, which its workers share ("" when no nginx was found). They
  # are looked for by it, not by their pids: on a busy host the pids of the ended go to other
  # processes within seconds.
  nginx_group=$(cat "$ZC_BUILD/bin/nginx/nginx.pid" 2>/dev/null || echo 999999999)
  pgrep -g "$nginx_group" -x nginx >/dev/null || nginx_group=
  mark
  eval "$how"
  check "$what: its end is named" logged "$named"
  check "$what: it is started again" logged "$back"
  check "$what: the roads serve again" serving
  if [ "$what" = "the nginx of local-zarnexcloud" ]; then
    check "$what: the workers of the killed nginx are gone" bash -c '[ -n "$1" ] && ! pgrep -g "$1" -x nginx >/dev/null' _ \
      "$nginx_group"
  fi
  done_if_failed
done
# The ends are named in the run's words alone: the shell's own notice of a child killed by a
# signal ("supervise.sh: line N: PID Killed  COMMAND") is not among the terminal's lines.
check "a killed unit leaves no shell notice on the terminal" \
  bash -c '! grep -E "line [0-9]+: +[0-9]+ (Killed|Terminated|Aborted)" "$1"' _ "$work/out"
done_if_failed

# PostgreSQL frozen (each of its processes stopped, as a host gone quiet leaves it), which the run
# does not take for an end: each program's request that needs it is answered once its bound on
# the database has passed (30 s by default), never held for as long as the server stays silent:
# 503 with Retry-After from the back end and the configuration sync service, the database's
# failure (500) from zarnexdata's dictionary and the uploader. Once it goes on, the same requests
# and the roads serve again, with no program started again.
pg_processes() {
  local pm
  pm=$(head -n 1 "$ZC_STATE/pg/postmaster.pid")
  echo "$pm" $(pgrep -P "$pm")
}
# asked URL CURL_ARGS...: the status of one request, its body in $work/body and its headers in
# $work/headers (each with .$tag after it when tag is set); a minute and a half at most (the bound
# and then some).
asked() { in_run curl -s -m 90 -o "$work/body${tag:+.$tag}" -D "$work/headers${tag:+.$tag}" -w '%{http_code}' "$@"; }
sign_secret=$(sed -n 's/^UPLOADER_REQUESTS_SIGN_SECRET=//p' "$ZC_STATE/uploader.env")
unknown_file=00000000-0000-0000-0000-000000000000
file_sign=$(printf '%s' "$unknown_file" | openssl dgst -sha256 -hmac "$sign_secret" -binary | base64 | tr '+/' '-_')
admin_pw=$(sed -n 's/^ZARNEXCLOUD_ADMIN1_PASSWORD=//p' "$ZC_STATE/dev.env")
login() {
  asked -H 'Content-Type: application/json' -d "{\"email\":\"Admin1\",\"password\":\"$admin_pw\",\"clientId\":\"cli\"}" \
    http://127.0.0.1:8000/api/v1/users/login
}
mirror() { asked 'http://127.0.0.1:9006/api/v1/configsync/internal/cameras?domainId=1'; }
tables() { asked "http://127.0.0.1:$((ZC_PORT_BASE + 706))/api/v1/zd-dictionary/secured/events/tables"; }
file() { asked -H "X-Uploader-Sign: $file_sign" "http://127.0.0.1:8001/api/v1/uploader/file/$unknown_file"; }
# answers STATUS REQUEST: the request is answered STATUS; what it was answered otherwise is shown.
answers() {
  local got
  got=$("$2")
  [ "$got" = "$1" ] && return 0
  echo "  ($2 answered $got: $(head -c 300 "$work/body" 2>/dev/null))"
  return 1
}
# at_once REQUEST...: the requests sent together, each waiting out its program's bound beside
# the others; each one's status in $work/status.REQUEST, its body and headers tagged with its name.
at_once() {
  local r pids=()
  for r in "$@"; do
    (tag=$r; "$r" >"$work/status.$r") &
    pids+=($!)
  done
  wait "${pids[@]}"
}
# answered STATUS REQUEST: at_once's REQUEST was answered STATUS; what it was answered otherwise is
# shown.
answered() {
  local got
  got=$(cat "$work/status.$2" 2>/dev/null)
  [ "$got" = "$1" ] && return 0
  echo "  ($2 answered $got: $(head -c 300 "$work/body.$2" 2>/dev/null))"
  return 1
}
retry_after() { grep -q -i '^retry-after: 1' "$work/headers.$1"; }
check "before the freeze: the mirror serves" answers 200 mirror
check "before the freeze: the dictionary serves" answers 200 tables
check "before the freeze: an unknown file is not found" answers 404 file
frozen=$(pg_processes)
mark
kill -STOP $frozen
at_once login mirror tables file
check "frozen postgres: a login is asked to come again" answered 503 login
check "frozen postgres: the login's answer says when" retry_after login
check "frozen postgres: the mirror is asked to come again" answered 503 mirror
check "frozen postgres: the mirror's answer says when" retry_after mirror
check "frozen postgres: the dictionary answers its database's failure" answered 500 tables
check "frozen postgres: the uploader asks to come again" answered 503 file
check "frozen postgres: the uploader's answer says when" retry_after file
check "frozen postgres: the uploader's answer names the step" grep -q 'the database failed' "$work/body.file"
kill -CONT $frozen
check "postgres going on: the mirror serves again" answers 200 mirror
check "postgres going on: the dictionary serves again" answers 200 tables
check "postgres going on: an unknown file is not found again" answers 404 file
check "postgres going on: the roads serve again" serving
check "postgres going on: no program was started again" bash -c '! tail -n +$(($1 + 1)) "$2" | grep -q "again"' _ \
  "$mark" "$ZC_STATE/run.log"
done_if_failed

# The nginx of local-zarnexcloud cannot start again: its port is taken between the end of the one
# that ran and the start of the next. The run is held meanwhile, so that it starts nothing before
# the port is taken. The program was just started again: its nginx is given a few of the run's
# looks (once a second) before it ends, so that the run has seen it pass its start.
for ((i = 0; i < 100; i++)); do [ -s "$ZC_BUILD/bin/nginx/nginx.pid" ] && break; sleep 0.1; done
sleep 4
kill -STOP "$runner"
kill -TERM "$(cat "$ZC_BUILD/bin/nginx/nginx.pid")"
for ((i = 0; i < 100; i++)); do
  [ -z "$(in_run ss -Hltn 'sport = :8088')" ] && break
  sleep 0.1
done
: >"$work/holder.out"
# nsenter runs python3 in its own process: the pid of the job is the listener's.
nsenter --net="/proc/$runner/ns/net" python3 -c 'import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 8088)); s.listen(); print("listening", flush=True); time.sleep(600)' \
  >"$work/holder.out" 2>&1 &
holder=$!
for ((i = 0; i < 100; i++)); do grep -q listening "$work/holder.out" && break; sleep 0.1; done
mark
kill -CONT "$runner"
check "an nginx whose port is taken: its failure is named, in nginx's words" \
  logged "the nginx of local-zarnexcloud did not start (bind() to 127.0.0.1:8088 failed (98: Address already in use)): stopping local-zarnexcloud, which starts it"
kill -KILL "$holder"
wait "$holder" 2>/dev/null
mark
check "an nginx whose port is taken: its program is started again" logged "started local-zarnexcloud again"
check "an nginx whose port is taken: once it is free, the roads serve again" serving
done_if_failed

# A new version of scripts/run written over the one the run reads (a pull, an editor that writes in
# place): the run goes on as it began, its stop below included.
{ head -n 1 "$runroot/scripts/run"; printf '# %0300d\n' 0; tail -n +2 "$runroot/scripts/run"; } >"$work/run.new"
cat "$work/run.new" >"$runroot/scripts/run"

# A Ctrl+C while zarnexdata is being started again, and more of them during the stop.
mark
kill -KILL "$(program_pid "$ZC_STATE/zarnexdata-install/zarnexdata -env-file .*")"
logged "starting zarnexdata again"
kill -INT -- "-$launcher"
check "a Ctrl+C during a restart is named" logged "SIGINT: stopping the run"
# Ctrl+C again and again until the run has ended: it reaches the servers' stops too.
for ((i = 0; i < 600; i++)); do
  zc_proc_is "$runner_id" || break
  kill -INT -- "-$launcher" 2>/dev/null
  sleep 0.3
done
check "a Ctrl+C during the stop is named" logged "SIGINT: the stop goes on"
stops() {
  tail -n +$((mark + 1)) "$ZC_STATE/run.log" | grep -E -o 'stopping (zarnexdata|local-zarnexcloud|the servers)$' |
    tr '\n' ,
}
# The Ctrl+C may come in the instants after the fork that starts zarnexdata, before it has a
# session of its own: it then ends that start, and the run names it so instead of its stop.
first="stopping zarnexdata,"
if tail -n +$((mark + 1)) "$ZC_STATE/run.log" | grep -q "the start of zarnexdata was cut short by the stop (pid [0-9]*): it has not begun$"; then
  first=
fi
check "zarnexdata stops first, then local-zarnexcloud, then the servers" \
  [ "$(stops)" = "${first}stopping local-zarnexcloud,stopping the servers," ]
ended
check "the run ends as asked (status 0)" [ $? -eq 0 ]
check "the run says it has stopped" logged "the run has stopped"
check "nothing of the first run is left" nothing_left
done_if_failed

# A state folder whose path the servers' tools would read as their own is refused before anything
# starts, in words.
refused=$(ZC_RUN_STATE="$work/state [2]" unshare --net bash -c 'ip link set lo up && exec "$1" --with-zarnexdata' _ \
  "$runroot/scripts/run" 2>&1 </dev/null)
check "a state folder with a [ in its path is refused (status 1)" [ $? -eq 1 ]
check "and the line says why" grep -q -F "the servers cannot be started from $work/state [2]: a state folder's path may not hold" <<<"$refused"
check "and nothing was started" bash -c '! grep -q "starting postgres" <<<"$1" && [ ! -e "$2/pg" ]' _ "$refused" "$work/state [2]"
done_if_failed

# The second run as a hardened root starts it: under a umask of 077, from a copy of the checkout
# whose path holds blanks, a comma and a quote, with its default state folder there, made anew.
oddroot="$work/the operator's copy, 2/check out"
mkdir -p -m 0755 "$(dirname "$oddroot")"
cp -a "$runroot" "$oddroot"
chmod 0755 "$oddroot"
runroot=$oddroot
unset ZC_RUN_STATE
export ZC_STATE=$oddroot/.state/run
# zarnexdata cannot start again: its database is away at its start, which it does not wait out.
mark
test_umask=$(umask)
umask 077
start
umask "$test_umask"
check "the second run's roads serve" serving
in_code() { in_run curl -s -m 10 -o /dev/null -w '%{http_code}' "$@"; }
check "the second run's about answers" [ "$(in_code http://127.0.0.1:8000/api/v3/zc-backend/about)" = 200 ]
# zarnexdata starts its nginx once its own services serve, so the roads may serve a while before it
# does: it is waited for up to 2 minutes.
data_nginx_serves() {
  local i
  for ((i = 0; i < 240; i++)); do
    [ "$(in_code -H "Authorization: Bearer $token" "http://127.0.0.1:$((ZC_PORT_BASE + 787))/api/v1/zd-backend/userInfo")" = 200 ] &&
      return 0
    kill -0 "$launcher" 2>/dev/null || return 1
    sleep 0.5
  done
  return 1
}
check "the second run's zarnexdata serves through its nginx, started from the state folder" data_nginx_serves
# PostgreSQL's own user and nginx's workers (nobody) pass through the folders the run made; what
# they hold stays closed as the umask asks, and nothing is writable by others.
modes() { stat -c %a -- "$@" | tr '\n' ' '; }
check "the folders the run made are open to pass through alone" [ "$(modes "$oddroot/.state" "$ZC_STATE" \
  "$ZC_STATE/zarnexdata-install" "$ZC_STATE/zarnexdata-install/nginx")" = "711 711 711 711 " ]
check "nginx's workers reach the folder where they keep large answers" \
  runuser -u nobody -- test -w "$ZC_STATE/zarnexdata-install/nginx/temp/proxy"
open=$(find "$ZC_STATE" -xdev ! -type l ! -path '*/pgsock/.s.PGSQL.*' \
  \( -perm -0002 -o \( -name '*.hex' -o -name '*.env' \) -perm /0077 \))
check "nothing the run made is writable by others and its secrets are their owner's${open:+ (not: $open)}" [ -z "$open" ]
done_if_failed
sed -i "s|^ZARNEXDATA_POSTGRES_URL=.*|ZARNEXDATA_POSTGRES_URL=postgres://postgres@127.0.0.1:1/zarnexdata?sslmode=disable|" \
  "$ZC_STATE/zarnexdata.env"
mark
kill -KILL "$(program_pid "$ZC_STATE/zarnexdata-install/zarnexdata -env-file .*")"
check "zarnexdata's restarts are named up to the last" logged "starting it again in 16 s (restart 5 of 5)"
check "its end after the last restart stops the run, in words" \
  logged "zarnexdata .*, after 5 restarts in a row that each ended within 60 s: the run stops"
ended
check "the run ends with status 1" [ $? -eq 1 ]
check "the run says it has stopped" logged "the run has stopped"
check "nothing of the second run is left" nothing_left
done_if_failed
