#!/usr/bin/env bash
# Runs every libFuzzer target of fuzz/ for SECONDS (default 60) at once,
# the cores (FUZZ_CORES, default all) shared out among the targets: a
# target with one core is one libFuzzer process, one with more a -fork run.
# Each starts from its seed corpus plus what earlier runs of this script
# found (build-fuzz/all/TARGET/). Then prints, per target, the executions
# and executions per second, the edges covered, and the totals with the
# executions per core-second; last, for each function of FUZZ_FUNCTIONS,
# the edges covered by the best target over the corpora the run left, and
# over the committed seeds alone. Exits non-zero on a finding; the input
# and log are kept in build-fuzz/all/.
#   tools/fuzz-all.sh 1800
#   FUZZ_CORES=8 tools/fuzz-all.sh 150
#   tools/fuzz-all.sh 0          # no run: the coverage of the seeds alone
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-60}
source tools/fuzz-targets.sh
cores=${FUZZ_CORES:-$(nproc 2>/dev/null || echo 2)}
FUZZ_BUILD_JOBS=$cores fuzz_build

targets=($FUZZ_TARGETS)
count=${#targets[@]}
out=build-fuzz/all
mkdir -p "$out"

# The seeds of every target, fresh from the tree.
for target in "${targets[@]}"; do fuzz_seed "$target" "$out/$target.seeds"; done

# Function coverage, best target per function: a table of
# "FUNCTION COVERED TOTAL TARGET" lines on stdin.
coverage_table() {
  local title=$1
  echo "$title"
  awk -v list="$FUZZ_FUNCTIONS" '
    { if (!($1 in best) || $2 > best[$1]) { best[$1] = $2; total[$1] = $3; by[$1] = $4 } }
    END {
      n = split(list, names, /[ \n]+/)
      for (i = 1; i <= n; i++) {
        f = names[i]; if (f == "") continue
        if (f in best) {
          printf "    %-26s %4d/%-4d %5.1f%%  %s\n", f, best[f], total[f], 100 * best[f] / total[f], by[f]
        } else {
          printf "    %-26s not reached\n", f
        }
      }
    }'
}

failed=0
if [ "$seconds" -gt 0 ]; then
  # The cores, one by one to the targets in turn; with fewer cores than
  # targets each still runs, on one core.
  declare -A jobs
  for target in "${targets[@]}"; do jobs[$target]=0; done
  for ((i = 0; i < (cores > count ? cores : count); i++)); do
    target=${targets[$((i % count))]}
    jobs[$target]=$((${jobs[$target]} + 1))
  done
  started=$(date +%s)
  pids=()
  for target in "${targets[@]}"; do
    corpus=$out/$target
    if [ ! -d "$corpus" ]; then mkdir -p "$corpus"; fi
    if [ "${jobs[$target]}" -gt 1 ]; then fork="-fork=${jobs[$target]}"; else fork=""; fi
    # shellcheck disable=SC2046,SC2086
    build-fuzz/"$target" $fork $(fuzz_flags "$target") -max_total_time="$seconds" \
      -print_final_stats=1 -artifact_prefix="$out/$target-" "$corpus" "$out/$target.seeds" \
      >"$out/$target.log" 2>&1 &
    pids+=($!)
  done
  i=0
  for target in "${targets[@]}"; do
    wait "${pids[$i]}" || { echo "$target: FINDING, see $out/$target.log" >&2; failed=1; }
    i=$((i + 1))
  done

  # Rates are over the wall time of the run, start-up and seed loading
  # included.
  elapsed=$(($(date +%s) - started))
  [ "$elapsed" -ge 1 ] || elapsed=1
  echo "run of $seconds s ($elapsed s with start-up) on $cores cores"
  total=0
  for target in "${targets[@]}"; do
    log=$out/$target.log
    # A single process ends with its statistics; a -fork run with its last
    # "#N: cov:" line.
    execs=$(grep -aE '^stat::number_of_executed_units' "$log" | awk '{print $2}' | tail -1 || true)
    if [ -z "$execs" ]; then
      execs=$(grep -aE '^#[0-9]+: cov:' "$log" | tail -1 | sed -E 's/^#([0-9]+):.*/\1/' || true)
    fi
    execs=${execs:-0}
    cov=$(grep -aoE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$log" | tail -1 || true)
    total=$((total + execs))
    printf '%s: %d executions on %d cores, %d per second, %s\n' "$target" "$execs" \
      "${jobs[$target]}" $((execs / elapsed)) "${cov:-no figures}"
  done
  printf 'all targets: %d executions, %d per second, %d per core-second\n' "$total" \
    $((total / elapsed)) $((total / elapsed / cores))
  for target in "${targets[@]}"; do
    fuzz_coverage "$target" "$out/$target" "$out/$target.seeds" | sed "s/\$/ $target/"
  done | coverage_table "function coverage over the corpora of the run (best target):"
fi
for target in "${targets[@]}"; do
  fuzz_coverage "$target" "$out/$target.seeds" | sed "s/\$/ $target/"
done | coverage_table "function coverage over the committed seeds (best target):"
exit "$failed"
