#!/usr/bin/env bash
# Instruction counts of the driver's requests at two store sizes, under
# callgrind (deterministic, unlike times), and the ratios between them.
#
#   tools/cost.sh [SMALL LARGE]      (default 1000 10000 variables)
#
# Builds the probe (bench/cost_probe.cpp) and the tool in build-cost,
# without the invariant checks of the test build, and counts for each
# request the instructions the driver runs (the communication handler, or
# the entry point for start-up), per request, and for the tool's commands
# over images of SMALL and LARGE variables the instructions of the whole
# process. Fails when a per-request count grows by more than 1.5x from
# SMALL to LARGE, a whole-store one (a walk, a compaction, start-up, a
# command of the tool) by more than 12x, or a cached GetVariable of a
# 100-byte variable costs more than 2,700 instructions (three times what a
# hash lookup and the copies in and out need) at either size.
# SMMVAR_COST_BUILD=DIR uses a build made already.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
small=${1:-1000}
large=${2:-10000}
build=${SMMVAR_COST_BUILD:-build-cost}
if [ -z "${SMMVAR_COST_BUILD:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DSMMVAR_TESTS=OFF -DSMMVAR_COST=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "${SMMVAR_COST_JOBS:-5}" --target smmvar_cost_probe smmvar >/dev/null
fi
probe="$build/smmvar_cost_probe"
tool="$root/$build/cli/smmvar"
case $build in /*) tool="$build/cli/smmvar" ;; esac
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

# firmware_json N FILE: N variables as the probe's (twenty name prefixes and
# vendor GUIDs, 16-byte values), as a firmware JSON file.
firmware_json() {
  awk -v n="$1" 'BEGIN {
    split("Boot Setup DriverHealth PciBus UsbPort MemoryTraining _FastBoot TcgState SaConfig " \
          "PchConfig CpuFeature MeState Key NetBoot HddPassword Lan AmtConfig WdtState Xhci Orom", p, " ")
    printf "{\"version\": 2, \"variables\": ["
    for (i = 0; i < n; i++) {
      k = i % 20
      data = ""
      for (b = 0; b < 16; b++) data = data sprintf("%02x", (i + b) % 256)
      printf "%s{\"name\": \"%s%05X\", \"guid\": \"%08x-%04x-4d2e-9a%02x-710bc355a017\", \"attr\": 7, \"data\": \"%s\"}", \
        (i ? ", " : ""), p[k + 1], i, 1511718912 + k * 4369, 15360 + k, k, data
    }
    print "]}"
  }' >"$2"
}

# tool_count N COMMAND: instructions of one run of the tool's COMMAND over
# an image of N variables (made first by init, which the count of init
# itself is).
tool_count() {
  local n=$1 command=$2 dir="$work/tool$1" out
  mkdir -p "$dir"
  [ -e "$dir/vars.json" ] || firmware_json "$n" "$dir/vars.json"
  case $command in
    init) set -- --image "$dir/nvram.img" init --force --size 0x100000 --from-json "$dir/vars.json" ;;
    list) set -- --image "$dir/nvram.img" list ;;
    info) set -- --image "$dir/nvram.img" info ;;
    export) rm -rf "$dir/efi"; set -- --image "$dir/nvram.img" export "$dir/efi" ;;
    import) cp "$dir/nvram.img" "$dir/copy.img"; set -- --image "$dir/copy.img" import "$dir/efi" ;;
  esac
  rm -f "$work"/callgrind.out.*
  valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out.tool" "$tool" "$@" \
    >/dev/null 2>"$work/valgrind.log" || { cat "$work/valgrind.log" >&2; return 1; }
  grep -h '^totals:' "$work/callgrind.out.tool" | awk '{ print $2 }'
}

# request, what it is, the limit on the ratio LARGE/SMALL
checks=(
  "update|update of an existing variable|1.5"
  "delete|deletion of an existing variable|1.5"
  "get-cached|GetVariable, cached (100-byte value)|1.5"
  "get-absent|GetVariable of an absent name|1.5"
  "query|QueryVariableInfo|1.5"
  "get-uncached|GetVariable, cache off (walks the store)|12"
  "compaction|compaction|12"
  "essential|compaction keeping only the essential|12"
  "startup|start-up|12"
  "tool:init|smmvar init --from-json|12"
  "tool:list|smmvar list|12"
  "tool:info|smmvar info|12"
  "tool:export|smmvar export|12"
  "tool:import|smmvar import (of that export)|12"
)
floor=2700
status=0
printf '%-42s %12s %12s %8s %6s\n' "request (instructions)" "$small" "$large" ratio limit
for check in "${checks[@]}"; do
  IFS='|' read -r request label limit <<<"$check"
  case $request in
    tool:*) a=$(tool_count "$small" "${request#tool:}"); b=$(tool_count "$large" "${request#tool:}") ;;
    *) a=$(count "$request" "$small"); b=$(count "$request" "$large") ;;
  esac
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
