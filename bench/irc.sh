#!/usr/bin/env bash
# One IRC delivery to a local ngircd: roomcast against a bash client over
# /dev/tcp that writes its five lines and reads until the server closes (the
# floor: what a user would script by hand, with no replies or checks).
# Then a 20-line message, roomcast against the same floor and against the
# least time its own pace allows.
# Then the TLS road on ngircd's TLS port: roomcast against openssl s_client
# doing the same handshake and the same lines (the TLS floor).
# Prints the median wall time and peak memory of each, and the ratios.
# ngircd's flood delay (about a second per command after registration)
# dominates every way; that is the server's, not the client's.
set -euo pipefail
build=${1:-build-bench}
runs=${RUNS:-11}
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/ngircd.sh
. "$here/bench/ngircd.sh"
port=$(free_port)
tls_port=$(free_port)
while [ "$tls_port" = "$port" ]; do tls_port=$(free_port); done
mkdir -p "$work/ngircd"
# A certificate for 127.0.0.1, trusted by the clients through SSL_CERT_FILE.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/ngircd/key.pem" -out "$work/ngircd/cert.pem" 2>/dev/null
start_ngircd "$port" "$tls_port" <<CONF
[SSL]
CertFile = $work/ngircd/cert.pem
KeyFile = $work/ngircd/key.pem
Ports = $tls_port
CONF

channel='#bench'
message='build 42 passed'

# An observer in the channel, which also shows that every run of every way
# delivered its message.
: > "$work/observer.log"
observe "$channel" &
pids+=("$!")
for _ in $(seq 200); do grep -q " 366 watcher $channel " "$work/observer.log" && break; sleep 0.05; done
grep -q " 366 watcher $channel " "$work/observer.log" || { echo "the observer could not join $channel" >&2; exit 1; }

# shellcheck source=bench/measure.sh
. "$here/bench/measure.sh"

# Each way has its own nickname, so that a run never meets the previous one's.
run_roomcast() {
  PLUGIN_IRC_SERVER="127.0.0.1:$port" PLUGIN_IRC_CHANNEL="$channel" PLUGIN_IRC_NICKNAME=rcbot \
  PLUGIN_IRC_MSG="$message" "${timer[@]}" "$here/$build/roomcast" >/dev/null 2>&1
}
# shellcheck disable=SC2016  # expanded by the client's own bash
floor_client='exec 3<>"/dev/tcp/127.0.0.1/$1"
printf "NICK %s\r\nUSER %s 0 * :%s\r\nJOIN %s\r\nPRIVMSG %s :%s\r\nQUIT\r\n" "$2" "$2" "$2" "$3" "$3" "$4" >&3
while IFS= read -r _ <&3; do :; done'
run_floor() {
  "${timer[@]}" bash -c "$floor_client" floor "$port" floorbot "$channel" "$message" >/dev/null 2>&1
}
run_roomcast_tls() {
  PLUGIN_IRC_SERVER="127.0.0.1:$tls_port" PLUGIN_IRC_TLS=true SSL_CERT_FILE="$work/ngircd/cert.pem" \
  PLUGIN_IRC_CHANNEL="$channel" PLUGIN_IRC_NICKNAME=rctls PLUGIN_IRC_MSG="$message" \
  "${timer[@]}" "$here/$build/roomcast" >/dev/null 2>&1
}
# The same five lines after a verified handshake; -quiet keeps reading after
# the input ends, until the server closes.
run_floor_tls() {
  printf 'NICK %s\r\nUSER %s 0 * :%s\r\nJOIN %s\r\nPRIVMSG %s :%s\r\nQUIT\r\n' \
    floortls floortls floortls "$channel" "$channel" "$message" |
    "${timer[@]}" openssl s_client -quiet -connect "127.0.0.1:$tls_port" -verify_return_error \
      -CAfile "$work/ngircd/cert.pem" >/dev/null 2>&1
}


read -r rt rm < <(measure run_roomcast)
read -r ft fm < <(measure run_floor)
read -r st sm < <(measure run_roomcast_tls)
read -r ot om < <(measure run_floor_tls)

# Every run posted exactly once: one warm-up and two rounds of $runs per way.
expected=$(( 2 * runs + 1 ))
for nick in rcbot floorbot rctls floortls; do
  got=0
  for _ in $(seq 100); do
    got=$(grep -c "^:$nick!.* PRIVMSG $channel :$message\$" "$work/observer.log" || true)
    [ "$got" -lt "$expected" ] || break
    sleep 0.05
  done
  [ "$got" -eq "$expected" ] || { echo "$nick posted $got messages, not $expected" >&2; exit 1; }
