#!/usr/bin/env bash
# Builds Release in build-bench/, checks the kernels in that build (the
# optimiser decides how they are scheduled, so they are tested as measured),
# then runs the kernel benchmark; arguments go to the benchmark binary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DSPRINDAVAL_BUILD_BENCH=ON
"$root/build-bench/bin/fractal_test" --gtest_brief=1
exec "$root/build-bench/bin/kernel_bench" "$@"
