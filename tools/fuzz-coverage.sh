#!/usr/bin/env bash
# Source-based coverage of the fuzz targets: builds every target of fuzz/
# with clang's -fprofile-instr-generate -fcoverage-mapping (no sanitizers,
# no fuzzer instrumentation) into build-cov/, runs each target's entry point
# once over every input of its committed seeds, and, given RUN_DIR, over
# the inputs of RUN_DIR/TARGET/ too (the corpora a tools/fuzz-all.sh run
# leaves in build-fuzz/all/). The merged profile stays at
# build-cov/coverage.profdata beside the binaries. Prints llvm-cov's region
# and branch coverage for each file of driver/, the driver's total, and the
# whole-image parser's files.
#   tools/fuzz-coverage.sh                    the committed seeds
#   tools/fuzz-coverage.sh build-fuzz/all     the seeds and a run's corpora
#   FUZZ_CORES=3 FUZZ_COVERAGE_TARGETS="image_fuzz" tools/fuzz-coverage.sh
# llvm-cov show over the profile gives the lines behind a figure:
#   llvm-cov show build-cov/image_fuzz -instr-profile=build-cov/coverage.profdata \
#     driver/store/store_access.cpp
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
run_dir=${1:-}
if [ -n "$run_dir" ] && [ ! -d "$run_dir" ]; then
  echo "fuzz-coverage: $run_dir: no such directory" >&2
  exit 2
fi
source tools/fuzz-targets.sh
cores=${FUZZ_CORES:-3}
targets=(${FUZZ_COVERAGE_TARGETS:-$FUZZ_TARGETS})
out=build-cov
for tool in llvm-profdata llvm-cov; do
  command -v "$tool" >/dev/null || { echo "fuzz-coverage: $tool not found (package llvm)" >&2; exit 2; }
done

cmake -S fuzz -B "$out" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DFUZZ_COVERAGE=ON >/dev/null
cmake --build "$out" -j "${FUZZ_BUILD_JOBS:-$cores}" >"$out/build.log" 2>&1 ||
  { tail -40 "$out/build.log" >&2; echo "fuzz-coverage: the coverage build failed" >&2; exit 1; }

rm -rf "$out/profiles" "$out/inputs"
mkdir -p "$out/profiles" "$out/inputs"
# One list of inputs per target: its seeds, then what the run found.
for target in "${targets[@]}"; do
  fuzz_seed "$target" "$out/inputs/$target"
  if [ -n "$run_dir" ] && [ -d "$run_dir/$target" ]; then
    find "$run_dir/$target" -maxdepth 1 -type f -print0 | xargs -0 -r cp -t "$out/inputs/$target"/
  fi
done

# Each target runs its inputs as files, in batches; a batch that ends on a
# finding writes no profile, so its inputs run again one by one and the
# finding is named.
run_target() {  # run_target TARGET
  local target=$1 status=0 input
  export LLVM_PROFILE_FILE="$root/$out/profiles/$target-%p.profraw"
  if ! find "$out/inputs/$target" -type f -print0 | LC_ALL=C sort -z |
    xargs -0 -r -n 64 "$out/$target" -rss_limit_mb=0 -timeout=60 >"$out/$target.log" 2>&1; then
    while IFS= read -r -d '' input; do
      "$out/$target" -rss_limit_mb=0 -timeout=60 "$input" >>"$out/$target.log" 2>&1 ||
        { echo "fuzz-coverage: $target fails on $input (see $out/$target.log)" >&2; status=1; }
    done < <(find "$out/inputs/$target" -type f -print0 | LC_ALL=C sort -z)
  fi
  return "$status"
}
export -f run_target
export out root
failed=0
printf '%s\n' "${targets[@]}" | xargs -P "$cores" -I{} bash -c 'run_target {}' || failed=1

profiles=("$out"/profiles/*.profraw)
[ -e "${profiles[0]}" ] || { echo "fuzz-coverage: no profile was written" >&2; exit 1; }
llvm-profdata merge -sparse "${profiles[@]}" -o "$out/coverage.profdata"
objects=()
for target in "${targets[@]}"; do
  if [ ${#objects[@]} -eq 0 ]; then objects+=("$out/$target"); else objects+=(-object "$out/$target"); fi
done

inputs=$(find "$out/inputs" -type f | wc -l)
what="the committed seeds"
[ -z "$run_dir" ] || what="the committed seeds and $run_dir"
echo "source coverage of ${#targets[@]} targets over $inputs inputs ($what), profile $out/coverage.profdata"
# llvm-cov's table, cut to the file name and the region and branch
# columns. llvm-cov names the files below their common directory, PREFIX.
report() {  # report PREFIX FILE...
  local prefix=$1
  shift
  llvm-cov report "${objects[@]}" -instr-profile="$out/coverage.profdata" "$@" 2>/dev/null |
    awk -v prefix="$prefix" '
      # Filename Regions Missed Cover Functions Missed Executed Lines Missed
      # Cover Branches Missed Cover
      /^-/ || NF < 13 { next }
      $1 == "Filename" {
        printf "%-40s %8s %7s %8s %7s\n", "file", "regions", "cover", "branches", "cover"
        next
      }
      { printf "%-40s %8d %7s %8d %7s\n", ($1 == "TOTAL" ? "total" : prefix $1), $2, $4, $11, $13 }'
}
echo
echo "the driver (driver/):"
report driver/ $(find "$root/driver" -name '*.cpp' | LC_ALL=C sort)
# The parser is firmware_fuzz's alone; without it llvm-cov would list
# every file instead.
if [[ " ${targets[*]} " == *" firmware_fuzz "* ]]; then
  echo
  echo "the whole-image parser:"
  report platform/ "$root/platform/firmware_image.cpp" "$root/platform/lzma_section.cpp"
fi
exit "$failed"
