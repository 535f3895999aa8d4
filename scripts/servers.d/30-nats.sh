# nats-server with JetStream on loopback, in a session of its own like the servers that leave the
# terminal themselves: a Ctrl+C in the terminal of scripts/run reaches the script, which stops the
# programs first and the servers after them, and not the server while the programs still use it.
ZC_SERVERS+=(nats)

nats_start() {
  mkdir -p "$ZC_STATE/js"
  setsid nats-server -a 127.0.0.1 -p $(zc_port 222) -js -sd "$ZC_STATE/js" -l "$ZC_STATE/nats.log" \
    -P "$ZC_STATE/nats.pid" &
  zc_wait_for 10 nats-server bash -c "exec 3<>/dev/tcp/127.0.0.1/$(zc_port 222)"
  export ZC_TEST_NATS_URL="nats://127.0.0.1:$(zc_port 222)"
  export ZC_TEST_NATS_PID_FILE="$ZC_STATE/nats.pid"
}

nats_ports() { echo "nats-server=$(zc_port 222)"; }

nats_pids() { zc_pidfile_pid "$ZC_STATE/nats.pid" "nats-server * -sd $ZC_STATE/js *"; }

nats_stop() {
  zc_stop_pidfile "$ZC_STATE/nats.pid" "nats-server * -sd $ZC_STATE/js *"
  rm -f "$ZC_STATE/nats.pid"
}
