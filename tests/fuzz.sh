#!/usr/bin/env bash
# Builds the communication-buffer fuzz harness with clang++ (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) into build-fuzz/ and runs it
# for a bounded time (FUZZ_SECONDS, default 60) from a copy of the seed
# corpus. Any finding (crash, sanitizer report, left-behind pool block,
# timeout) fails; its input is kept in build-fuzz/.
# Then the certificate parser's harness runs (CERT_FUZZ_SECONDS, default
# 20), seeded with the certificates of the system's CA bundle.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${FUZZ_SECONDS:-60}
cert_seconds=${CERT_FUZZ_SECONDS:-20}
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

# One seed per certificate of the bundle, decoded from its PEM.
cert_work=build-fuzz/cert-corpus
rm -rf "$cert_work"
mkdir -p "$cert_work"
awk -v dir="$cert_work" '
  /-----BEGIN CERTIFICATE-----/ { file = sprintf("%s/%03d.pem", dir, ++n); next }
  /-----END CERTIFICATE-----/ { close(file); file = ""; next }
  file != "" { print > file }' /etc/ssl/certs/ca-certificates.crt
for pem in "$cert_work"/*.pem; do
  [ -e "$pem" ] || continue
  base64 -d "$pem" >"${pem%.pem}.der"
  rm "$pem"
done

ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build-fuzz/certificate_fuzz -max_total_time="$cert_seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix=build-fuzz/cert- "$cert_work" 2>build-fuzz/cert-fuzz.log || {
  tail -60 build-fuzz/cert-fuzz.log >&2
  echo "fuzz: certificate finding; see build-fuzz/cert-fuzz.log and build-fuzz/cert-crash-* etc." >&2
  exit 1
}
grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' build-fuzz/cert-fuzz.log || true
