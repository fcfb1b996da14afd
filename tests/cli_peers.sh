#!/usr/bin/env bash
# What the peers' tools write and read, understood as they mean it:
# sbvarsign's time stamps, OVMF-shaped firmware JSON, images that differ
# only in authentication data, device paths as efibootmgr -v prints them,
# efivar's GUID names and efivarfs file names on the command line, and
# '-' for standard input.
set -euo pipefail
source "$(dirname "$0")/support/cli_helpers.sh"
cleanup() {
  mountpoint -q "$work/m" 2>/dev/null && fusermount3 -u "$work/m"
  rm -rf "$work"
}
trap cleanup EXIT
G=8be4df61-93ca-11d2-aa0d-00e098032b8c
vendor=abcdef01-2345-6789-abcd-ef0123456789
certdb=d9c1b6da-10bd-4b04-8ffc-b4afa0cb3b5d
have_keys=no
command -v openssl >/dev/null && command -v cert-to-efi-sig-list >/dev/null && have_keys=yes
if [ $have_keys = yes ]; then
  for k in PK db; do
    openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=test $k/" \
      -keyout $k.key -out $k.crt 2>/dev/null
  done
  cert-to-efi-sig-list db.crt db.esl
fi

echo "-- a time stamp that is no date"
if [ $have_keys = yes ] && command -v sbvarsign >/dev/null; then
  expect 0 init
  sbvarsign --key db.key --cert db.crt --output db.auth db db.esl >/dev/null
  # sbvarsign 0.9.4 counts the month from 0 (January is 0): set the month
  # byte, so that the case holds in every month.
  for month in 0 13; do
    python3 -c "import sys; b = bytearray(open('db.auth', 'rb').read()); b[2] = $month; open('bad.auth', 'wb').write(b)"
    expect 1 set db --attrs 'NV|BS|RT|AT' --data-file bad.auth
    contains err "the time stamp is not a valid date (month $month)"
  done
else
  echo "sbvarsign or openssl missing: skipped"
fi

echo "-- OVMF-shaped firmware JSON"
# As OVMF's files hold it: "certdb", its variable driver's own time-based
# variable, next to the variables anyone writes.
cat >ovmf.json <<JSON
{"version": 2, "variables": [
  {"name": "certdb", "guid": "$certdb", "attr": 39, "data": "04000000",
   "time": "00000000000000000000000000000000", "digest": "$(printf '0%.0s' $(seq 64))"},
  {"name": "Timeout", "guid": "$G", "attr": 7, "data": "0300"},
  {"name": "Mine", "guid": "$vendor", "attr": 7, "data": "2a"}]}
JSON
expect 0 init --force
expect 0 import --json ovmf.json --no-delete
contains err "skipped \"certdb\" $certdb"
contains err "takes only writes that signer signed"
[ "$(value Timeout)" = 0300 ] && [ "$(value Mine --guid $vendor)" = 2a ] || fail "import --json left the others out"
# An image that holds certdb, imported from a file without it: kept.
expect 0 --image ovmf.img init --from-json ovmf.json
python3 -c "
import json; d = json.load(open('ovmf.json'))
d['variables'] = [v for v in d['variables'] if v['name'] != 'certdb']
d['variables'][0]['data'] = '0400'
json.dump(d, open('no-certdb.json', 'w'))"
expect 0 --image ovmf.img import --json no-certdb.json
contains err "kept \"certdb\" $certdb"
[ "$(value Timeout --image ovmf.img)" = 0400 ] || fail "the import without certdb did not go on"
# The same file again: certdb is as stored, nothing to say.
expect 0 --image ovmf.img import --json ovmf.json
! grep -q certdb err || fail "an unchanged certdb was reported: $(cat err)"
# '-' is standard input, as it is standard output for export --json.
rm -f stdin.img
"$tool" --image stdin.img init --from-json - <ovmf.json >out 2>err || fail "init --from-json -: $(cat err)"
[ "$(value Mine --image stdin.img --guid $vendor)" = 2a ] || fail "init --from-json - lost Mine"
sed 's/"data": "2a"/"data": "2b"/' ovmf.json | "$tool" --image stdin.img import --json - >out 2>err ||
  fail "import --json -: $(cat err)"
