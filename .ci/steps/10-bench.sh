#!/usr/bin/env bash
# Builds the micro-benchmarks and runs each one once on its smallest size, so
# they keep compiling and working. The peers' benchmark (bench/peers/run.sh)
# is not run here.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

need_packages cmake ninja-build g++ libbenchmark-dev

cmake --preset bench
cmake --build --preset bench -j 2
out=$(build/bench/bench/micro/micro_bench --benchmark_filter='/1000$' \
  --benchmark_min_time=0 2>&1)
echo "$out"
# A benchmark that stops with an error still lets the program exit 0.
! grep -q "ERROR OCCURRED" <<<"$out"
