#!/usr/bin/env bash
# Installs what the tests need (only when missing, saying what in one line), builds the project twice
# (plain, and with AddressSanitizer + UndefinedBehaviorSanitizer), and runs
# every test in both builds. Exits non-zero on any failure. Prints one line
# per step; the output of a step that fails follows its line.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# step NAME COMMAND...: runs the command with its output in a log, then says
# how it went; a failure shows the log and ends the run with its status.
step() {
  local name=$1 log status start=$SECONDS
  shift
  log="$logs/$(printf '%s' "$name" | tr -c 'A-Za-z0-9' '_').log"
  status=0
  "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "FAIL  $name (exit $status after $((SECONDS - start)) s); its output:"
    cat "$log"
    exit "$status"
  fi
  local detail
  detail=$(grep -E 'PASSED|passed' "$log" | tail -n 1 || true)
  echo "ok    $name ($((SECONDS - start)) s)${detail:+: $detail}"
}

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# Outside a step: what it installs shows, in one line, before it installs.
"$root/tools/install-deps.sh" || { echo "FAIL  install what is missing"; exit 1; }
step "driver include check" tools/check-driver.sh
step "build (plain)" build build
step "driver state check" tools/check-driver.sh build/libsmmvar_driver.a
step "tests (plain)" build/smmvar_tests --gtest_brief=1
# Instruction counts of single requests at 1,000, 10,000 and 80,000
# variables and of the tool's commands at 1,000 and 10,000, under callgrind
# (its own build, build-cost); tools/cost.sh without --light adds the
# tool's commands at 80,000.
step "instruction counts (tools/cost.sh --light)" env SMMVAR_COST_JOBS="$jobs" tools/cost.sh --light

step "build (address + undefined-behaviour sanitizers)" \
  build build-asan -DSMMVAR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
step "tests (sanitizers)" env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1 build-asan/smmvar_tests --gtest_brief=1

for extra in tests/*.sh; do
  [ -e "$extra" ] || continue
  step "$extra" bash "$extra"
done
echo "all tests passed"
