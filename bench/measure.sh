# Shared by the benchmark scripts: each way runs its processes through
# "${timer[@]}" (nothing for the wall-time runs, GNU time writing each
# process's peak RSS into a file for the memory runs). Needs $runs and $work.
timer=()

median() { sort -n | sed -n "$(( (runs + 1) / 2 ))p"; }

# Median wall time (microseconds) and median peak RSS (KiB, the largest
# process of a run) of one way.
measure() {
  local fn=$1 times=() mems=() t0 t1 memfile="$work/mem"
  timer=()
  "$fn" || { echo "$fn failed" >&2; exit 1; }
  for _ in $(seq "$runs"); do
    t0=$(date +%s%N); "$fn"; t1=$(date +%s%N)
    times+=($(( (t1 - t0) / 1000 )))
  done
  timer=(/usr/bin/time -f '%M' -a -o "$memfile")
  for _ in $(seq "$runs"); do
    : > "$memfile"; "$fn"
    mems+=("$(sort -n "$memfile" | tail -n 1)")
  done
  timer=()
  echo "$(printf '%s\n' "${times[@]}" | median) $(printf '%s\n' "${mems[@]}" | median)"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
