#!/usr/bin/env bash
# Secure Boot end to end through the smmvar tool: keys made with openssl,
# signature lists and .auth files made with efitools (cert-to-efi-sig-list,
# sign-efi-sig-list), then the same flows with the tool's own signing
# (enroll --sign-key). Every refusal must leave the image byte for byte as
# it was. Uses build/cli/smmvar when it exists, else ./smmvar; SMMVAR_TOOL
# overrides.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tool=${SMMVAR_TOOL:-$root/build/cli/smmvar}
[ -x "$tool" ] || tool="$root/smmvar"
tool=$(readlink -f "$tool")
for needed in openssl cert-to-efi-sig-list sign-efi-sig-list; do
  command -v "$needed" >/dev/null || { echo "secure_boot_cli.sh: $needed missing (tools/install-deps.sh installs it)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
unset SMMVAR_IMAGE

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
run() { set +e; "$tool" "$@" >out 2>err; status=$?; set -e; }
expect() {
  local want=$1; shift
  run "$@"
  [ "$status" = "$want" ] || fail "smmvar $* exited $status, not $want: $(head -c 400 err)"
}
contains() { grep -qF -- "$2" "$1" || fail "$1 of the last command lacks '$2': $(head -c 400 "$1")"; }
byte_of() {  # byte_of NAME [--guid G]: the first byte of the value, in hex
  "$tool" get "$@" --out - | od -An -tx1 -N1 | tr -d ' '
}
# refused WHAT ARGS...: the write is refused with EFI_SECURITY_VIOLATION and
# the image stays as it was.
refused() {
  local what=$1; shift
  cp nvram.img before.img
  expect 1 "$@"
  contains err EFI_SECURITY_VIOLATION
  cmp -s before.img nvram.img || fail "$what: the refused write changed the image"
}

owner=11111111-2222-3333-4444-555555555555
for k in PK KEK db db2 stranger; do
  openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=test $k/" \
    -keyout $k.key -out $k.crt 2>/dev/null
  cert-to-efi-sig-list -g $owner $k.crt $k.esl >/dev/null
done
auth() {  # auth [-a] [-t TIME] SIGNER VAR ESL OUT: sign-efi-sig-list with SIGNER's key
  local opts=()
  while [ "${1#-}" != "$1" ]; do
    if [ "$1" = -t ]; then opts+=(-t "$2"); shift 2; else opts+=("$1"); shift; fi
  done
  sign-efi-sig-list "${opts[@]}" -k "$1.key" -c "$1.crt" "$2" "$3" "$4" >/dev/null
}
AT='NV|BS|RT|AT'

echo "-- efitools: enrolment from setup mode to user mode"
expect 0 init
auth -t '2024-01-01 00:00:00' KEK db db.esl db.auth
auth -t '2024-01-01 00:00:00' PK KEK KEK.esl KEK.auth
auth -t '2024-01-01 00:00:00' PK PK PK.esl PK.auth
[ "$(byte_of SetupMode)" = 01 ] || fail "a fresh image is not in setup mode"
expect 0 set db --guid security-db --attrs "$AT" --data-file db.auth
expect 0 set KEK --attrs "$AT" --data-file KEK.auth
expect 0 set PK --attrs "$AT" --data-file PK.auth
[ "$(byte_of SetupMode)" = 00 ] || fail "SetupMode is not 0 after PK"
[ "$(byte_of SecureBoot)" = 01 ] || fail "SecureBoot is not 1 after PK"
expect 0 keys
contains out 'deployment mode: user (0)'
contains out 'subject "test PK"'
contains out 'subject "test KEK"'
contains out 'subject "test db"'
contains out 'time stamp 2024-01-01T00:00:00Z'

echo "-- efitools: a db append signed with the KEK key, and what is refused"
auth -a -t '2024-01-02 00:00:00' KEK db db2.esl db2-append.auth
expect 0 set db --guid security-db --attrs "$AT" --data-file db2-append.auth --append
expect 0 --json keys
python3 -c "import json; d=json.load(open('out')); assert len(d['databases']['db']['lists']) == 2" ||
  fail "db does not hold two lists after the append"
refused "replayed" set db --guid security-db --attrs "$AT" --data-file db.auth
contains err 'time stamp not later than the stored one'
cp db2-append.auth torn.auth
printf '\x5a' | dd of=torn.auth bs=1 seek=$(($(stat -c %s torn.auth) - 1)) conv=notrunc 2>/dev/null
refused "a payload byte changed" set db --guid security-db --attrs "$AT" --data-file torn.auth --append
auth -t '2024-01-03 00:00:00' stranger db db2.esl foreign.auth
refused "signed outside KEK and PK" set db --guid security-db --attrs "$AT" --data-file foreign.auth
contains err 'not signed by a key in KEK or PK'
auth -t '2024-01-03 00:00:00' KEK db db2.esl as-dbx.auth
refused "a db .auth written as dbx" set dbx --guid security-db --attrs "$AT" --data-file as-dbx.auth
auth -t '2023-06-01 00:00:00' KEK db db2.esl older.auth
refused "an older time stamp" set db --guid security-db --attrs "$AT" --data-file older.auth
cp nvram.img before.img
auth -a -t '2023-06-01 00:00:00' KEK db db.esl repeat.auth
expect 0 set db --guid security-db --attrs "$AT" --data-file repeat.auth --append
cmp -s before.img nvram.img || fail "an append of a certificate already in db wrote something"

echo "-- efitools: compaction and a power cycle keep the keys"
expect 0 compact
refused "replayed after the compaction" set db --guid security-db --attrs "$AT" --data-file db.auth
auth -a -t '2024-01-04 00:00:00' KEK db stranger.esl stranger-append.auth
expect 0 set db --guid security-db --attrs "$AT" --data-file stranger-append.auth --append

echo "-- efitools: a PK deletion signed with PK returns to setup mode"
: > empty
sign-efi-sig-list -t '2024-01-05 00:00:00' -k PK.key -c PK.crt PK empty delete-pk.auth >/dev/null
expect 0 set PK --attrs "$AT" --data-file delete-pk.auth
[ "$(byte_of SetupMode)" = 01 ] || fail "SetupMode is not 1 after the PK deletion"
expect 0 keys
contains out 'deployment mode: setup (1)'
contains out 'PK: absent'

echo "-- enroll: the same flows with the tool's own signing"
rm -f nvram.img
expect 0 init
expect 0 enroll --db db.crt --kek KEK.crt --pk PK.crt --owner $owner
[ "$(byte_of SetupMode)" = 00 ] || fail "enroll did not reach user mode"
expect 0 --json keys
python3 -c "
import json; d=json.load(open('out'))
assert d['setup_mode'] == 0 and d['secure_boot'] == 1, d
assert d['databases']['PK']['lists'][0]['entries'][0]['owner'] == '$owner'
assert d['databases']['db']['lists'][0]['entries'][0]['subject_cn'] == 'test db'" || fail "keys --json after enroll"
refused "an unsigned append in user mode" enroll --db db2.crt --append
contains err 'sign with --sign-key'
refused "signed outside KEK and PK" enroll --db db2.crt --append --sign-key stranger.key --sign-cert stranger.crt
refused "KEK signed by KEK" enroll --kek db2.crt --append --sign-key KEK.key --sign-cert KEK.crt
contains err 'not signed by the key in PK'
expect 0 enroll --db db2.crt --append --sign-key KEK.key --sign-cert KEK.crt
cp nvram.img before.img
expect 0 enroll --db db2.crt --append --sign-key KEK.key --sign-cert KEK.crt
cmp -s before.img nvram.img || fail "enroll of a certificate already in db wrote something"
expect 0 enroll --dbx db.esl --sign-key PK.key --sign-cert PK.crt
refused "a PK deletion signed by KEK" enroll --delete-pk --sign-key KEK.key --sign-cert KEK.crt
expect 0 enroll --delete-pk --sign-key PK.key --sign-cert PK.crt
[ "$(byte_of SetupMode)" = 01 ] || fail "enroll --delete-pk did not return to setup mode"

echo "-- a PK whose value cannot be read: the board stays in user mode"
rm -f nvram.img
expect 0 init --no-spare --size 0x10000
expect 0 enroll --db db.crt --kek KEK.crt --pk PK.crt --owner $owner
# PK's TrailerSize (the record's last two bytes) made larger than the record.
python3 - nvram.img <<'PY2'
import struct, sys
path = sys.argv[1]
image = bytearray(open(path, "rb").read())
at, pk = 96, None
while image[at:at + 4] == b"NVAR":
    size, flags = struct.unpack_from("<H", image, at + 4)[0], image[at + 9]
    if flags & 0x88 == 0x80 and image[at + 11:at + 14] == b"PK\0":
        pk = at
    at += size
size = struct.unpack_from("<H", image, pk + 4)[0]
struct.pack_into("<H", image, pk + size - 2, 0xFFFE)
open(path, "wb").write(image)
PY2
expect 0 keys
contains out 'deployment mode: user (0)'
contains out 'SetupMode: 0'
contains out 'SecureBoot: 1'
refused "a stranger's PK, unsigned" enroll --pk stranger.crt
refused "a stranger's KEK, unsigned" enroll --kek stranger.crt --append
refused "a PK deletion, unsigned" enroll --delete-pk
expect 1 check
contains out 'the variable "PK": its value cannot be located'

echo "-- enroll --microsoft and the phase past ready-to-boot"
rm -f nvram.img
expect 0 init
expect 0 enroll --microsoft --pk PK.crt
expect 0 --json keys
python3 -c "
import json; d=json.load(open('out'))
kek = [e['subject_cn'] for l in d['databases']['KEK']['lists'] for e in l['entries']]
db = [e['subject_cn'] for l in d['databases']['db']['lists'] for e in l['entries']]
assert 'Microsoft Corporation KEK CA 2011' in kek and len(kek) == 2, kek
assert 'Microsoft Windows Production PCA 2011' in db and len(db) == 5, db
assert all(e['owner'] == '77fa9abd-0359-4d32-bd60-28f4e78f784b'
           for l in d['databases']['db']['lists'] for e in l['entries'])" || fail "enroll --microsoft"
expect 0 --phase ready-to-boot keys
contains out 'pre-boot phase: ended'
printf 'keys\nready-to-boot\nkeys\nquit\n' > script
set +e; "$tool" shell < script > out 2>err; status=$?; set -e
[ "$status" = 0 ] || fail "shell with ready-to-boot exited $status: $(head -c 300 err)"
[ "$(grep -c 'pre-boot phase: open' out)" = 1 ] && [ "$(grep -c 'pre-boot phase: ended' out)" = 1 ] ||
  fail "the shell's ready-to-boot did not end the pre-boot phase"

if [ "$failures" -ne 0 ]; then
  echo "secure_boot_cli.sh: $failures failure(s)" >&2
  exit 1
fi
echo "secure_boot_cli.sh: all passed"
