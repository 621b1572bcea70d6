#!/usr/bin/env bash
# One Matrix delivery to a local TLS homeserver (nginx with HTTP/2 in front of
# the fake homeserver), three ways: roomcast; curl twice, as a shell step
# would; one curl with --next (one process, one handshake: the floor).
# Prints the median wall time and peak memory of each, and the ratios.
set -euo pipefail
build=${1:-build-bench}
runs=${RUNS:-31}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# A private CA and a certificate for localhost.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
  -keyout "$work/ca.key" -out "$work/ca.pem" -addext basicConstraints=critical,CA:TRUE 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > "$work/ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -extfile "$work/ext" -out "$work/server.pem" 2>/dev/null

coproc HS { exec "$here/$build/tests/fake_homeserver"; }
pids+=("$HS_PID")
read -r hs_port <&"${HS[0]}"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/tmp"
cat > "$work/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1;
pid $work/nginx.pid; error_log $work/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/tmp/body; proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fcgi; uwsgi_temp_path $work/tmp/uwsgi; scgi_temp_path $work/tmp/scgi;
  gzip on; gzip_types application/json; gzip_min_length 1;
  upstream hs { server 127.0.0.1:$hs_port; keepalive 8; }
  server {
    listen 127.0.0.1:$port ssl http2;
    ssl_certificate $work/server.pem; ssl_certificate_key $work/server.key;
    location / { proxy_pass http://hs; proxy_http_version 1.1; proxy_set_header Connection ""; }
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" &
pids+=("$!")
for _ in $(seq 100); do (echo > "/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done

base="https://localhost:$port"
room='%21bench:localhost'
auth='Authorization: Bearer bench-token'
json='Content-Type: application/json'
export SSL_CERT_FILE="$work/ca.pem"

# shellcheck source=bench/measure.sh
. "$here/bench/measure.sh"

run_roomcast() {
  PLUGIN_MATRIX_URL="$base" PLUGIN_MATRIX_ROOM_ID='!bench:localhost' PLUGIN_MATRIX_USER='@bench:localhost' \
  PLUGIN_MATRIX_ACCESS_TOKEN=bench-token PLUGIN_MATRIX_MSG='build 42 passed' "${timer[@]}" "$here/$build/roomcast" 2>/dev/null
}
run_curl_twice() {
  "${timer[@]}" curl -sSf --cacert "$SSL_CERT_FILE" --compressed -H "$auth" -H "$json" -d '{}' \
    "$base/_matrix/client/r0/join/$room" -o /dev/null &&
  "${timer[@]}" curl -sSf --cacert "$SSL_CERT_FILE" --compressed -H "$auth" -H "$json" -X PUT \
    -d '{"body":"build 42 passed","msgtype":"m.text"}' \
    "$base/_matrix/client/r0/rooms/$room/send/m.room.message/bench$(date +%s%N)" -o /dev/null
}
run_curl_next() {
  "${timer[@]}" curl -sSf --cacert "$SSL_CERT_FILE" --compressed -H "$auth" -H "$json" -d '{}' \
    "$base/_matrix/client/r0/join/$room" -o /dev/null \
    --next --cacert "$SSL_CERT_FILE" --compressed -H "$auth" -H "$json" -X PUT \
    -d '{"body":"build 42 passed","msgtype":"m.text"}' \
    "$base/_matrix/client/r0/rooms/$room/send/m.room.message/bench$(date +%s%N)" -o /dev/null
}


read -r rt rm < <(measure run_roomcast)
read -r ct cm < <(measure run_curl_twice)
read -r nt nm < <(measure run_curl_next)
printf '%-28s %12s %14s\n' "way ($runs runs, median)" "wall ms" "peak RSS KiB"
printf '%-28s %12.2f %14d\n' "roomcast" "$(awk -v x="$rt" 'BEGIN{print x/1000}')" "$rm"
printf '%-28s %12.2f %14d\n' "curl, two invocations" "$(awk -v x="$ct" 'BEGIN{print x/1000}')" "$cm"
printf '%-28s %12.2f %14d\n' "curl --next (floor)" "$(awk -v x="$nt" 'BEGIN{print x/1000}')" "$nm"
echo "roomcast / two curls: time $(ratio "$rt" "$ct"), memory $(ratio "$rm" "$cm")"
echo "roomcast / curl --next: time $(ratio "$rt" "$nt"), memory $(ratio "$rm" "$nm")"
