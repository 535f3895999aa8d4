# SMTP sink (python3-aiosmtpd) on loopback: a plain listener, one offering STARTTLS, one with
# implicit TLS on port 465 (these two with a self-signed certificate) and a plain one offering
# CRAM-MD5. Port 465 is what selects
# implicit TLS in clients, so that listener takes a loopback address of its own derived from the
# port base (127.0.x.y), which keeps parallel runs apart. Every accepted message is written as JSON
# to ZC_TEST_SMTP_MAILDIR. It runs in a session of its own, out of the reach of a Ctrl+C in the
# terminal (see 30-nats.sh).
ZC_SERVERS+=(smtp)

smtp_start() {
  local dir="$ZC_STATE/smtp"
  local p=$(zc_port 25)
  local tls_host="127.0.$((p / 256 % 256)).$((p % 256))"
  mkdir -p "$dir/mail"
  openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=smtp.invalid -days 2 \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1
  setsid /usr/bin/python3 "$ZC_ROOT/scripts/smtp_sink.py" --host 127.0.0.1 --port "$(zc_port 25)" \
    --tls-port "$(zc_port 26)" --cram-port "$(zc_port 27)" --implicit-tls-host "$tls_host" --cert "$dir/cert.pem" --key "$dir/key.pem" \
    --maildir "$dir/mail" --pidfile "$dir/smtp.pid" >"$dir/smtp.log" 2>&1 &
  zc_wait_for 15 smtp-sink bash -c "exec 3<>/dev/tcp/127.0.0.1/$(zc_port 25)"
  zc_wait_for 15 smtp-sink-tls bash -c "exec 3<>/dev/tcp/127.0.0.1/$(zc_port 26)"
  zc_wait_for 15 smtp-sink-cram bash -c "exec 3<>/dev/tcp/127.0.0.1/$(zc_port 27)"
  zc_wait_for 15 smtp-sink-implicit-tls bash -c "exec 3<>/dev/tcp/$tls_host/465"
  export ZC_TEST_SMTP_ADDR="127.0.0.1:$(zc_port 25)"
  export ZC_TEST_SMTP_STARTTLS_ADDR="127.0.0.1:$(zc_port 26)"
  export ZC_TEST_SMTP_CRAM_ADDR="127.0.0.1:$(zc_port 27)"
  export ZC_TEST_SMTP_IMPLICIT_TLS_HOST="$tls_host"
  export ZC_TEST_SMTP_MAILDIR="$dir/mail"
}

smtp_ports() {
  local p=$(zc_port 25)
  echo "smtp-sink=$p smtp-sink=$(zc_port 26) smtp-sink=$(zc_port 27) smtp-sink=127.0.$((p / 256 % 256)).$((p % 256)):465"
}

smtp_dirs() { echo "$ZC_STATE/smtp"; }
smtp_pids() { zc_pidfile_pid "$ZC_STATE/smtp/smtp.pid" "*/smtp_sink.py * --pidfile $ZC_STATE/smtp/smtp.pid*"; }

smtp_stop() {
  zc_stop_pidfile "$ZC_STATE/smtp/smtp.pid" "*/smtp_sink.py * --pidfile $ZC_STATE/smtp/smtp.pid*" || return 1
  rm -f "$ZC_STATE/smtp/smtp.pid"
}
