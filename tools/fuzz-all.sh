#!/usr/bin/env bash
# Runs every libFuzzer target of fuzz/ for SECONDS (default 60) at once, on
# all cores (the cores shared out among the targets, each target a
# libFuzzer -fork run), each from its seed corpus plus what earlier runs of
# this script found (build-fuzz/all/TARGET/). Then prints, per target, the
# executions, the edges covered, and the coverage of the functions it is
# there for (-print_coverage over its corpus). Exits non-zero on a finding;
# the input and log are kept in build-fuzz/all/.
#   tools/fuzz-all.sh 1800
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-60}
source tools/fuzz-targets.sh
cores=$(nproc 2>/dev/null || echo 2)
FUZZ_BUILD_JOBS=$cores fuzz_build

count=$(echo $FUZZ_TARGETS | wc -w)
jobs=$(( cores / count ))
[ "$jobs" -ge 1 ] || jobs=1
out=build-fuzz/all
mkdir -p "$out"
pids=()
for target in $FUZZ_TARGETS; do
  corpus=$out/$target
  if [ ! -d "$corpus" ]; then fuzz_seed "$target" "$corpus"; fi
  seeds=$out/$target.seeds
  fuzz_seed "$target" "$seeds"
  build-fuzz/"$target" -fork="$jobs" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/$target-" "$corpus" "$seeds" >"$out/$target.log" 2>&1 &
  pids+=($!)
done
failed=0
i=0
for target in $FUZZ_TARGETS; do
  wait "${pids[$i]}" || { echo "$target: FINDING, see $out/$target.log" >&2; failed=1; }
  i=$((i + 1))
done

echo "run of $seconds s, $jobs jobs per target on $cores cores"
for target in $FUZZ_TARGETS; do
  last=$(grep -E '^#[0-9]+: cov:' "$out/$target.log" | tail -1)
  execs=$(echo "$last" | sed -E 's/^#([0-9]+):.*/\1/')
  cov=$(echo "$last" | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+')
  echo "$target: ${execs:-?} executions, ${cov:-no figures}"
  build-fuzz/"$target" -runs=0 -print_coverage=1 "$out/$target" 2>&1 |
    grep -E '^(UN)?COVERED_FUNC' | grep -E "$(fuzz_functions "$target")" |
    sed -E 's/^(UN)?COVERED_FUNC: hits: ([0-9]+) edges: ([0-9]+\/[0-9]+) ([A-Za-z_:]+)\(.*/    \4: edges \3 (\2 inputs)/' || true
done
exit "$failed"
