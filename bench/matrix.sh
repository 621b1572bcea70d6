#!/usr/bin/env bash
# One Matrix delivery to a local TLS homeserver (nginx with HTTP/2 in front of
# the fake homeserver), three ways: roomcast; curl twice, as a shell step
# would; one curl with --next (one process, one handshake: the floor).
# Prints the median wall time and peak memory of each, and the ratios.
set -euo pipefail
build=${1:-build-bench}
runs=${RUNS:-31}
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/tls_homeserver.sh
. "$here/bench/tls_homeserver.sh"

room='%21bench:localhost'
auth='Authorization: Bearer bench-token'
json='Content-Type: application/json'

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
