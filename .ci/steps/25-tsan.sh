#!/usr/bin/env bash
# Builds the table tests with clang under ThreadSanitizer and runs them,
# stopping at the first report. They include changing copies of one table
# in several threads at once. The allocation-failure tests are left out:
# they need the tests' own operator new, and the runtime brings its own.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

need_packages cmake ninja-build clang libclang-rt-14-dev libgtest-dev

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j 2 --target table_test
build/tsan/tests/table_test --gtest_brief=1 \
  --gtest_filter='-TableAllocationTest.*'
