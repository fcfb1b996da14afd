#!/usr/bin/env bash
# Installs what the tests need (only when missing), builds the project twice
# (plain, and with AddressSanitizer + UndefinedBehaviorSanitizer), and runs
# every test in both builds. Exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)

"$root/tools/install-deps.sh"

echo "== driver include check"
tools/check-driver.sh

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== build (plain)"
build build
echo "== driver state check"
tools/check-driver.sh build/libsmmvar_driver.a
echo "== tests (plain)"
build/smmvar_tests --gtest_brief=1

echo "== build (address + undefined-behaviour sanitizers)"
build build-asan -DSMMVAR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
echo "== tests (sanitizers)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  build-asan/smmvar_tests --gtest_brief=1

for extra in tests/*.sh; do
  [ -e "$extra" ] || continue
  echo "== $extra"
  bash "$extra"
done
echo "== all tests passed"
