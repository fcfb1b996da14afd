#!/usr/bin/env bash
# tools/install-deps.sh against a stand-in apt: the tool's first run asks
# for the tool's packages only, the full run for the tests' and fuzz
# targets' as well; the one line naming them comes before apt-get runs;
# clang's runtime package follows the clang of the release (Debian 12: 14,
# Debian 13: 19); nothing is said or run when all is installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

mkdir "$work/bin"
for command in bash env sed grep head cat; do ln -s "$(command -v "$command")" "$work/bin/$command"; done
# The stand-ins: nothing is installed unless $INSTALLED lists it; apt-get
# notes each call with what stderr held at that moment.
cat >"$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
for pkg in $INSTALLED; do [ "$pkg" = "${@: -1}" ] && { echo 'install ok installed'; exit 0; }; done
exit 1
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "apt-get $* | said before: $(cat "$WORK/err")" >>"$WORK/apt.log"
STUB
cat >"$work/bin/apt-cache" <<'STUB'
#!/usr/bin/env bash
[ "$*" = "depends clang" ] && echo "  Depends: clang-$CLANG"
STUB
printf '#!/usr/bin/env bash\necho 1000\n' >"$work/bin/id"
printf '#!/usr/bin/env bash\n"$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/"*

# install ARGS...: runs the script with the stand-ins; apt.log and err hold what it did.
install() {
  rm -f "$work/apt.log"
  : >"$work/err"
  WORK=$work PATH=$work/bin bash "$root/tools/install-deps.sh" "$@" 2>"$work/err" || fail "install-deps.sh $* failed: $(cat "$work/err")"
}
tool_packages="cmake ninja-build g++ pkg-config nlohmann-json3-dev libcli11-dev libssl-dev libefivar-dev libfuse3-dev fuse3 liblzma-dev"

echo "-- the tool's first run: the tool's packages only, said first"
INSTALLED="" CLANG=19 install --tool
[ "$(wc -l <"$work/err")" = 1 ] || fail "--tool said more than one line: $(cat "$work/err")"
grep -q "installing with apt-get (through sudo): $tool_packages$" "$work/err" || fail "--tool: $(cat "$work/err")"
grep -q "^apt-get install .* $tool_packages | said before: smmvar: installing" "$work/apt.log" ||
  fail "apt-get ran before the line, or with other packages: $(cat "$work/apt.log")"

echo "-- the full run: the tests' packages and clang's runtime of the release"
for release in 14 19; do
  INSTALLED="$tool_packages" CLANG=$release install
  grep -q "libgtest-dev" "$work/err" && grep -q "efitools" "$work/err" || fail "the tests' packages are not named: $(cat "$work/err")"
  grep -q "libclang-rt-$release-dev" "$work/apt.log" || fail "clang $release: the runtime is not libclang-rt-$release-dev: $(cat "$work/apt.log")"
  ! grep -q "cmake" "$work/apt.log" || fail "an installed package is installed again"
done

echo "-- all installed: nothing said, nothing run"
INSTALLED="$tool_packages" CLANG=19 install --tool
[ ! -s "$work/err" ] && [ ! -e "$work/apt.log" ] || fail "with everything installed: $(cat "$work/err")"

[ "$failures" = 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "install-deps tests passed"
