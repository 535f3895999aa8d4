# Redis 7 on loopback.
ZC_SERVERS+=(redis)

redis_start() {
  redis-server --port $(zc_port 379) --bind 127.0.0.1 --daemonize yes --dir "$ZC_STATE" \
    --logfile "$ZC_STATE/redis.log" --pidfile "$ZC_STATE/redis.pid" --save '' --appendonly no --databases 4096
  zc_wait_for 10 redis redis-cli -p $(zc_port 379) ping
  export ZC_TEST_REDIS_ADDR="127.0.0.1:$(zc_port 379)"
}

redis_ports() { echo "redis=$(zc_port 379)"; }

redis_pids() { zc_pidfile_pid "$ZC_STATE/redis.pid" "redis-server 127.0.0.1:$(zc_port 379)" "$ZC_STATE"; }

# By its pid file, not by its port: a Redis on the port that this set-up did not start is left alone.
redis_stop() {
  zc_stop_pidfile "$ZC_STATE/redis.pid" "redis-server 127.0.0.1:$(zc_port 379)" "$ZC_STATE"
}
