#!/usr/bin/env bash
# Runs every fuzz target once over each input of its corpus (no fuzzing)
# and prints, per input, what the target made of it: "ok", or the exit
# status and the finding it reported. Two trees that behave alike print the
# same bytes:
#   tools/fuzz-replay.sh > before.txt ... tools/fuzz-replay.sh > after.txt
# Builds the targets into build-fuzz/ (clang++, as tests/fuzz.sh does).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SMMVAR_FUZZ_BUILD:-$root/build-fuzz}
cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "${JOBS:-5}" >/dev/null
log=$(mktemp)
trap 'rm -f "$log"' EXIT
replay() {  # replay TARGET DIR
  local input
  for input in $(cd "$2" && ls | LC_ALL=C sort); do
    if "$build/$1" -runs=1 "$2/$input" >"$log" 2>&1; then
      echo "$1 $input: ok"
    else
      echo "$1 $input: exit $?: $(grep -v '^INFO\|^Running\|^Executed\|^MS:\|^#' "$log" | grep -m1 -E "$1:|ERROR|SUMMARY" || true)"
    fi
  done
}
cd "$root"
source tools/fuzz-targets.sh
seeds=$(mktemp -d)
trap 'rm -f "$log"; rm -rf "$seeds"' EXIT
for target in $FUZZ_TARGETS; do
  [ "$target" = certificate_fuzz ] && continue  # its seeds are the machine's CA bundle
  fuzz_seed "$target" "$seeds/$target"
  replay "$target" "$seeds/$target"
done
