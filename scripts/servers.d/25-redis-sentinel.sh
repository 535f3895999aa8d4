# Redis Sentinel on loopback: a master and a replica of their own (not the plain Redis of
# 20-redis.sh, since fail-over tests move the master role) watched by three Sentinels, and one
# Redis that speaks only TLS with a certificate of a private CA made here.
ZC_SERVERS+=(redis_sentinel)

ZC_SENTINEL_MASTER_NAME=zcmaster

redis_sentinel_start() {
  local dir="$ZC_STATE/sentinel" master=$(zc_port 384) replica=$(zc_port 380) tls=$(zc_port 385) p i
  mkdir -p "$dir"
  redis-server --port "$master" --bind 127.0.0.1 --daemonize yes --dir "$dir" --save '' --appendonly no \
    --logfile "$dir/master.log" --pidfile "$dir/master.pid"
  redis-server --port "$replica" --bind 127.0.0.1 --daemonize yes --dir "$dir" --save '' --appendonly no \
    --logfile "$dir/replica.log" --pidfile "$dir/replica.pid" --replicaof 127.0.0.1 "$master"
  zc_wait_for 10 "sentinel master" redis-cli -p "$master" ping
  # The paths are quoted in the configuration, which Redis splits at blanks.
  for i in 1 2 3; do
    p=$(zc_port $((380 + i)))
    cat >"$dir/sentinel$i.conf" <<CONF
port $p
bind 127.0.0.1
daemonize yes
dir $(zc_conf_quote "$dir")
logfile $(zc_conf_quote "$dir/sentinel$i.log")
pidfile $(zc_conf_quote "$dir/sentinel$i.pid")
sentinel monitor $ZC_SENTINEL_MASTER_NAME 127.0.0.1 $master 2
sentinel down-after-milliseconds $ZC_SENTINEL_MASTER_NAME 1000
sentinel failover-timeout $ZC_SENTINEL_MASTER_NAME 4000
sentinel parallel-syncs $ZC_SENTINEL_MASTER_NAME 1
CONF
    redis-sentinel "$dir/sentinel$i.conf"
    zc_wait_for 10 "sentinel $i" redis-cli -p "$p" ping
  done
  export ZC_TEST_SENTINEL_ADDRS="127.0.0.1:$(zc_port 381),127.0.0.1:$(zc_port 382),127.0.0.1:$(zc_port 383)"
  export ZC_TEST_SENTINEL_MASTER=$ZC_SENTINEL_MASTER_NAME

  # TLS: a private CA and a server certificate for 127.0.0.1 and localhost.
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=zc test CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.crt" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$dir/tls.key" -out "$dir/tls.csr" >/dev/null 2>&1
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$dir/san.ext"
  openssl x509 -req -in "$dir/tls.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial -days 2 \
    -extfile "$dir/san.ext" -out "$dir/tls.crt" >/dev/null 2>&1
  redis-server --port 0 --tls-port "$tls" --bind 127.0.0.1 --daemonize yes --dir "$dir" --save '' --appendonly no \
    --logfile "$dir/tls.log" --pidfile "$dir/tls.pid" --tls-cert-file "$dir/tls.crt" --tls-key-file "$dir/tls.key" \
    --tls-ca-cert-file "$dir/ca.crt" --tls-auth-clients no
  zc_wait_for 10 "redis tls" redis-cli --tls --cacert "$dir/ca.crt" -p "$tls" ping
  export ZC_TEST_REDIS_TLS_ADDR="127.0.0.1:$tls"
  export ZC_TEST_REDIS_TLS_CA="$dir/ca.crt"
}

redis_sentinel_ports() {
  local o
  for o in 384 380 381 382 383 385; do echo "redis-sentinel=$(zc_port $o)"; done
}

redis_sentinel_dirs() { echo "$ZC_STATE/sentinel"; }

redis_sentinel_pids() {
  local dir="$ZC_STATE/sentinel" f
  for f in master replica sentinel1 sentinel2 sentinel3 tls; do
    zc_pidfile_pid "$dir/$f.pid" "redis-* 127.0.0.1:*" "$dir" || return 1
  done
}

# Every server of the set-up writes a pid file here, also those a fail-over test restarts
# (restarted-PORT.pid).
redis_sentinel_stop() {
  local dir="$ZC_STATE/sentinel" f status=0
  for f in "$dir"/*.pid; do
    zc_stop_pidfile "$f" "redis-* 127.0.0.1:*" "$dir" || status=1
  done
  return $status
}
