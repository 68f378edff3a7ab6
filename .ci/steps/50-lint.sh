#!/usr/bin/env bash
# Fails on any git-tracked C++ file that clang-format would change, and on
# any clang-tidy finding in src/ and include/ under the checks of .clang-tidy,
# with the compile commands of the release build.
#
# NATJOIN_BUILD_DIR names the build whose compile_commands.json is used
# (default build/release, as configured by .ci/run).
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

need_packages clang-format clang-tidy

build=${NATJOIN_BUILD_DIR:-build/release}

echo "-- clang-format"
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror

echo "-- clang-tidy"
if [ ! -f "$build/compile_commands.json" ]; then
  echo "50-lint: no $build/compile_commands.json; configure the build first" >&2
  exit 1
fi
# Headers are checked through the sources that include them.
git ls-files -z 'src/*.cc' |
  xargs -0 -n 3 -P 2 clang-tidy -p "$build" --quiet \
    2> >(grep -v 'warnings generated' >&2)
