#!/usr/bin/env bash
# Instruction counts of the driver's requests at two store sizes, under
# callgrind (deterministic, unlike times), and the ratios between them.
#
#   tools/cost.sh [SMALL LARGE]      (default 1000 10000 variables)
#
# Builds the probe (bench/cost_probe.cpp) in build-cost, without the
# invariant checks of the test build, and counts for each request the
# instructions the driver runs (the communication handler, or the entry
# point for start-up), per request. Fails when a per-request count grows by
# more than 1.5x from SMALL to LARGE, a whole-store one by more than 12x,
# or a cached GetVariable of a 100-byte variable costs more than 2,700
# instructions (three times what a hash lookup and the copies in and out
# need) at either size. SMMVAR_COST_BUILD=DIR uses a build made already.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
small=${1:-1000}
large=${2:-10000}
build=${SMMVAR_COST_BUILD:-build-cost}
if [ -z "${SMMVAR_COST_BUILD:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DSMMVAR_TESTS=OFF -DSMMVAR_COST=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "${SMMVAR_COST_JOBS:-5}" --target smmvar_cost_probe >/dev/null
fi
probe="$build/smmvar_cost_probe"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# count REQUEST VARIABLES: instructions per measured request.
count() {
  local request=$1 variables=$2 toggle='VariableSmiHandler*' out requests total
  [ "$request" = startup ] && toggle='VariableServiceEntryPoint*'
  rm -f "$work"/callgrind.out.*
  out=$(valgrind --tool=callgrind --collect-atstart=no --toggle-collect="$toggle" \
    --callgrind-out-file="$work/callgrind.out.%p" "$probe" "$request" "$variables" \
    2>"$work/valgrind.log") || { cat "$work/valgrind.log" >&2; return 1; }
  requests=${out#requests=}
  # Every dump of a measured request, summed; the last dump (at exit) is
  # not one of them.
  total=$(grep -l '^desc: Trigger: Client Request: measured' "$work"/callgrind.out.* |
    xargs grep -h '^totals:' | awk '{ sum += $2 } END { print sum + 0 }')
  echo $((total / requests))
}

# request, what it is, the limit on the ratio LARGE/SMALL
checks=(
  "update|update of an existing variable|1.5"
  "get-cached|GetVariable, cached (100-byte value)|1.5"
  "get-absent|GetVariable of an absent name|1.5"
  "query|QueryVariableInfo|1.5"
  "get-uncached|GetVariable, cache off (walks the store)|12"
  "compaction|compaction|12"
  "startup|start-up|12"
)
floor=2700
status=0
printf '%-42s %12s %12s %8s %6s\n' "request (instructions)" "$small" "$large" ratio limit
for check in "${checks[@]}"; do
  IFS='|' read -r request label limit <<<"$check"
  a=$(count "$request" "$small")
  b=$(count "$request" "$large")
  ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }')
  verdict=""
  if awk -v r="$ratio" -v l="$limit" 'BEGIN { exit !(r > l) }'; then
    verdict="  FAIL: grows more than ${limit}x"
    status=1
  fi
  if [ "$request" = get-cached ] && { [ "$a" -gt $floor ] || [ "$b" -gt $floor ]; }; then
    verdict="$verdict  FAIL: above $floor"
    status=1
  fi
  printf '%-42s %12s %12s %7sx %5sx%s\n' "$label" "$a" "$b" "$ratio" "$limit" "$verdict"
done
exit $status
