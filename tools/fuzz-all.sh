#!/usr/bin/env bash
# Runs every libFuzzer target of fuzz/ for SECONDS (default 60) on the cores
# it is given: FUZZ_CORES, a count (the first N cores the process may use)
# or a list as taskset takes it ("0-2", "4,6,8"); default 3. Every process
# is pinned to one core of its own. With as many cores as targets or more,
# all targets run at once, the cores left over going one by one to the
# targets in turn (a target with more than one core is a -fork run on its
# cores); with fewer, the targets run in rounds of one per core, so no core
# ever runs two processes. Each target starts from its seed corpus plus
# what earlier runs of this script found (build-fuzz/all/TARGET/).
#
# Then prints, per target, the executions, the CPU seconds its processes
# used and the executions per core-second over that CPU time, the edges
# covered, and the totals. Exits non-zero on a finding; the input and log
# are kept in build-fuzz/all/. tools/fuzz-coverage.sh build-fuzz/all then
# gives the source coverage of the corpora the run left.
#   tools/fuzz-all.sh 300
#   FUZZ_CORES=0-2 tools/fuzz-all.sh 120
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-60}
source tools/fuzz-targets.sh

# The cores: a list for taskset, expanded to numbers.
allowed=$(taskset -pc $$ | sed 's/.*: //')
asked=${FUZZ_CORES:-3}
expand() {  # expand "0-2,5" -> "0 1 2 5"
  local part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done | tr '\n' ' '
}
if [[ $asked =~ ^[0-9]+$ ]]; then
  read -r -a all <<<"$(expand "$allowed")"
  [ "$asked" -ge 1 ] || { echo "fuzz-all: FUZZ_CORES must be at least 1" >&2; exit 2; }
  [ "$asked" -le ${#all[@]} ] || { echo "fuzz-all: $asked cores asked for, ${#all[@]} allowed" >&2; exit 2; }
  cores=("${all[@]:0:$asked}")
else
  read -r -a cores <<<"$(expand "$asked")"
fi
ncores=${#cores[@]}
FUZZ_BUILD_JOBS=$ncores fuzz_build

targets=($FUZZ_TARGETS)
count=${#targets[@]}
out=build-fuzz/all
mkdir -p "$out"
for target in "${targets[@]}"; do
  fuzz_seed "$target" "$out/$target.seeds"
  mkdir -p "$out/$target"
done

# Cores per target: one each, and with more cores than targets the rest
# in turn.
declare -A share
for target in "${targets[@]}"; do share[$target]=1; done
if [ "$ncores" -gt "$count" ]; then
  for ((i = count; i < ncores; i++)); do
    target=${targets[$((i % count))]}
    share[$target]=$((${share[$target]} + 1))
  done
fi

# One target on its cores ("0" or "3,4"); its user and system CPU seconds
# go to TARGET.cpu (a -fork run's children included).
run_target() {  # run_target TARGET CORES
  local target=$1 list=$2 jobs fork=""
  jobs=$(echo "$list" | tr ',' '\n' | wc -l)
  [ "$jobs" -le 1 ] || fork="-fork=$jobs"
  # shellcheck disable=SC2046,SC2086
  taskset -c "$list" /usr/bin/time -f '%U %S' -o "$out/$target.cpu" \
    build-fuzz/"$target" $fork $(fuzz_flags "$target") -max_total_time="$seconds" \
    -print_final_stats=1 -artifact_prefix="$out/$target-" "$out/$target" "$out/$target.seeds" \
    >"$out/$target.log" 2>&1
}

failed=0
started=$(date +%s)
if [ "$seconds" -gt 0 ]; then
  next=0
  while [ "$next" -lt "$count" ]; do
    # One round: as many targets as there are cores (all of them when the
    # cores suffice), each on its own cores.
    pids=()
    names=()
    core=0
    while [ "$next" -lt "$count" ] && [ "$core" -lt "$ncores" ]; do
      target=${targets[$next]}
      n=${share[$target]}
      list=$(IFS=,; echo "${cores[*]:$core:$n}")
      run_target "$target" "$list" &
      pids+=($!)
      names+=("$target")
      core=$((core + n))
      next=$((next + 1))
    done
    for i in "${!pids[@]}"; do
      wait "${pids[$i]}" || { echo "${names[$i]}: FINDING, see $out/${names[$i]}.log" >&2; failed=1; }
    done
  done
fi
elapsed=$(($(date +%s) - started))

echo "run of $seconds s per target on ${ncores} cores (${cores[*]}), $elapsed s in all"
total=0
total_cpu=0
for target in "${targets[@]}"; do
  log=$out/$target.log
  [ -f "$log" ] || continue
  # A single process ends with its statistics; a -fork run with its last
  # "#N: cov:" line.
  execs=$(grep -aE '^stat::number_of_executed_units' "$log" | awk '{print $2}' | tail -1 || true)
  if [ -z "$execs" ]; then
    execs=$(grep -aE '^#[0-9]+: cov:' "$log" | tail -1 | sed -E 's/^#([0-9]+):.*/\1/' || true)
  fi
  execs=${execs:-0}
  cpu=$(awk 'END { printf "%.1f", $1 + $2 }' "$out/$target.cpu" 2>/dev/null || echo 0)
  cov=$(grep -aoE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$log" | tail -1 || true)
  total=$((total + execs))
  total_cpu=$(awk -v a="$total_cpu" -v b="$cpu" 'BEGIN { print a + b }')
  awk -v t="$target" -v e="$execs" -v c="$cpu" -v n="${share[$target]}" -v cov="${cov:-no figures}" \
    'BEGIN { printf "%-17s %9d executions on %d core(s), %7.1f CPU s, %7d per core-second, %s\n",
             t ":", e, n, c, (c > 0 ? e / c : 0), cov }'
done
awk -v e="$total" -v c="$total_cpu" \
  'BEGIN { printf "all targets:      %9d executions, %7.1f CPU s, %7d per core-second\n",
           e, c, (c > 0 ? e / c : 0) }'
exit "$failed"
