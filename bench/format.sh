#!/usr/bin/env bash
# A 60 KiB CI log as a Markdown message: roomcast's rendering to HTML, and
# its plain body of that HTML, against cmark-gfm rendering the same Markdown
# to HTML and to plain text. Prints the median wall time of each of RUNS
# whole processes and the ratios.
#   bench/format.sh [BUILD]
# With "sizes", the rendering's own time (the best of RUNS, 3 by default)
# for each case of bench/format_cases.py at 16, 32, 64 and 128 KiB: the
# time of a linear renderer doubles with the size, no more.
#   bench/format.sh BUILD sizes [CASE...]
set -euo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ "${2:-}" = sizes ]; then
  runs=${RUNS:-3}
  shift 2
  printf '%-26s %10s %10s %10s %10s  (ms)\n' case 16KiB 32KiB 64KiB 128KiB
  python3 "$here/bench/format_cases.py" | while read -r name form; do
    if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$name"; then continue; fi
    mode=(); [ "$form" = html ] && mode=(html)
    row=$(printf '%-26s' "$name")
    for kib in 16 32 64 128; do
      python3 "$here/bench/format_cases.py" "$name" $((kib * 1024)) >"$work/case"
      best=$(for _ in $(seq "$runs"); do "$here/$build/format_render" --time "${mode[@]}" "$work/case"; done | sort -g | head -1)
      row+=$(printf ' %10s' "$best")
    done
    echo "$row"
  done
  exit 0
fi

runs=${RUNS:-31}
command -v cmark-gfm >/dev/null || { echo "cmark-gfm is not installed (apt-get install cmark-gfm)"; exit 1; }

python3 "$here/bench/ci_log.py" >"$work/log.md"
cmark-gfm -e table -e strikethrough -e autolink "$work/log.md" >"$work/log.html"
printf 'log: %s bytes of Markdown, %s of HTML\n' "$(wc -c <"$work/log.md")" "$(wc -c <"$work/log.html")"

median() {  # the median wall time in ms of running "$@" $runs times
  python3 - "$runs" "$@" <<'PY'
import statistics, subprocess, sys, time
runs, command, stdin = int(sys.argv[1]), sys.argv[3:], sys.argv[2]
times = []
for _ in range(runs):
    with open(stdin, "rb") as f:
        start = time.perf_counter()
        subprocess.run(command, stdin=f, stdout=subprocess.DEVNULL, check=True)
        times.append((time.perf_counter() - start) * 1000)
print(f"{statistics.median(times):.2f}")
PY
}
ext=(-e table -e strikethrough -e autolink)
ours_md=$(median "$work/log.md" "$here/$build/format_render")
theirs_md=$(median "$work/log.md" cmark-gfm "${ext[@]}")
ours_html=$(median "$work/log.html" "$here/$build/format_render" html)
theirs_plain=$(median "$work/log.md" cmark-gfm "${ext[@]}" -t plaintext)
printf 'Markdown to HTML:   roomcast %s ms, cmark-gfm %s ms, ratio %s\n' "$ours_md" "$theirs_md" \
  "$(awk "BEGIN { printf \"%.2f\", $ours_md / $theirs_md }")"
printf 'to plain text:      roomcast %s ms (from the HTML), cmark-gfm %s ms (from the Markdown), ratio %s\n' \
  "$ours_html" "$theirs_plain" "$(awk "BEGIN { printf \"%.2f\", $ours_html / $theirs_plain }")"
