#!/usr/bin/env bash
# Replays a long session of the smmvar tool over fresh images and writes
# what every command printed (stdout, stderr, exit status, and a digest of
# the image after a write) into one log, so that two builds of the tool can
# be compared byte for byte:
#
#   tools/replay-cli.sh build-old/cli/smmvar old.log
#   tools/replay-cli.sh build/cli/smmvar new.log
#   diff old.log new.log
#
# Every command runs as text and again under --json over the same image.
# The keys are made once with openssl and kept in $REPLAY_KEYS (default
# build/replay-keys), so that runs compare; time stamps of authenticated
# writes are the only text replaced (by TIME).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tool=$(readlink -f "${1:?usage: replay-cli.sh TOOL LOG}")
log=$(readlink -f "${2:?usage: replay-cli.sh TOOL LOG}")
keys=${REPLAY_KEYS:-$root/build/replay-keys}
mkdir -p "$keys"
keys=$(readlink -f "$keys")
for k in PK KEK db; do
  [ -s "$keys/$k.crt" ] ||
    openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=replay $k/" \
      -keyout "$keys/$k.key" -out "$keys/$k.crt" 2>/dev/null
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$keys"/*.crt "$keys"/*.key .
unset SMMVAR_IMAGE
: >"$log"
digests=1  # off once enroll has stamped the store with the time of day

scrub() { sed -E 's/[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z/TIME/g'; }

# one ARGS...: runs the tool once (standard input from $input) and logs it.
one() {
  local status
  "$tool" "$@" <"${input:-/dev/null}" >out 2>err
  status=$?
  {
    echo "=== smmvar $*"
    echo "--- exit $status"
    echo "--- stdout"
    scrub <out
    echo "--- stderr"
    scrub <err
    if [ "$digests" = 1 ] && [ -e nvram.img ]; then echo "--- nvram.img $(md5sum <nvram.img | cut -c1-32)"; fi
  } >>"$log"
}
# both ARGS...: text, then --json over the image as it was before.
both() {
  [ -e nvram.img ] && cp nvram.img before.replay
  one "$@"
  [ -e before.replay ] && cp before.replay nvram.img
  one --json "$@"
  rm -f before.replay
}
# shell TEXT: a shell session with TEXT as its input, as text and as JSON.
session() {
  printf '%b' "$1" >session.in
  input=session.in both shell
  input=
}

vendor=5f6e1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b

# Usage and help, without an image.
one
one --version
one --help
one --help-all
for c in list get set delete info map compact migrate install-areas check export import keys \
  enroll init mount diff shell help; do
  one help "$c"
  one "$c" --help
done
both lsit
both help lsit
both --mode x list
both --phase nowhere list
both --cut-after 0 list
both --board missing.json list
both --area 1:2 list
both list --bogus
both get
both get Timeout --guid nonsense
both get ''
both set Timeout
both set Timeout --u16 1 --u8 2
both set Timeout --attrs 'NV|XX' --u16 3
both set Timeout --hex abc
both set Timeout --u8 256
both set Timeout --utf16 ''
both delete
both enroll
both enroll --owner nonsense --db db.crt
both enroll --sign-key KEK.key
both enroll --sign-cert KEK.crt
both enroll --pk PK.crt --delete-pk
both enroll --pk PK.crt --append
both export
both export dir --json x.json
both import
both import dir --json x.json
both install-areas --main 0x1000
both install-areas --main x --size 0x40000
both install-areas --main 0 --size y
both install-areas --main 0 --size 0x40000 --spare z
both migrate
both diff a.img
both init --size 0x1800
both init --size nonsense
both --area 0:0x40000 init
# Empty values: given for a value form, --attrs and a size, not given for
# the rest.
both set Timeout --hex ''
both set Timeout --attrs '' --u16 1
both init --size ''
both install-areas --main 0 --size 0x40000 --spare ''
both export ''
both import ''
both help ''
both enroll --pk ''

# Reading without an image: the built-in factory image.
both list
both get PlatformLang
both info
both keys
both check
both map
both set Timeout --u16 3
both --image missing.img list

# A fresh image.
both init
both init
both --image small.img init --size 0x10000 --no-spare
both --image small.img list
both --image small.img info
both list
both info
both check
both map
both map --svg map.svg
one map --svg -
both keys
both get Timeout --guid ''
both get Timeout --guid '' --out ''
both map --svg ''
both export --json ''
both --image empty-json.img init --from-json ''
both --image empty-json.img init --force --size 0x20000 --no-spare
printf 'raw\000bytes\377' >data.bin
for form in "--hex 0a0B:0c" "--string eng" "--utf16 ab" "--u8 0x7f" "--u16 258" "--u32 0x11223344" \
  "--u64 1" "--data-file data.bin" "--hex ''"; do
  eval "both set Form --guid $vendor $form"
  both get Form --guid $vendor
