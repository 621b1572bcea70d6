#!/usr/bin/env bash
# A one-line post to a local ngircd, with and without PLUGIN_IRC_SKIP_JOIN,
# timed as whole runs and paired (A B A B ...), so that the ratio holds while
# the machine's speed drifts. The channel is a predefined one without +n,
# as its operators would set it for the bot; an observer sits in it and
# counts what each way shows the channel's members beside the message.
# Prints the median wall time of each way, the median of the pair ratios,
# and the bot's lines beyond the message per run.
set -euo pipefail
build=${1:-build}
runs=${RUNS:-11}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

[ -x "$here/$build/roomcast" ] || { echo "no $here/$build/roomcast: build it first" >&2; exit 1; }
command -v ngircd >/dev/null || PATH=$PATH:/usr/sbin

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
mkdir -p "$work/ngircd/conf.d"
echo "roomcast benchmark" > "$work/ngircd/motd"
# A predefined channel stays when empty; its modes are only those given
# here, so it takes messages from outside (no n).
cat > "$work/ngircd/ngircd.conf" <<CONF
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
[Channel]
Name = #bench
Modes = +t
CONF
[ "$(id -u)" -ne 0 ] || chown -R nobody "$work/ngircd" 2>/dev/null || true
ngircd --nodaemon --config "$work/ngircd/ngircd.conf" >/dev/null 2>&1 &
pids+=("$!")
for _ in $(seq 100); do (echo > "/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done

observe() {
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'NICK watcher\r\nUSER watcher 0 * :benchmark observer\r\nJOIN #bench\r\n' >&3
  local line
  while IFS= read -r line <&3; do
    line=${line%$'\r'}
    [[ $line != PING* ]] || printf 'PONG%s\r\n' "${line#PING}" >&3
    printf '%s\n' "$line" >> "$work/observer.log"
  done
}
observe &
pids+=("$!")
sleep 1

post() {  # $1: skip-join setting, $2: nickname
  env -i PATH=/usr/bin:/bin PLUGIN_IRC_SERVER="127.0.0.1:$port" PLUGIN_IRC_CHANNEL='#bench' \
    PLUGIN_IRC_NICKNAME="$2" PLUGIN_IRC_MSG='build 42 passed' PLUGIN_IRC_SKIP_JOIN="$1" \
    "$here/$build/roomcast" >/dev/null 2>&1
}
now() { date +%s%N; }

: > "$work/times"
for i in $(seq "$runs"); do
  t0=$(now); post true skipper; t1=$(now); post false joiner; t2=$(now)
  echo "$(( t1 - t0 )) $(( t2 - t1 ))" >> "$work/times"
done
sleep 1

python3 - "$work/times" "$work/observer.log" "$runs" <<'PY'
import re, statistics, sys
pairs = [tuple(int(x) / 1e9 for x in line.split()) for line in open(sys.argv[1])]
log = open(sys.argv[2]).read().splitlines()
runs = int(sys.argv[3])
a = statistics.median(p[0] for p in pairs)
b = statistics.median(p[1] for p in pairs)
r = statistics.median(p[0] / p[1] for p in pairs)
print(f"one-line post, median of {runs} paired runs: skip-join {a:.3f} s, joining {b:.3f} s, ratio {r:.3f}")
for nick in ("skipper", "joiner"):
    said = [l for l in log if re.match(rf"^:{nick}_*!", l)]
    beyond = [l for l in said if not re.match(r"^\S+ PRIVMSG #bench ", l)]
    print(f"{nick}: {len(said) - len(beyond)} messages seen, {len(beyond) / runs:.1f} lines beyond the message per run")
PY
