#!/usr/bin/env bash
# One step posting to three rooms against three steps posting to one room
# each, to a local TLS homeserver (bench/tls_homeserver.sh), timed as whole
# runs and paired (A B A B ...) so that the ratio holds while the machine's
# speed drifts. nginx logs the client connection of every request, which
# gives the connections (and TLS handshakes) each way makes.
# Prints the median wall time of each way, the median of the pair ratios,
# and the connections and requests per run.
set -euo pipefail
build=${1:-build-bench}
runs=${RUNS:-31}
here=$(cd "$(dirname "$0")/.." && pwd)
access_log=$(mktemp)
# shellcheck source=bench/tls_homeserver.sh
. "$here/bench/tls_homeserver.sh"
trap 'cleanup; rm -f "$access_log"' EXIT

post() {  # $1: the rooms
  PLUGIN_MATRIX_URL="$base" PLUGIN_MATRIX_ROOM_ID="$1" PLUGIN_MATRIX_USER='@bench:localhost' \
    PLUGIN_MATRIX_ACCESS_TOKEN=bench-token PLUGIN_MATRIX_MSG='build 42 passed' "$here/$build/roomcast" 2>/dev/null
}
one_step() { post '!a:localhost, #b:localhost, !c:localhost'; }
three_steps() { post '!a:localhost' && post '#b:localhost' && post '!c:localhost'; }
now() { date +%s%N; }
# Connections and requests of one run of a way, from the log it leaves.
count() {
  : > "$access_log"
  "$1" || { echo "$1 failed" >&2; exit 1; }
  sleep 0.2  # nginx writes a request's line once the request is over
  echo "$(sort -u "$access_log" | wc -l) $(wc -l < "$access_log")"
}

read -r one_conns one_reqs < <(count one_step)
read -r three_conns three_reqs < <(count three_steps)
: > "$work/times"
for _ in $(seq "$runs"); do
  t0=$(now); one_step; t1=$(now); three_steps; t2=$(now)
  echo "$(( t1 - t0 )) $(( t2 - t1 ))" >> "$work/times"
done

python3 - "$work/times" "$runs" "$one_conns" "$one_reqs" "$three_conns" "$three_reqs" <<'PY'
import statistics, sys
pairs = [tuple(int(x) / 1e6 for x in line.split()) for line in open(sys.argv[1])]
runs = int(sys.argv[2])
oc, orq, tc, trq = sys.argv[3:7]
a = statistics.median(p[0] for p in pairs)
b = statistics.median(p[1] for p in pairs)
r = statistics.median(p[0] / p[1] for p in pairs)
print(f"three rooms, median of {runs} paired runs:")
print(f"  one step, three rooms:   {a:8.2f} ms wall, {oc} connection(s), {orq} requests")
print(f"  three steps, one room:   {b:8.2f} ms wall, {tc} connection(s), {trq} requests")
print(f"  one step / three steps:  {r:.3f} of the time")
PY
