#!/usr/bin/env bash
# Installs, with apt-get and only when missing, what a fresh Debian 12 or 13
# machine needs: with --tool only what building and running the smmvar
# tool needs (the first ./smmvar), else also what the tests, benchmarks and
# fuzz targets need (./test.sh). Says in one line on stderr what it
# installs before it installs anything; prints nothing when all is there.
set -eu
tool_packages=(cmake ninja-build g++ pkg-config nlohmann-json3-dev libcli11-dev libssl-dev libefivar-dev
               libfuse3-dev fuse3 liblzma-dev)
test_packages=(clang libgtest-dev libbenchmark-dev openssl binutils efibootmgr efivar efitools
               sbsigntool mokutil ca-certificates librsvg2-bin fdisk uefitool-cli valgrind ovmf)
packages=("${tool_packages[@]}")
[ "${1:-}" = --tool ] || packages+=("${test_packages[@]}")

have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
# The fuzz targets link libFuzzer from the runtime of the clang the release
# ships (clang 14 on Debian 12, 19 on Debian 13): its name follows clang's.
clang_runtime() {
  local major
  major=$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)
  [ -n "$major" ] ||
    major=$(apt-cache depends clang 2>/dev/null | sed -n 's/.*Depends: clang-\([0-9]*\)$/\1/p' | head -n 1)
  [ -n "$major" ] && echo "libclang-rt-$major-dev"
}

need=()
for pkg in "${packages[@]}"; do have_pkg "$pkg" || need+=("$pkg"); done
runtime=""
if [ "${1:-}" != --tool ]; then
  runtime=$(clang_runtime || true)
  if [ -n "$runtime" ] && ! have_pkg "$runtime"; then need+=("$runtime"); fi
fi
[ ${#need[@]} -gt 0 ] || exit 0

sudo_cmd=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "smmvar: missing packages (${need[*]}), and no sudo to install them" >&2; exit 1; }
  sudo_cmd="sudo"
fi
later=""
[ "${1:-}" = --tool ] || [ -n "$runtime" ] || later=" and clang's libclang-rt-N-dev"
echo "smmvar: installing with apt-get${sudo_cmd:+ (through sudo)}: ${need[*]}$later" >&2
$sudo_cmd apt-get update -qq
# Without a package list clang's version was unknown: its runtime now.
if [ "${1:-}" != --tool ] && [ -z "$runtime" ]; then
  runtime=$(apt-cache depends clang 2>/dev/null | sed -n 's/.*Depends: clang-\([0-9]*\)$/\1/p' | head -n 1)
  [ -z "$runtime" ] || need+=("libclang-rt-$runtime-dev")
fi
DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${need[@]}" >/dev/null