done
input=data.bin both set Form --guid $vendor --data-file -
input=
both set Form --guid $vendor --data-file missing.bin
both set Named --guid $vendor --attrs 'NV,BS' --u8 1
both set Named --guid $vendor --attrs 0x3 --append --u8 2
both get Named --guid $vendor
both get Named --guid $vendor --raw
both get Named --guid $vendor --out named.bin
both get Named --guid $vendor --out -
both get Missing --guid $vendor
both set Timeout --attrs NV --u16 1
both set BootOrder --hex 0000
both get BootOrder
both get Lang
both get PlatformLang
both delete Named --guid $vendor
both delete Named --guid $vendor
both delete Missing
both set db --u8 1
both get db
both --phase runtime set Volatile --guid $vendor --attrs 'BS' --u8 1
both --phase runtime set NvRt --guid $vendor --u8 1
both --phase locked list
both --phase ready-to-boot keys
both --verbose get Timeout
both --cut-after 3 set Cut --guid $vendor --u8 1
both --cut-after 100000 set Cut --guid $vendor --u8 1
both --mode 8 set Memory --guid $vendor --u8 1
both compact
both info
both check
mkdir -p exported
both export exported
both export exported
ls exported >>"$log"
both export --json vars.json
one export --json -
cp nvram.img other.img
"$tool" --image other.img set Extra --guid $vendor --u32 5 >/dev/null 2>&1
"$tool" --image other.img delete Form --guid $vendor >/dev/null 2>&1
both diff nvram.img other.img
both diff nvram.img nvram.img
both diff nvram.img missing.img
mkdir -p other-export
"$tool" --image other.img export other-export >/dev/null 2>&1
both import other-export --dry-run
both import other-export --no-delete --dry-run
both import other-export
both import missing-dir
"$tool" --image other.img export --json other.json >/dev/null 2>&1
both import --json other.json --dry-run
both import --json other.json
both import --json missing.json
both --image fromjson.img init --from-json vars.json
both --image fromjson.img list
both --image fromjson.img init --force --from-json missing.json
echo '{"items": {"1": "01"}, "refused": [2]}' >board.json
both --board board.json list
echo 'not json' >bad-board.json
both --board bad-board.json list

# Shell sessions.
session 'list\nget Timeout\nset Shell --guid '$vendor' --string "two words"\nget Shell --guid '$vendor'\nbogus\nset Shell\nhelp\nhelp set\nset --help\necho "unbalanced\n# a comment\n\nquit\nlist\n'
session 'lock Timeout\nready-to-lock\nset Timeout --u16 1\ndelete Timeout\nready-to-boot\narm-write-guard\nexit-boot-services\nenter-runtime\nset Timeout --u16 2\nreboot\nset Timeout --u16 9\nget Timeout\n'
session 'init\nmount x\ndiff a b\nshell\nset Form --guid '$vendor' --data-file -\nlock\nexport\nimport\nenroll --pk PK.crt --delete-pk\n'
session 'check\ninfo\nkeys\nmap\ncompact\n'

# Secure Boot: the time of day is in every authenticated write from here.
digests=0
both enroll --db db.crt
both enroll --kek KEK.crt --db missing.crt
both enroll --db db.crt --kek KEK.crt --pk PK.crt
both keys
both enroll --db db.crt --append
both enroll --db db.crt --append --sign-key KEK.key --sign-cert KEK.crt
both enroll --sign-key missing.key --sign-cert KEK.crt --db db.crt
both enroll --delete-pk --sign-key PK.key --sign-cert PK.crt
both keys
both enroll --microsoft
both enroll --db db.crt --owner '' --sign-key '' --sign-cert '' --append
both get KEK
both get db
both set PK --u8 1
both delete KEK

# Firmware updates.
digests=1
rm -f nvram.img
"$tool" init >/dev/null 2>&1
"$tool" set Keep --guid $vendor --u8 4 >/dev/null 2>&1
"$tool" --image new.img init --size 0x20000 >/dev/null 2>&1
cp new.img new.orig
both migrate new.img --dry-run
both migrate new.img --out updated.img
both migrate new.img --new-area 0:0x20000:0x20000 --dry-run
both migrate new.img --new-area nonsense
both migrate new.img --new-area '' --out '' --dry-run
both migrate missing.img
both migrate new.img --write-back --dry-run
cp new.orig new.img
both migrate new.img --write-back
both list
"$tool" --image area.img init --no-spare >/dev/null 2>&1
python3 - <<'EOF'
board = open('nvram.img', 'rb').read()
area = open('area.img', 'rb').read()
open('moved.img', 'wb').write(board + area + b'\xff' * 0x40000)
EOF
"$tool" --image moved.img --area 0:0x40000:0x40000 --json check >/dev/null 2>&1
cp moved.img moved.orig
both --image moved.img --area 0:0x40000:0x40000 install-areas --main 0x80000 --spare 0xC0000 --size 0x40000
both --image moved.img --area 0x80000:0x40000:0xC0000 list
cp moved.orig moved.img
both --image moved.img --area 0:0x40000:0x40000 install-areas --main 0 --size 0x40000
both --image moved.img install-areas --main 0x80000 --size 0x3000
echo "=== end" >>"$log"
