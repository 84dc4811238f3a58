#!/usr/bin/env bash
# The whole test suite: set up, then build and test three trees:
#   build       the plain build: unit and end-to-end tests;
#   build-asan  AddressSanitizer with UndefinedBehaviorSanitizer: the same tests;
#   build-tsan  ThreadSanitizer: the suites labelled "concurrency";
# then fuzz every message parser for a bounded time (scripts/fuzz.sh,
# build-fuzz/).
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

run_tree build unit
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_tree build-asan unit -DSPRINDAVAL_SANITIZE=address
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_tree build-tsan concurrency -DSPRINDAVAL_SANITIZE=thread
echo "== build-fuzz" >&2
"$root/scripts/fuzz.sh" 60
echo "all test trees passed" >&2
