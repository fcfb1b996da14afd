#!/usr/bin/env bash
# The long campaign of every fuzz target, not part of ./test.sh: runs
# tools/fuzz-all.sh for SECONDS per target (default 3600) on FUZZ_CORES
# (default every core this process may use), then minimises each target's
# grown corpus (libFuzzer -merge=1 into build-fuzz/campaign/TARGET/, the
# committed seeds first, so only inputs that add coverage are kept) and
# prints the source coverage of the seeds with what the run added
# (tools/fuzz-coverage.sh). A finding stops nothing: it is reported, and
# the script exits non-zero. Committing what it found is a step of its own:
#   tools/fuzz-campaign.sh 3600
#   tools/fuzz-campaign.sh --merge          # only the merge, over build-fuzz/all/
#   tools/fuzz-campaign.sh --commit-seeds   # copies build-fuzz/campaign/TARGET/
#                                           # new inputs into the seed directories
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source tools/fuzz-targets.sh
seed_dir() {  # seed_dir TARGET
  case $1 in
    variable_fuzz) echo fuzz/corpus ;;
    certificate_fuzz) echo fuzz/corpus-certificate ;;
    *) echo "fuzz/corpus-${1%_fuzz}" ;;
  esac
}
out=build-fuzz/campaign
if [ "${1:-}" = --commit-seeds ]; then
  for target in $FUZZ_TARGETS; do
    [ -d "$out/$target" ] || continue
    dir=$(seed_dir "$target")
    mkdir -p "$dir"
    added=0
    for input in "$out/$target"/*; do
      [ -e "$input" ] || continue
      name=campaign-$(basename "$input" | cut -c1-12).bin
      # A seed of the campaign is a finding's input only once the finding
      # is mended; build-fuzz/all/TARGET-crash-* etc. are not merged.
      [ -e "$dir/$name" ] || { cp "$input" "$dir/$name"; added=$((added + 1)); }
    done
    echo "$target: $added inputs added to $dir"
  done
  exit 0
fi
failed=0
if [ "${1:-}" != --merge ]; then
  seconds=${1:-3600}
  export FUZZ_CORES=${FUZZ_CORES:-$(taskset -pc $$ | sed 's/.*: //')}
  tools/fuzz-all.sh "$seconds" || failed=1
fi

# Minimise: the seeds first, then what the run found; what the merge keeps
# beyond the seeds is what the run added. The merge counts edges alone (no
# hit counts) and takes a small set that covers them, so that what is
# committed stays small.
rm -rf "$out"
for target in $FUZZ_TARGETS; do
  mkdir -p "$out/$target" "$out/$target.all"
  fuzz_seed "$target" "$out/$target.seeds"
  # shellcheck disable=SC2046
  [ -d build-fuzz/all/"$target" ] || continue
  build-fuzz/"$target" $(fuzz_flags "$target") -set_cover_merge=1 -use_counters=0 "$out/$target.all" \
    "$out/$target.seeds" build-fuzz/all/"$target" >"$out/$target.merge.log" 2>&1 ||
    { echo "$target: the merge failed, see $out/$target.merge.log" >&2; failed=1; continue; }
  # Keep only the inputs that are not seeds.
  for input in "$out/$target.all"/*; do
    [ -e "$input" ] || continue
    sum=$(sha1sum <"$input" | cut -c1-40)
    if ! (cd "$out/$target.seeds" && sha1sum ./* 2>/dev/null | grep -q "^$sum "); then
      cp "$input" "$out/$target/$sum"
    fi
  done
  echo "$target: $(ls "$out/$target" | wc -l) inputs beyond the seeds"
done
tools/fuzz-coverage.sh build-fuzz/all || failed=1
exit "$failed"
