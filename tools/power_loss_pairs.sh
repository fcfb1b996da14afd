#!/usr/bin/env bash
# Runs every pair of power cuts (a cut at event N of a command, then one at
# event M of the same command run again) over the tiny image of
# tests/power_loss_pairs_test.cpp, for the compaction with and without a
# spare, the write that compacts through the spare, migrate --write-back
# and the switch to new areas (install-areas), with two sampled triples
# per N; the dump scenario stays sampled. The test suite runs a sample.
# The pairs are split over
# SMMVAR_PAIRS_JOBS shards (default 6) run side by side on tmpfs. A failing
# case prints its id; SMMVAR_PAIRS_CASE=<id> runs it alone:
#   SMMVAR_PAIRS_CASE='compact/spare/140/30' build/smmvar_tests --gtest_filter='*PowerLossPairs*'
# SMMVAR_PAIRS_ONLY=<gtest pattern> limits the scenarios (e.g. '*compact_spare*').
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
shards=${SMMVAR_PAIRS_JOBS:-6}
filter="Scenarios/PowerLossPairs.*${SMMVAR_PAIRS_ONLY:-}"
[ -n "${SMMVAR_PAIRS_ONLY:-}" ] && filter="Scenarios/PowerLossPairs.EveryPairOfCutsLeavesOldOrNewValues/${SMMVAR_PAIRS_ONLY}"
tmp=/dev/shm
[ -d "$tmp" ] && [ -w "$tmp" ] || tmp=${TMPDIR:-/tmp}

cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$shards" --target smmvar_tests

log=build/power_loss_pairs
pids=()
for ((i = 0; i < shards; i++)); do
  TMPDIR=$tmp SMMVAR_PAIRS=full SMMVAR_PAIRS_SHARD="$i/$shards" stdbuf -oL build/smmvar_tests \
    --gtest_brief=1 --gtest_filter="$filter" >"$log.$i.log" 2>&1 &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
# The shards' counts, summed per scenario.
cat "$log".*.log | sed -n 's/^\[ power-loss pairs \] \([^:]*\): \([0-9]*\) events; \([0-9]*\) pairs, \([0-9]*\) triples ([^)]*), \([0-9]*\) lost$/\1 \2 \3 \4 \5/p' |
  awk '{e[$1]=$2; p[$1]+=$3; t[$1]+=$4; l[$1]+=$5}
       END {for (s in p) printf "[ power-loss pairs ] %s: %d events; %d pairs, %d triples, %d lost\n", s, e[s], p[s], t[s], l[s]}' | sort
if [ "$failed" != 0 ]; then
  grep -h -B2 -A12 'Failure' "$log".*.log | head -80 >&2
  echo "power-loss pairs: a case failed; see $log.*.log" >&2
  exit 1
fi
