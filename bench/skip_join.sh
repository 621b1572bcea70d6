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
# shellcheck source=bench/ngircd.sh
. "$here/bench/ngircd.sh"
port=$(free_port)
# A predefined channel stays when empty; its modes are only those given
# here, so it takes messages from outside (no n).
start_ngircd "$port" <<CONF
[Channel]
Name = #bench
Modes = +t
CONF

observe "#bench" &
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
