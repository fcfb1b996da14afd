#!/usr/bin/env bash
# The cli check refuses a driver header included by a file of cli/ that is
# not one of the tool's readers, naming the file, the line and the include;
# it accepts the driver's base types from anywhere, driver headers from a
# reader, and the tree as it stands.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/check-cli.sh" || { echo "FAIL: the tree's own cli/ was refused"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tools" "$work/driver/uefi" "$work/driver/store" "$work/cli/service" "$work/cli/picture"
cp "$root/tools/check-cli.sh" "$work/tools/"
printf '#pragma once\n' >"$work/driver/uefi/base.h"
printf '#pragma once\n' >"$work/driver/store/store.h"
printf '#pragma once\n' >"$work/cli/picture/local.h"
printf '#include "uefi/base.h"\n#include "store/store.h"\n' >"$work/cli/service/store_reader.cpp"
printf '#include <string>\n#include "uefi/base.h"\n#include "cli/picture/local.h"\n' >"$work/cli/picture/good.cpp"
"$work/tools/check-cli.sh" 2>"$work/err" || { echo "FAIL: a clean cli tree was refused: $(cat "$work/err")"; exit 1; }

for file in cli/picture/reach.cpp cli/picture/local.h; do
  printf '#include "uefi/base.h"\n#include "store/store.h"\n' >>"$work/$file"
  if "$work/tools/check-cli.sh" 2>"$work/err"; then
    echo "FAIL: $file including a driver header passed the check"
    exit 1
  fi
  grep -qF "$file:" "$work/err" && grep -qF 'includes "store/store.h"' "$work/err" || {
    echo "FAIL: the refusal of $file does not name the file and the include: $(cat "$work/err")"
    exit 1
  }
  printf '#pragma once\n' >"$work/$file"
done
echo "cli check tests passed"
