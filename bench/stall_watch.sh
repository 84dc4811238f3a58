#!/usr/bin/env bash
# Runs one sprindaval command again and again in fresh processes, pinned to
# a set of CPUs beside plain busy loops on the same CPUs, and watches every
# run: one that passes the bound gets every thread's stack dumped (gdb when
# installed, else the kernel's view of each thread: state, wchan, user and
# system ticks) and is then let go on, so that the log says how long it took.
# Prints one line a run, then the count, median and longest run; exits 1
# when a run passed the bound.
#
# bench/stall_watch.sh BIN CPUS BUSY RUNS BOUND_S OUTDIR [ARGS...]
#   BIN     the sprindaval program (a Release build)
#   CPUS    taskset list for the runs and the busy loops, e.g. 0 or 3-7
#   BUSY    busy loops to start on CPUS (0: none)
#   RUNS    runs to make (0: until the file OUTDIR/stop exists)
#   BOUND_S seconds after which a run's stacks are dumped
#   ARGS    the command, default: render --preset 1 --threads 5 --repeat 30
#           (the image goes to OUTDIR/image.png)
# Everything it starts (busy loops, the run) is stopped when it ends, also
# on Ctrl-C.
set -euo pipefail
[ $# -ge 6 ] || { sed -n '2,18p' "$0" >&2; exit 2; }
bin=$1 cpus=$2 busy=$3 runs=$4 bound=$5 out=$6
shift 6
mkdir -p "$out"
args=("$@")
[ ${#args[@]} -gt 0 ] || args=(render --preset 1 --threads 5 --repeat 30 --output "$out/image.png")

busyPids=()
run=
cleanup() {
  if [ -n "$run" ]; then kill "$run" 2>/dev/null || true; fi
  for p in "${busyPids[@]}"; do kill "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM
for ((b = 0; b < busy; b++)); do
  taskset -c "$cpus" bash -c 'while :; do :; done' &
  busyPids+=($!)
done

dump() {  # dump PID FILE
  {
    echo "load: $(cat /proc/loadavg)"
    for t in /proc/"$1"/task/*; do
      echo "$(basename "$t") $(cut -d' ' -f2,3 "$t/stat") wchan=$(cat "$t/wchan" 2>/dev/null) ticks=$(cut -d' ' -f14,15 "$t/stat")"
    done
    if command -v gdb >/dev/null; then gdb -batch -p "$1" -ex 'thread apply all bt' 2>&1; fi
  } >"$2"
}

log="$out/runs.log"
: >"$log"
stalled=0
n=0
while { [ "$runs" -eq 0 ] && [ ! -e "$out/stop" ]; } || [ "$n" -lt "$runs" ]; do
  n=$((n + 1))
  start=$(date +%s%N)
  taskset -c "$cpus" "$bin" "${args[@]}" >"$out/last.txt" 2>&1 &
  run=$!
  dumped=0
  while kill -0 "$run" 2>/dev/null; do
    sleep 0.05
    ms=$((($(date +%s%N) - start) / 1000000))
    if [ "$dumped" -eq 0 ] && [ "$ms" -gt $((bound * 1000)) ]; then
      dumped=1
      stalled=1
      dump "$run" "$out/stacks-$n.txt"
    fi
  done
  rc=0
  wait "$run" || rc=$?
  run=
  ms=$((($(date +%s%N) - start) / 1000000))
  note=
  if [ "$dumped" -eq 1 ]; then
    note=" stacks-$n.txt"
    cp "$out/last.txt" "$out/output-$n.txt"
  fi
  echo "$n rc=$rc ms=$ms$note" | tee -a "$log"
done
awk '{split($3, a, "="); print a[2]}' "$log" | sort -n | awk -v cpus="$cpus" -v busy="$busy" '
  { v[NR] = $1 } END { if (NR) printf "%d runs on CPUs %s beside %d busy loops: median %d ms, longest %d ms\n", NR, cpus, busy, v[int((NR + 1) / 2)], v[NR] }'
exit "$stalled"