[ "$(value Mine --image stdin.img --guid $vendor)" = 2b ] || fail "import --json - did not write Mine"

echo "-- diff of authentication data"
if [ $have_keys = yes ]; then
  expect 0 --image a.img init
  expect 0 --image a.img enroll --db db.crt --pk PK.crt
  expect 0 --image a.img export dir
  sleep 1.1  # the import writes the current time, a second later
  expect 0 --image b.img init
  expect 0 --image b.img import dir
  expect 1 diff a.img b.img
  contains out 'changed "PK" global: time stamp 20'
  contains out 'changed "db" security-db: time stamp 20'
  expect 1 --json diff a.img b.img
  json_field "sorted(c['name'] for c in d['changes'] if c['a']['time'] != c['b']['time'])" >names
  grep -q "'PK'" names && grep -q "'db'" names || fail "diff --json times: $(cat out)"
  expect 0 diff a.img a.img
else
  echo "openssl or efitools missing: skipped"
fi

echo "-- names on the command line"
expect 0 init --force
# efivar -L's names: the short one, in braces or not, and the symbol.
expect 0 set MokFoo --guid shim --u8 1
expect 0 get MokFoo --guid efi_guid_shim
expect 0 get MokFoo --guid '{shim}'
contains out "605dab50-e046-4300-abb6-3dd810dd8b23"
expect 2 get db --guid no-such-name
contains err "a name efivar -L lists"
expect 0 get "Timeout-$G"
contains out "Timeout"
contains out "5 seconds"
expect 0 set "Mine-$vendor" --u8 7
[ "$(value Mine --guid $vendor)" = 07 ] || fail "set with an efivarfs file name"

echo "-- device paths as efibootmgr -v prints them"
# Load options over IPv4, IPv6 and an eMMC card, written by the tool and
# read by efibootmgr -v through a mount.
python3 - <<'PY'
import struct
def node(t, s, body): return struct.pack("<BBH", t, s, len(body) + 4) + body
paths = {
    "5": node(3, 12, bytes([192, 168, 1, 2, 192, 168, 1, 1]) + struct.pack("<HHH", 68, 67, 17) +
              bytes([1, 192, 168, 1, 254, 255, 255, 255, 0])),
    "6": node(3, 13, bytes([0xfe, 0x80] + [0] * 13 + [1]) + bytes([0x20, 1, 0xd, 0xb8] + [0] * 11 + [1]) +
              struct.pack("<HHH", 546, 547, 17) + bytes([0, 64]) + bytes(16)),
    "7": node(3, 29, bytes([0])),
}
for number, path in paths.items():
    path += bytes([0x7f, 0xff, 4, 0])
    text = ("Net" + number).encode("utf-16-le") + b"\0\0"
    open("option" + number, "wb").write(struct.pack("<IH", 1, len(path)) + text + path)
PY
declare -A ours
for n in 5 6 7; do
  expect 0 set Boot000$n --data-file option$n
  expect 0 get Boot000$n
  ours[$n]=$(sed -n 's/^  device path: //p' out)
  case "${ours[$n]}" in *"Path("*|"") fail "Boot000$n: nodes left raw: ${ours[$n]}" ;; esac
done
if command -v efibootmgr >/dev/null && [ -c /dev/fuse ] && command -v fusermount3 >/dev/null; then
  mkdir m
  if "$tool" mount m >/dev/null 2>&1; then
    EFIVARFS_PATH=$work/m/ efibootmgr -v >log 2>&1 || true
    fusermount3 -u m
    for n in 5 6 7; do
      theirs=$(sed -n "s/^Boot000$n\* Net$n\t//p" log)
      [ -n "$theirs" ] && [ "${ours[$n]}" = "$theirs" ] ||
        fail "Boot000$n: get: '${ours[$n]}'; efibootmgr -v: '$theirs'"
    done
  else
    echo "FUSE cannot mount here: efibootmgr -v comparison skipped"
  fi
fi

finish "peer tools' files"
