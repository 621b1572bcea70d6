# Sourced by the Matrix benchmarks, after they set build and here: a scratch
# folder cleaned at exit, the processes started there stopped, and a local
# TLS homeserver (nginx with HTTP/2 in front of the fake homeserver, as a
# homeserver behind its reverse proxy is usually met). Sets base and
# SSL_CERT_FILE. With access_log set, nginx writes there the serial number
# of the client connection of each request, so that a run's connections can
# be counted.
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
if [ -n "${access_log:-}" ]; then
  log_lines="log_format connection '\$connection'; access_log $access_log connection;"
else
  log_lines="access_log off;"
fi
cat > "$work/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1;
pid $work/nginx.pid; error_log $work/error.log;
events { worker_connections 256; }
http {
  $log_lines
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
export SSL_CERT_FILE="$work/ca.pem"
