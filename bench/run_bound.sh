#!/usr/bin/env bash
# The run's one bound, measured: a homeserver that answers every request
# after 24 s (under the 30 s an attempt may stay silent), two rooms, then IRC
# to a listener that never speaks. Both rooms get the message after about
# 96 s; the run must still end by 120 s, with an error that names them.
# Takes two minutes; run by hand: bench/run_bound.sh [build folder].
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$work"' EXIT

python3 - "$work/hs" <<'PY' &
import sys, time
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
class Slow(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    wbufsize = 1 << 16
    def log_message(self, *args): pass
    def answer(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        time.sleep(24)
        room = self.path.split("/join/")[-1] if "/join/" in self.path else ""
        body = ('{"room_id":"%s"}' % room.replace("%21", "!") if room else '{"event_id":"$e"}').encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_POST = do_PUT = answer
server = ThreadingHTTPServer(("127.0.0.1", 0), Slow)
open(sys.argv[1], "w").write(str(server.server_address[1]))
server.serve_forever()
PY
pids+=($!)
python3 - "$work/irc" <<'PY' &
import socket, sys
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(5)
open(sys.argv[1], "w").write(str(listener.getsockname()[1]))
held = []
while True:
    held.append(listener.accept()[0])
PY
pids+=($!)
while [ ! -s "$work/hs" ] || [ ! -s "$work/irc" ]; do sleep 0.1; done

start=$(date +%s.%N)
status=0
env -i PATH=/usr/bin:/bin PLUGIN_MATRIX_URL="http://127.0.0.1:$(cat "$work/hs")" \
  PLUGIN_MATRIX_ROOM_ID='!a:localhost,!b:localhost' PLUGIN_MATRIX_USER='@bench:localhost' \
  PLUGIN_MATRIX_ACCESS_TOKEN=bench-token PLUGIN_MATRIX_MSG='build 42 passed' \
  PLUGIN_IRC_SERVER="127.0.0.1:$(cat "$work/irc")" PLUGIN_IRC_CHANNEL='#ci' PLUGIN_IRC_NICKNAME=bench \
  PLUGIN_IRC_MSG='build 42 passed' PLUGIN_IRC_TLS=false \
  "$here/$build/roomcast" >/dev/null 2>"$work/stderr" || status=$?
end=$(date +%s.%N)
echo "status $status after $(python3 -c "print(f'{$end - $start:.1f}')") s"
cat "$work/stderr"
