#!/usr/bin/env bash
# The driver check refuses a hosted header in a driver file and an include
# against the folder order, and names the file, the line and the include;
# it accepts the three freestanding headers and driver headers below or
# beside a file's folder. The services include nothing of Secure Boot or of
# the board, and folders that include each other are named as a circle.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tools" "$work/driver/store" "$work/driver/services" "$work/driver/policy" \
  "$work/driver/auth" "$work/driver/board"
cp "$root/tools/check-driver.sh" "$work/tools/"
printf '#pragma once\n' >"$work/driver/store/own.h"
printf '#pragma once\n' >"$work/driver/services/rules.h"
printf '#pragma once\n' >"$work/driver/policy/engine.h"
printf '#pragma once\n' >"$work/driver/auth/keys.h"
printf '#pragma once\n' >"$work/driver/board/hooks.h"
printf '#include "services/rules.h"\n' >"$work/driver/auth/keys.cpp"
printf '#include "auth/keys.h"\n#include "services/rules.h"\n' >"$work/driver/board/hooks.cpp"
printf '#include <stdint.h>\n#include <stddef.h>\n#include <stdarg.h>\n#include "store/own.h"\n#include "own.h"\n' \
  >"$work/driver/store/good.cpp"
printf '#include "store/own.h"\n#include "policy/engine.h"\n' >"$work/driver/services/good.cpp"
"$work/tools/check-driver.sh" 2>"$work/err" || { echo "FAIL: a clean driver tree was refused: $(cat "$work/err")"; exit 1; }

# refused FILE LINE TEXT WHAT: the check fails on FILE and says TEXT.
refused() {
  if "$work/tools/check-driver.sh" 2>"$work/err"; then
    echo "FAIL: a driver file with $4 passed the check"
    exit 1
  fi
  grep -qF "$1:$2 includes $3" "$work/err" || {
    echo "FAIL: the refusal of $4 does not name the file, line and include: $(cat "$work/err")"
    exit 1
  }
  rm -f "$work/$1"
}

printf '#include <vector>\n' >"$work/driver/store/bad.cpp"
refused driver/store/bad.cpp 1 '<vector>' 'a hosted header'

printf '#include "store/own.h"\n#include "services/rules.h"\n' >"$work/driver/store/upward.cpp"
refused driver/store/upward.cpp 2 '"services/rules.h": store/ may not include services/' 'an upward include'
for above in auth/keys.h board/hooks.h; do
  printf '#include "%s"\n' $above >"$work/driver/services/above.cpp"
  refused driver/services/above.cpp 1 "\"$above\": services/ may not include ${above%%/*}/" \
    "an include of $above into the services"
done

# A circle is named as one: auth includes services, and services auth.
printf '#include "auth/keys.h"\n' >"$work/driver/services/circle.cpp"
"$work/tools/check-driver.sh" 2>"$work/err" && { echo "FAIL: a folder circle passed the check"; exit 1; }
grep -qF "include each other in a circle: auth services" "$work/err" || {
  echo "FAIL: the folder circle is not named: $(cat "$work/err")"
  exit 1
}
rm -f "$work/driver/services/circle.cpp"
"$work/tools/check-driver.sh" 2>"$work/err" || { echo "FAIL: the tree without the circle was refused: $(cat "$work/err")"; exit 1; }
echo "driver check tests passed"
