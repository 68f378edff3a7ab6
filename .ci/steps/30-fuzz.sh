#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a minute on a copy of its seed
# corpus, so that nothing is written into the repository. A crashing input
# is kept in build/fuzz/crashes/ and fails the step.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

need_packages cmake ninja-build clang libclang-rt-14-dev

cmake --preset fuzz
cmake --build --preset fuzz -j 2

crashes="$(pwd)/build/fuzz/crashes"
mkdir -p "$crashes"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for target in run join; do
  mkdir "$work/$target"
  if [ -d "fuzz/corpus/$target" ]; then
    cp fuzz/corpus/$target/* "$work/$target/"
  fi
  echo "== ${target}_fuzzer"
  "build/fuzz/fuzz/${target}_fuzzer" \
    -max_total_time=60 -max_len=4096 -timeout=10 -print_final_stats=1 \
    -dict=fuzz/natjoin.dict -artifact_prefix="$crashes/$target-" \
    "$work/$target"
done
