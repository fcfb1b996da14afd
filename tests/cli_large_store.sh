#!/usr/bin/env bash
# End-to-end tests of the smmvar tool over the largest area: a store of
# 80,000 variables is built, boots, lists whole and reads back; one that
# does not fit says so and what to change; one that nearly fills the area
# boots.
set -euo pipefail
source "$(dirname "$0")/support/cli_helpers.sh"

# variables_json N FILE: N variables of 16-byte values under twenty GUIDs.
variables_json() {
  python3 - "$1" "$2" <<'PY'
import json, sys
n, path = int(sys.argv[1]), sys.argv[2]
variables = [{"name": "Var%06X" % i,
              "guid": "%08x-1111-4d2e-9a00-710bc355a017" % (0x5A1B0000 + i % 20),
              "attr": 7, "data": bytes((i + b) % 256 for b in range(16)).hex()}
             for i in range(n)]
json.dump({"version": 2, "variables": variables}, open(path, "w"))
PY
}

echo "-- 80,000 variables in the largest area"
variables_json 80000 many.json
expect 0 --image many.img init --force --size 0xFFF000 --from-json many.json
expect 0 --image many.img list
[ "$(grep -c '^Var[0-9A-F]\{6\}' out)" = 80000 ] ||
  fail "list shows $(grep -c '^Var[0-9A-F]\{6\}' out) of the 80,000 variables"
expect 0 --image many.img get Var01387F --guid 5a1b0013-1111-4d2e-9a00-710bc355a017
contains out "7f 80 81 82"
expect 0 --image many.img set Var999999 --guid 5a1b0000-1111-4d2e-9a00-710bc355a017 --hex 0102
expect 0 --image many.img get Var999999 --guid 5a1b0000-1111-4d2e-9a00-710bc355a017
contains out "01 02"

echo "-- a nearly full largest area boots; more than it holds says so"
variables_json 460000 full.json
expect 1 --image full.img init --force --size 0xFFF000 --from-json full.json
contains err "the 460000 variables do not fit even the largest area, 0xFFF000 bytes"
variables_json 440000 part.json  # 97% of the area
expect 0 --image full.img init --force --size 0xFFF000 --from-json part.json
expect 0 --image full.img info
contains out "live variables"

expect 1 --image small.img init --force --size 0x40000 --from-json many.json
contains err "the variables do not fit; try a larger --size"
[ ! -e small.img ] || fail "a refused init left small.img behind"

finish "cli large store tests"
