# moto_server (S3) on loopback, with request signatures checked: the first three requests (made
# here, unsigned) create an IAM user with an access key and an allow-all policy; every request
# after them must be signed with that key.
# It runs in a session of its own, out of the reach of a Ctrl+C in the terminal (see 30-nats.sh).
ZC_SERVERS+=(moto)

moto_start() {
  local port iam='Authorization: AWS4-HMAC-SHA256 Credential=AKIASETUP/20240101/us-east-1/iam/aws4_request, SignedHeaders=host, Signature=0'
  port=$(zc_port 960)
  INITIAL_NO_AUTH_ACTION_COUNT=3 setsid moto_server -H 127.0.0.1 -p "$port" >"$ZC_STATE/moto.log" 2>&1 &
  echo $! >"$ZC_STATE/moto.pid"
  zc_wait_for 30 moto_server bash -c "exec 3<>/dev/tcp/127.0.0.1/$port"
  local url=http://127.0.0.1:$port/ keys
  curl -sf -X POST "$url" -H "$iam" -d 'Action=CreateUser&UserName=zc&Version=2010-05-08' >/dev/null
  keys=$(curl -sf -X POST "$url" -H "$iam" -d 'Action=CreateAccessKey&UserName=zc&Version=2010-05-08')
  curl -sf -X POST "$url" -H "$iam" --data-urlencode 'Action=PutUserPolicy' --data-urlencode 'UserName=zc' \
    --data-urlencode 'PolicyName=all' --data-urlencode 'Version=2010-05-08' \
    --data-urlencode 'PolicyDocument={"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"*","Resource":"*"}]}' >/dev/null
  export ZC_TEST_S3_ENDPOINT=127.0.0.1:$port
  ZC_TEST_S3_ACCESS_KEY=$(sed -n 's/.*<AccessKeyId>\(.*\)<\/AccessKeyId>.*/\1/p' <<<"$keys")
  ZC_TEST_S3_SECRET_KEY=$(sed -n 's/.*<SecretAccessKey>\(.*\)<\/SecretAccessKey>.*/\1/p' <<<"$keys")
  export ZC_TEST_S3_ACCESS_KEY ZC_TEST_S3_SECRET_KEY
  [ -n "$ZC_TEST_S3_ACCESS_KEY" ] || { zc_log "moto_server gave no access key"; return 1; }
}

moto_ports() { echo "moto_server=$(zc_port 960)"; }

moto_pids() { zc_pidfile_pid "$ZC_STATE/moto.pid" "*moto_server -H 127.0.0.1 -p $(zc_port 960)"; }

moto_stop() {
  zc_stop_pidfile "$ZC_STATE/moto.pid" "*moto_server -H 127.0.0.1 -p $(zc_port 960)" || return 1
  rm -f "$ZC_STATE/moto.pid"
}
