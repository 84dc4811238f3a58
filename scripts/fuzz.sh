#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds the fuzz tree (build-fuzz/, clang, libFuzzer with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs every target for
# SECONDS (default 60), all at once, each on a fresh copy of its seed
# corpus plus the kept regression inputs. Fails on any crash, leak, timeout
# or oversized allocation; the input that caused it is left in
# build-fuzz/artifacts/<target>/ to be kept under fuzz/regressions/<target>/
# once fixed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
tree="$root/build-fuzz"
targets=(band_result work_order preset_text png_deflate)

"$root/scripts/build.sh" "$tree" -DCMAKE_CXX_COMPILER=clang++ -DSPRINDAVAL_FUZZ=ON -DBUILD_TESTING=OFF -DSPRINDAVAL_BUILD_BENCH=OFF

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t" "$tree/artifacts/$t"
  cp "$root/fuzz/corpus/$t/"* "$work/$t/"
  seeds=("$work/$t")
  [ -d "$root/fuzz/regressions/$t" ] && seeds+=("$root/fuzz/regressions/$t")
  # One input may take a minute at most (they take milliseconds: the limit
  # finds runaway inputs, with room for a loaded machine running them all
  # at once); any single allocation above 512 MiB is a finding (a node's
  # largest is a 64 MiB stripe); the process may not grow beyond 2 GiB.
  "$tree/bin/fuzz_$t" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -malloc_limit_mb=512 \
    -print_final_stats=1 -artifact_prefix="$tree/artifacts/$t/" "${seeds[@]}" >"$work/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log")
    echo "fuzz $t: ${runs:-?} inputs in ${seconds} s, no fault" >&2
  else
    failed=1
    echo "fuzz $t: FAILED; input kept in build-fuzz/artifacts/$t/" >&2
    tail -n 60 "$work/$t.log" >&2
  fi
done
exit "$failed"