done

# A message of 20 lines: roomcast against the floor writing the same 20
# PRIVMSG lines in one go. ngircd lets a client's lines through at about one
# a second after a short burst, so both take most of 20 s a run; fewer runs
# (LONG_RUNS) keep the part within minutes.
long_runs=${LONG_RUNS:-3}
long_message=$(for i in $(seq 20); do printf 'line %d of 20 of the build log\n' "$i"; done)
long_lines=$(for i in $(seq 20); do printf 'PRIVMSG %s :line %d of 20 of the build log\r\n' "$channel" "$i"; done)
long_lines+=$'\n'  # the line feed that $(...) took off the last line
run_roomcast_long() {
  PLUGIN_IRC_SERVER="127.0.0.1:$port" PLUGIN_IRC_CHANNEL="$channel" PLUGIN_IRC_NICKNAME=rclong \
  PLUGIN_IRC_MSG="$long_message" "${timer[@]}" "$here/$build/roomcast" >/dev/null 2>&1
}
# shellcheck disable=SC2016  # expanded by the client's own bash
floor_long_client='exec 3<>"/dev/tcp/127.0.0.1/$1"
printf "NICK %s\r\nUSER %s 0 * :%s\r\nJOIN %s\r\n%sQUIT\r\n" "$2" "$2" "$2" "$3" "$4" >&3
while IFS= read -r _ <&3; do :; done'
run_floor_long() {
  "${timer[@]}" bash -c "$floor_long_client" floor "$port" floorlong "$channel" "$long_lines" >/dev/null 2>&1
}
short_runs=$runs
runs=$long_runs
read -r lrt lrm < <(measure run_roomcast_long)
read -r lft lfm < <(measure run_floor_long)
runs=$short_runs

# Every run posted all 20 lines once.
expected=$(( 20 * (2 * long_runs + 1) ))
for nick in rclong floorlong; do
  got=0
  for _ in $(seq 100); do
    got=$(grep -c "^:$nick!.* PRIVMSG $channel :line [0-9]* of 20 of the build log\$" "$work/observer.log" || true)
    [ "$got" -lt "$expected" ] || break
    sleep 0.05
  done
  [ "$got" -eq "$expected" ] || { echo "$nick posted $got lines, not $expected" >&2; exit 1; }
done

printf '%-28s %12s %14s\n' "way ($runs runs, median)" "wall ms" "peak RSS KiB"
printf '%-28s %12.2f %14d\n' "roomcast" "$(awk -v x="$rt" 'BEGIN{print x/1000}')" "$rm"
printf '%-28s %12.2f %14d\n' "bash /dev/tcp (floor)" "$(awk -v x="$ft" 'BEGIN{print x/1000}')" "$fm"
printf '%-28s %12.2f %14d\n' "roomcast, TLS" "$(awk -v x="$st" 'BEGIN{print x/1000}')" "$sm"
printf '%-28s %12.2f %14d\n' "openssl s_client (TLS floor)" "$(awk -v x="$ot" 'BEGIN{print x/1000}')" "$om"
echo "roomcast / floor: time $(ratio "$rt" "$ft"), memory $(ratio "$rm" "$fm")"
echo
printf '%-28s %12s %14s\n' "20 lines ($long_runs runs, median)" "wall ms" "peak RSS KiB"
printf '%-28s %12.2f %14d\n' "roomcast" "$(awk -v x="$lrt" 'BEGIN{print x/1000}')" "$lrm"
printf '%-28s %12.2f %14d\n' "bash /dev/tcp (floor)" "$(awk -v x="$lft" 'BEGIN{print x/1000}')" "$lfm"
echo "roomcast / floor, 20 lines: time $(ratio "$lrt" "$lft"), memory $(ratio "$lrm" "$lfm")"
# The least time roomcast's own pace allows: five lines at once, then one a
# second, so 15 s for 20 lines; the floor above does not pace at all.
echo "roomcast / pacing floor (15 s), 20 lines: time $(ratio "$lrt" 15000000)"
echo "roomcast TLS / TLS floor: time $(ratio "$st" "$ot"), memory $(ratio "$sm" "$om")"
echo "roomcast TLS - plain: peak memory $(( sm - rm )) KiB"
