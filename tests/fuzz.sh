#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++ (AddressSanitizer,
# UndefinedBehaviorSanitizer) into build-fuzz/ and runs each for a bounded
# time from a copy of its seed corpus: the communication buffer
# (FUZZ_SECONDS, default 10), the certificate parser seeded with the CA
# bundle (CERT_FUZZ_SECONDS, default 5), and every other target of
# tools/fuzz-targets.sh (TARGET_FUZZ_SECONDS each, default 5: the service
# targets and the tool's parsers of outside files), so that the whole
# script stays under two minutes. Any finding (crash, sanitizer report, a
# leak, left-behind pool block, a lost write, timeout) fails; its input is
# kept in build-fuzz/.
# tools/fuzz-all.sh runs them all for longer, on all cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source tools/fuzz-targets.sh
FUZZ_BUILD_JOBS=$(nproc 2>/dev/null || echo 2) fuzz_build

for target in $FUZZ_TARGETS; do
  case $target in
    variable_fuzz) seconds=${FUZZ_SECONDS:-10} ;;
    certificate_fuzz) seconds=${CERT_FUZZ_SECONDS:-5} ;;
    *) seconds=${TARGET_FUZZ_SECONDS:-5} ;;
  esac
  work=build-fuzz/corpus-$target
  log=build-fuzz/$target.log
  fuzz_seed "$target" "$work"
  # shellcheck disable=SC2046
  build-fuzz/"$target" $(fuzz_flags "$target") -max_total_time="$seconds" \
    -print_final_stats=1 -artifact_prefix="build-fuzz/$target-" "$work" 2>"$log" || {
    tail -60 "$log" >&2
    echo "fuzz: $target finding; see $log and build-fuzz/$target-crash-* etc." >&2
    exit 1
  }
  echo "$target: $(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}') executions," \
    "$(grep -aoE 'cov: [0-9]+' "$log" | tail -1)"
done
