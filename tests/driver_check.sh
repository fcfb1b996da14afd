#!/usr/bin/env bash
# The driver check refuses a hosted header in a driver file and names the
# file; it accepts the three freestanding headers and driver headers.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tools" "$work/driver/store"
cp "$root/tools/check-driver.sh" "$work/tools/"
printf '#pragma once\n' >"$work/driver/store/own.h"
printf '#include <stdint.h>\n#include <stddef.h>\n#include <stdarg.h>\n#include "store/own.h"\n' \
  >"$work/driver/store/good.cpp"
"$work/tools/check-driver.sh" 2>"$work/err" || { echo "FAIL: a clean driver tree was refused: $(cat "$work/err")"; exit 1; }
printf '#include <vector>\n' >"$work/driver/store/bad.cpp"
if "$work/tools/check-driver.sh" 2>"$work/err"; then
  echo "FAIL: a driver file including <vector> passed the check"
  exit 1
fi
grep -q 'driver/store/bad.cpp:1 includes <vector>' "$work/err" || {
  echo "FAIL: the refusal does not name the file: $(cat "$work/err")"
  exit 1
}
echo "driver check tests passed"
