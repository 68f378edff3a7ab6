#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a minute on a working corpus in a
# temporary directory, so that nothing is written into the repository. The
# working corpus is fuzz/corpus/TARGET/ (inputs found by fuzzing); the run
# target's is seeded as well with the end-to-end cases' inputs and the
# example inputs, which are kept where they are rather than copied into the
# corpus. A crashing input is kept in build/fuzz/crashes/ and fails the step.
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

# Copies each file given into directory $1 under a name made from its path,
# so that the cases' input.txt files do not overwrite one another.
seed() {
  local dir=$1 file
  shift
  for file in "$@"; do
    cp "$file" "$dir/$(printf '%s' "$file" | tr '/' '-')"
  done
}

for target in run join; do
  mkdir "$work/$target"
  if [ -d "fuzz/corpus/$target" ]; then
    cp fuzz/corpus/$target/* "$work/$target/"
  fi
done
# An input of the run target is a whole input file. The expected outputs are
# left out: each is its input with the result as one more block, named by no
# entry of the query.
end_to_end_inputs
seed "$work/run" "${inputs[@]}"

for target in run join; do
  echo "== ${target}_fuzzer"
  "build/fuzz/fuzz/${target}_fuzzer" \
    -max_total_time=60 -max_len=4096 -timeout=10 -print_final_stats=1 \
    -dict=fuzz/natjoin.dict -artifact_prefix="$crashes/$target-" \
    "$work/$target"
done
