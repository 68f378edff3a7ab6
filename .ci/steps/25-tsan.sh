#!/usr/bin/env bash
# Builds the table library's tests with clang under ThreadSanitizer and runs
# them, stopping at the first report; among them are copies of one table
# changed in several threads at once. The tests labelled own-operator-new are
# left out: they replace the global operator new, which the runtime owns.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

need_packages cmake ninja-build clang libclang-rt-14-dev libgtest-dev

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j 2 --target library_tests
ctest --preset tsan -j 2 -L library -LE own-operator-new
