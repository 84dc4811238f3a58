#!/usr/bin/env bash
# The whole test suite: set up, then build and test three trees:
#   build       the plain build: unit and end-to-end tests, the simulated
#               cluster (label "cluster": network namespaces, needs root),
#               then the stress suites with 300 renders and 20 stopped
#               programs;
#   build-asan  AddressSanitizer (with LeakSanitizer) and
#               UndefinedBehaviorSanitizer: the same tests, stress with 100
#               renders and 8 stopped programs;
#   build-tsan  ThreadSanitizer: the suites labelled "concurrency", stress
#               with 30 renders and 4 stopped programs;
# then fuzz every message parser and the PNG's deflate encoder for a
# bounded time (scripts/fuzz.sh, build-fuzz/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
jobs=$(nproc)

run_tree() {
  local dir=$1 label=$2
  shift 2
  echo "== $dir" >&2
  "$root/scripts/build.sh" "$root/$dir" "$@"
  (cd "$root/$dir" && ctest --output-on-failure -j "$jobs" -L "$label")
}

# stress DIR RENDERS STOPS: the "stress" suites of a built tree; prints
# their summary lines, or the end of their log (DIR/stress.log) on failure.
stress() {
  local dir=$1 log="$root/$1/stress.log"
  echo "== $dir stress" >&2
  if (cd "$root/$dir" && SPRINDAVAL_STRESS_RENDERS=$2 SPRINDAVAL_STRESS_STOPS=$3 \
      ctest --output-on-failure -V -L stress >"$log" 2>&1); then
    grep -E '^[0-9]+: stress:' "$log" | sed -E 's/^[0-9]+: //' >&2
  else
    tail -n 80 "$log" >&2
    return 1
  fi
}

# cluster: the simulated cluster of scripts/cluster_test.sh and the Slurm
# cluster of scripts/slurm_test.sh, plain tree only;
# prints their "cluster:" summary lines, or the log's end on failure. Where
# network namespaces or Slurm are missing each says so in one line and passes.
cluster() {
  local log="$root/build/cluster.log"
  echo "== build cluster" >&2
  if (cd "$root/build" && ctest --output-on-failure -V -L cluster >"$log" 2>&1); then
    grep -E '^[0-9]+: cluster:' "$log" | sed -E 's/^[0-9]+: //' >&2
  else
    tail -n 80 "$log" >&2
    return 1
  fi
}

run_tree build unit
cluster
stress build 300 20
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_tree build-asan unit -DSPRINDAVAL_SANITIZE=address
stress build-asan 100 8
unset ASAN_OPTIONS UBSAN_OPTIONS
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
run_tree build-tsan concurrency -DSPRINDAVAL_SANITIZE=thread
stress build-tsan 30 4
unset TSAN_OPTIONS
echo "== build-fuzz" >&2
"$root/scripts/fuzz.sh" 60
echo "all test trees passed" >&2
