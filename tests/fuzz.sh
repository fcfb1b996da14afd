#!/usr/bin/env bash
# Builds the communication-buffer fuzz harness with clang++ (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) into build-fuzz/ and runs it
# for a bounded time (FUZZ_SECONDS, default 60) from a copy of the seed
# corpus. Any finding (crash, sanitizer report, left-behind pool block,
# timeout) fails; its input is kept in build-fuzz/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${FUZZ_SECONDS:-60}
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz -j "$jobs"

work=build-fuzz/corpus
rm -rf "$work"
mkdir -p "$work"
cp fuzz/corpus/* "$work"/

ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build-fuzz/variable_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix=build-fuzz/ "$work" 2>build-fuzz/fuzz.log || {
  tail -60 build-fuzz/fuzz.log >&2
  echo "fuzz: finding; see build-fuzz/fuzz.log and build-fuzz/crash-* etc." >&2
  exit 1
}
grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' build-fuzz/fuzz.log || true
