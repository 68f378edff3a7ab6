#!/usr/bin/env bash
# Runs natjoin on every workload and memory figure of bench/peers/gen.py,
# made small, and checks its output byte for byte (by MD5 digest) against what
# gen.py expects: the benchmark's shapes (wide tables, a skewed key, a star,
# a long fold of one name, a cross product) stay covered, and gen.py stays
# right. Nothing is timed.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

need_packages cmake ninja-build g++ python3

cmake --preset bench >/dev/null
cmake --build --preset bench --target natjoin -j 2

# expected_md5 DIR: the digest of the output natjoin must write.
expected_md5() {
  if [ -e "$1/expected.md5" ]; then
    cat "$1/expected.md5"
  else
    cat "$1/input.txt" "$1/expected.txt" | md5sum | cut -d' ' -f1
  fi
}

data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
gen=bench/peers/gen.py
/usr/bin/python3 "$gen" "$data" --scale 0.01
/usr/bin/python3 "$gen" "$data" --scale 0.05 --only cross-20k,fold-16k
passed=0 failed=0
for dir in "$data"/*/; do
  build/bench/natjoin "$dir/input.txt" "$data/out"
  if [ "$(md5sum <"$data/out" | cut -d' ' -f1)" = "$(expected_md5 "$dir")" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "$(basename "$dir"): natjoin's output differs from the expected bytes"
  fi
done
echo "bench workloads: $passed passed, $failed failed"
((failed == 0))
