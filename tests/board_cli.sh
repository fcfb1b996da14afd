#!/usr/bin/env bash
# The smmvar tool with --board: the board item service's live settings show
# in the mirrored fields that reads return; a write the board refuses keeps
# the board's value; without the option, or with a file that does not
# parse, nothing of it. Uses build/cli/smmvar when it exists, else
# ./smmvar; SMMVAR_TOOL overrides.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tool=${SMMVAR_TOOL:-$root/build/cli/smmvar}
[ -x "$tool" ] || tool="$root/smmvar"
tool=$(readlink -f "$tool")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
unset SMMVAR_IMAGE

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
byte() {  # byte FILE OFFSET: the byte in hexadecimal
  od -An -tx1 -j"$2" -N1 "$1" | tr -d ' '
}

"$tool" init >/dev/null
cat >board.json <<'EOF2'
{"items": {"0x800000000000700B": "5a", "0x8000000000007001": "11", "0x8000000000007002": "22"},
 "refused": ["0x8000000000007001"]}
EOF2
"$tool" --board board.json get Setup --guid setup --raw --out live.bin >/dev/null
[ "$(byte live.bin 3289)" = 5a ] || fail "the live Setup byte 3289 is $(byte live.bin 3289), not 5a"
"$tool" get Setup --guid setup --raw --out stored.bin >/dev/null
[ "$(byte stored.bin 3289)" = 00 ] || fail "without --board Setup byte 3289 is $(byte stored.bin 3289)"

# SaSetup written in one session: the board refuses the field at 250 and
# keeps its value, takes the one at 1001.
printf 'set SaSetup --guid sa-setup --data-file sa.bin\nget SaSetup --guid sa-setup --raw --out back.bin\n' >session
head -c 1002 /dev/zero | tr '\0' '\167' >sa.bin
"$tool" --board board.json shell <session >/dev/null 2>&1 || fail "the SaSetup session failed"
[ "$(byte back.bin 250)" = 11 ] || fail "the refused SaSetup byte 250 reads $(byte back.bin 250), not the board's 11"
[ "$(byte back.bin 1001)" = 77 ] || fail "the SaSetup byte 1001 the board took reads $(byte back.bin 1001)"

echo '{"items": {"0x800000000000700B": "5"}}' >odd.json
set +e
"$tool" --board odd.json list >/dev/null 2>err
status=$?
set -e
[ "$status" = 2 ] || fail "a --board file with an odd hex value exited $status, not 2"
grep -qF "0x800000000000700B" err || fail "the --board error does not name the item: $(cat err)"

if [ "$failures" -ne 0 ]; then
  echo "board_cli.sh: $failures failure(s)" >&2
  exit 1
fi
echo "board_cli.sh: all passed"
