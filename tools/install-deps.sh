#!/usr/bin/env bash
# Installs, with apt-get and only when missing, what building and testing
# needs on a fresh Debian machine.
set -eu
need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for pkg in cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libbenchmark-dev \
           nlohmann-json3-dev libcli11-dev libssl-dev openssl binutils efibootmgr efivar efitools \
           ca-certificates librsvg2-bin pkg-config libfuse3-dev fuse3 mokutil fdisk valgrind; do
  have_pkg "$pkg" || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${need[@]}" >/dev/null
fi
