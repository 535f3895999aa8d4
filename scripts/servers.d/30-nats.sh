# nats-server with JetStream on loopback, in a session of its own like the servers that leave the
# terminal themselves: a Ctrl+C in the terminal of scripts/run reaches the script, which stops the
# programs first and the servers after them, and not the server while the programs still use it.
ZC_SERVERS+=(nats)

# JetStream's file store is given its size (ZC_NATS_MAX_FILE_STORE bytes, 8 GiB by default): left
# to itself, nats-server takes three quarters of the disk's free space at its start, and one started
# again just after the disk was full would get a store smaller than its streams already hold and
# refuse every message from then on.
nats_start() {
  local max=${ZC_NATS_MAX_FILE_STORE:-8589934592}
  if ! [[ $max =~ ^[1-9][0-9]{0,17}$ ]]; then
    zc_log "ZC_NATS_MAX_FILE_STORE must be a number of bytes, not \"$max\""
    return 1
  fi
  mkdir -p "$ZC_STATE/js"
  printf 'jetstream {\n  max_file_store: %s\n}\n' "$max" > "$ZC_STATE/nats.conf"
  setsid nats-server -c "$ZC_STATE/nats.conf" -a 127.0.0.1 -p $(zc_port 222) -js -sd "$ZC_STATE/js" \
    -l "$ZC_STATE/nats.log" -P "$ZC_STATE/nats.pid" &
  zc_wait_for 10 nats-server bash -c "exec 3<>/dev/tcp/127.0.0.1/$(zc_port 222)"
  export ZC_TEST_NATS_URL="nats://127.0.0.1:$(zc_port 222)"
  export ZC_TEST_NATS_PID_FILE="$ZC_STATE/nats.pid"
}

nats_ports() { echo "nats-server=$(zc_port 222)"; }

nats_pids() { zc_pidfile_pid "$ZC_STATE/nats.pid" "nats-server * -sd $ZC_STATE/js *"; }

nats_dirs() { echo "$ZC_STATE/js"; }

# NAME_hung (where a server file defines it): prints why the server, whose processes run, does not
# serve since a disk it writes to was full (the state folder's or that of its NAME_dirs); scripts/run
# asks it once such a disk has room again, and stops the server and starts it again when it prints.
# nats-server's file store may stay locked for good after a write that failed on a full disk: the
# process runs and answers the plain protocol, and every request to JetStream waits. Its streams
# are asked for within a few seconds.
nats_hung() {
  local why
  why=$(timeout 15 /usr/bin/python3 "$ZC_ROOT/scripts/lib/nats_jetstream_answers.py" 127.0.0.1 "$(zc_port 222)" 3) &&
    return 1
  echo "nats-server's JetStream does not answer since its disk was full (${why:-its check was cut off after 15 s})"
}

# The pid file goes once its server has ended; one that could not be ended keeps it (and fails).
nats_stop() {
  zc_stop_pidfile "$ZC_STATE/nats.pid" "nats-server * -sd $ZC_STATE/js *" || return 1
  rm -f "$ZC_STATE/nats.pid"
}
