#!/usr/bin/env bash
# Installs the release build into a staging prefix, checks what is installed
# and the manual page, builds and runs examples/consumer against the installed
# CMake package; builds the library alone as a packager does, with
# -DBUILD_TESTING=OFF and GoogleTest hidden, installs its component and
# builds the consumer against that; then builds the Debian
# package, installs it with dpkg, runs the installed natjoin on
# examples/key_join.txt, builds the consumer against /usr, and removes the
# package again.
#
# NATJOIN_BUILD_DIR names the build to install (default build/release, as
# configured by .ci/run).
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

need_packages dpkg-dev file groff-base man-db

build=${NATJOIN_BUILD_DIR:-build/release}
stage=$(mktemp -d /tmp/natjoin-install.XXXXXX)
package_installed=0
cleanup() {
  if [ "$package_installed" = 1 ]; then dpkg -r natjoin >/dev/null || true; fi
  rm -rf "$stage"
}
trap cleanup EXIT

fail() {
  echo "40-install: $*" >&2
  exit 1
}

# Runs a command, showing its output only when it fails.
quietly() {
  "$@" >"$stage/log" 2>&1 || { cat "$stage/log"; fail "failed: $*"; }
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"

consumer_expected='result(dept int, name text, title text)
1,ann,Sales
2,bob,Research'

# Builds examples/consumer in $1 with CMAKE_PREFIX_PATH $2 and checks what it
# prints.
check_consumer() {
  quietly cmake -S examples/consumer -B "$1" -G Ninja \
    -DCMAKE_PREFIX_PATH="$2"
  quietly cmake --build "$1"
  [ "$("$1/consumer")" = "$consumer_expected" ] ||
    fail "the consumer built in $1 printed something else"
}

# Checks that the manual page $1 renders without a single warning.
check_man_page() {
  local warnings
  warnings=$(groff -man -Tutf8 -ww -z "$1" 2>&1)
  [ -z "$warnings" ] || fail "groff warns about $1: $warnings"
  warnings=$(MANWIDTH=80 man --warnings -l "$1" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man warns about $1: $warnings"
}

echo "-- cmake --install into a staging prefix"
prefix=$stage/prefix
quietly cmake --install "$build" --prefix "$prefix"
for f in bin/natjoin share/man/man1/natjoin.1 lib/libnatjoin_table.a \
  include/natjoin/table.h include/natjoin/version.h \
  lib/cmake/natjoin/natjoinConfig.cmake \
  lib/cmake/natjoin/natjoinConfigVersion.cmake; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
cmp -s include/natjoin/table.h "$prefix/include/natjoin/table.h" ||
  fail "not installed as it is: include/natjoin/table.h"
headers=$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')
[ "$headers" = "./natjoin/table.h ./natjoin/version.h " ] ||
  fail "installed headers other than table.h and version.h: $headers"
# The library defines nothing in namespace natjoin but the API; everything
# else lives in natjoin::internal, where no user's own names can clash.
exported=$(nm -C --defined-only "$prefix/lib/libnatjoin_table.a" |
  awk '$2 ~ /^[TWVBDRU]$/ { $1 = $2 = ""; print substr($0, 3) }' |
  grep '^natjoin::' | grep -v '^natjoin::internal::' |
  grep -Ev '^natjoin::(Table::|LowerCase\(|operator\+\(|operator<<\()' |
  sort -u || true)
[ -z "$exported" ] || fail "symbols in natjoin:: beyond the API: $exported"
[ "$("$prefix/bin/natjoin" --version)" = "natjoin $version" ] ||
  fail "the installed natjoin prints the wrong version"
check_man_page "$prefix/share/man/man1/natjoin.1"

echo "-- examples/consumer against the staging prefix"
check_consumer "$stage/consumer-staged" "$prefix"

echo "-- the library component alone, built with -DBUILD_TESTING=OFF"
library_build=$stage/library-build
library_prefix=$stage/library-prefix
# GoogleTest is hidden: the configuration must not look for it.
quietly cmake -S . -B "$library_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
quietly cmake --build "$library_build" --target natjoin_table -j 2
quietly cmake --install "$library_build" --component library \
  --prefix "$library_prefix"
for f in lib/libnatjoin_table.a include/natjoin/table.h \
  include/natjoin/version.h lib/cmake/natjoin/natjoinConfig.cmake; do
  [ -f "$library_prefix/$f" ] || fail "not installed by component library: $f"
done
for f in bin/natjoin share/man/man1/natjoin.1; do
  [ ! -e "$library_prefix/$f" ] || fail "installed by component library: $f"
done
check_consumer "$stage/consumer-library" "$library_prefix"

echo "-- cpack -G DEB, dpkg -i"
quietly cpack --config "$build/CPackConfig.cmake" -G DEB -B "$stage/deb"
deb="$stage/deb/natjoin_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no package $deb"
# Concurrent runs of this step take turns with the system-wide package.
exec 9>/tmp/natjoin-deb.lock
flock 9
package_installed=1
quietly dpkg -i "$deb"
[ "$(/usr/bin/natjoin --version)" = "natjoin $version" ] ||
  fail "/usr/bin/natjoin prints the wrong version"
/usr/bin/natjoin examples/key_join.txt "$stage/key_join.out"
cmp "$stage/key_join.out" examples/key_join.expected.txt ||
  fail "/usr/bin/natjoin: wrong output for examples/key_join.txt"
[ "$(man -w natjoin)" = /usr/share/man/man1/natjoin.1 ] ||
  fail "man does not find natjoin(1)"
check_consumer "$stage/consumer-system" ""
echo "-- installed and packaged natjoin $version: ok"
