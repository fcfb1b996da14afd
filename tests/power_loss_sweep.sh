#!/usr/bin/env bash
# Runs the whole power-loss sweep: every flash event of the workload cut in
# turn, with a spare area and without one, and the cuts across the
# authenticated writes (SecureBootPowerLoss), in the plain build (build/); the
# test suite itself runs a sample of the cuts. The sweeps run side by
# side. A failing cut prints its id; SMMVAR_SWEEP_CUT=<id> runs it alone:
#   SMMVAR_SWEEP_CUT='in-place/session 3/cut 163' build/smmvar_tests --gtest_filter='*PowerLossSweep*'
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$jobs" --target smmvar_tests

log=build/power_loss_sweep
pids=()
for areas in InPlace WithSpare; do
  SMMVAR_SWEEP=full build/smmvar_tests --gtest_brief=1 \
    --gtest_filter="Areas/PowerLossSweep.*/$areas" >"$log.$areas.log" 2>&1 &
  pids+=($!)
done
SMMVAR_SWEEP=full build/smmvar_tests --gtest_brief=1 --gtest_filter='SecureBootPowerLoss.*' \
  >"$log.auth.log" 2>&1 &
pids+=($!)
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
for areas in InPlace WithSpare; do
  grep -h '^\[ power-loss sweep \]' "$log.$areas.log" || true
done
if [ "$failed" != 0 ]; then
  for areas in InPlace WithSpare auth; do tail -40 "$log.$areas.log" >&2; done
  echo "power-loss sweep: a cut failed; see $log.*.log" >&2
  exit 1
fi
