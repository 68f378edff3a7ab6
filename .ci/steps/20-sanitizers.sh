#!/usr/bin/env bash
# Builds the whole test suite with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, stopping at the first report, and runs it.
# Then runs the release binary on every end-to-end case and example under
# valgrind's memcheck, which must find no error and no leak.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

need_packages cmake ninja-build clang libclang-rt-14-dev libgtest-dev g++ \
  valgrind

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cmake --preset dev
cmake --build --preset dev -j 2
ctest --preset dev -j 2

cmake --preset release >/dev/null
cmake --build --preset release -j 2 --target natjoin
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
end_to_end_inputs
for input in "${inputs[@]}"; do
  if ! valgrind -q --error-exitcode=1 --leak-check=full \
    build/release/natjoin "$input" "$out/out.txt"; then
    echo "20-sanitizers: valgrind reports an error on $input" >&2
    exit 1
  fi
done
