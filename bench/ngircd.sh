# Sourced by the IRC benchmarks, after they set build and here: a scratch
# folder cleaned at exit, the processes started there stopped, and a local
# ngircd with an observer in its channel.
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

[ -x "$here/$build/roomcast" ] || { echo "no $here/$build/roomcast: build it first" >&2; exit 1; }
command -v ngircd >/dev/null || PATH=$PATH:/usr/sbin

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# ngircd with a configuration of its own: loopback only, no DNS, ident or PAM
# look-ups, nothing of /etc/ngircd read. Started as root it drops to nobody
# before writing its PID file, so its folder is handed over. $port is its
# plain port; sections of the caller's own (TLS, channels) come on standard
# input, and each port of the arguments is waited for.
start_ngircd() {
  mkdir -p "$work/ngircd/conf.d"
  echo "roomcast benchmark" > "$work/ngircd/motd"
  {
    cat <<CONF
[Global]
Name = irc.bench.test
Info = roomcast benchmark server
AdminInfo1 = roomcast benchmark
AdminInfo2 = loopback only
AdminEMail = bench@roomcast.test
Listen = 127.0.0.1
Ports = $port
MotdFile = $work/ngircd/motd
PidFile = $work/ngircd/ngircd.pid
[Limits]
MaxConnectionsIP = 0
[Options]
DNS = no
Ident = no
PAM = no
IncludeDir = $work/ngircd/conf.d
CONF
    cat
  } > "$work/ngircd/ngircd.conf"
  [ "$(id -u)" -ne 0 ] || chown -R nobody "$work/ngircd" 2>/dev/null || true
  ngircd --nodaemon --config "$work/ngircd/ngircd.conf" >/dev/null 2>&1 &
  pids+=("$!")
  local p
  for p in "$@"; do
    for _ in $(seq 100); do (echo > "/dev/tcp/127.0.0.1/$p") 2>/dev/null && break; sleep 0.05; done
  done
}

# An observer in channel $1, as on a real network: what it sees goes to
# $work/observer.log.
observe() {
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'NICK watcher\r\nUSER watcher 0 * :benchmark observer\r\nJOIN %s\r\n' "$1" >&3
  local line
  while IFS= read -r line <&3; do
    line=${line%$'\r'}
    [[ $line != PING* ]] || printf 'PONG%s\r\n' "${line#PING}" >&3
    printf '%s\n' "$line" >> "$work/observer.log"
  done
}
