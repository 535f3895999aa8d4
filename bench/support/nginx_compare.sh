# Shared by the comparisons beside nginx and PostgreSQL (bench/http/compare_nginx.sh,
# bench/http/idle_memory.sh, bench/http/compare_pgbench.sh, bench/cloud/v3/compare_me_nginx.sh). Source it; do not run it. Each server runs pinned to
# SERVER_CPUS and is loaded by wrk pinned to CLIENT_CPUS; CPU time per request comes from /proc.

# need_tools WHO TOOL...: stops the script WHO when a tool is missing.
need_tools() {
  local who=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$who: $tool is missing (scripts/deps)" >&2; exit 1; }
  done
}

# scratch_dir: a directory of the run in $work and $pids, the processes to end; at exit both go.
scratch_dir() {
  work=$(mktemp -d)
  pids=()
  trap end_scratch EXIT
}
end_scratch() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# "2,3" or "2-5" -> the number of cores.
count_cpus() {
  local n=0 part
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
  done
  echo "$n"
}

# Clock ticks of user and system time of the processes given and their children (nginx's workers,
# PostgreSQL's backends).
cpu_ticks() {
  local total=0 p
  for p in "$@" $(for q in "$@"; do pgrep -P "$q" || true; done); do
    [ -r "/proc/$p/stat" ] || continue
    # Fields 14 and 15 after the command name, which may hold blanks: cut at the last ')'.
    read -r -a f <<<"$(sed 's/.*) //' "/proc/$p/stat")"
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}

# Clock ticks of system time alone (the kernel's work for the processes), as cpu_ticks counts them.
sys_ticks() {
  local total=0 p
  for p in "$@" $(for q in "$@"; do pgrep -P "$q" || true; done); do
    [ -r "/proc/$p/stat" ] || continue
    read -r -a f <<<"$(sed 's/.*) //' "/proc/$p/stat")"
    total=$((total + f[12]))
  done
  echo "$total"
}

# wait_port WHO PORT: until something accepts on the loopback port (30 s at most).
wait_port() {
  for _ in $(seq 1 600); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$2") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "$1: nothing listens on port $2" >&2
  return 1
}

# nginx_conf DIR WORKERS PORT LOCATION [CONNECTIONS]: DIR/nginx.conf for
# `nginx -p DIR -c DIR/nginx.conf`, in the foreground, access log off, LOCATION the body of its
# one location, each worker taking CONNECTIONS connections (4096 unless given).
nginx_conf() {
  local conns=${5:-4096}
  mkdir -p "$1/logs"
  cat >"$1/nginx.conf" <<CONF
worker_processes $2;
worker_rlimit_nofile $((conns + 1000));
daemon off;
pid $1/nginx.pid;
error_log $1/logs/error.log error;
events { worker_connections $conns; }
http {
  access_log off;
  client_body_temp_path $1/body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
  server {
    listen 127.0.0.1:$3 backlog=4096;
    location / { $4 }
  }
}
CONF
}

# Ends the server of the round ($server_pid).
stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}
