#!/usr/bin/env bash
# The Linux tools live on an image: efibootmgr, efivar and plain file
# writes over `smmvar mount`, each checked through the tool afterwards; a
# write killed at every flash event; import all-or-nothing; firmware JSON
# round trips (authenticated variables included) and diff. The mount tests
# skip, saying so, where FUSE cannot mount.
set -euo pipefail
source "$(dirname "$0")/support/cli_helpers.sh"
loop=""
cleanup() {
  mountpoint -q "$work/m" 2>/dev/null && fusermount3 -u "$work/m"
  [ -n "$loop" ] && losetup -d "$loop"
  rm -rf "$work"
}
trap cleanup EXIT
mkdir m
fuse=no
G=8be4df61-93ca-11d2-aa0d-00e098032b8c
vendor=abcdef01-2345-6789-abcd-ef0123456789

mounted() { "$tool" "$@" mount m >out 2>err || { fail "mount: $(cat err)"; return 1; }; }
unmount() { fusermount3 -u m; }

echo "-- firmware JSON and diff"
expect 0 init
expect 0 set Everywhere --guid $vendor --hex 0102
expect 0 set Gone --guid $vendor --hex 01
expect 0 export --json store.json
python3 -c "
import json; d = json.load(open('store.json')); assert d['version'] == 2
v = {x['name']: x for x in d['variables']}
assert v['Everywhere'] == {'name': 'Everywhere', 'guid': '$vendor', 'attr': 7, 'data': '0102'}, v['Everywhere']
assert 'SetupMode' not in v" || fail "export --json: $(head -c 300 store.json)"
expect 0 --image copy.img init --from-json store.json
expect 0 diff nvram.img copy.img
cp nvram.img base.img
expect 0 set Everywhere --guid $vendor --hex 03
expect 0 delete Gone --guid $vendor
expect 0 set New --guid $vendor --u8 1
expect 1 diff base.img nvram.img
contains out "changed \"Everywhere\" $vendor"
contains out "added \"New\" $vendor"
expect 1 --json diff base.img nvram.img
python3 -c "
import json; d = json.load(open('out')); c = {x['name']: x['change'] for x in d['changes']}
assert c == {'Everywhere': 'changed', 'New': 'added', 'Gone': 'removed'}, c" ||
  fail "diff --json: $(cat out)"
# Importing the first store again undoes the changes; the diff is empty.
expect 0 import --json store.json
contains out "deleted \"New\" $vendor"
expect 0 diff base.img nvram.img
# A file made by hand in the peers' format.
cat >peer.json <<JSON
{"version": 2, "variables": [
  {"name": "PeerVar", "guid": "$vendor", "attr": 7, "data": "deadbeef"},
  {"name": "Timeout", "guid": "$G", "attr": 7, "data": "0a00"}]}
JSON
expect 0 import --json peer.json --no-delete
[ "$(value PeerVar --guid $vendor)" = deadbeef ] || fail "hand-made JSON: PeerVar"
[ "$(value Timeout)" = 0a00 ] || fail "hand-made JSON: Timeout"
expect 0 --image peer.img init --from-json peer.json --size 0x10000 --no-spare
[ "$(value PeerVar --image peer.img --guid $vendor)" = deadbeef ] || fail "init --from-json"
# Authenticated variables keep their data and time stamps both ways.
if command -v openssl >/dev/null && command -v cert-to-efi-sig-list >/dev/null; then
  for k in PK KEK db; do
    openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=test $k/" \
      -keyout $k.key -out $k.crt 2>/dev/null
  done
  expect 0 --image keys.img init
  expect 0 --image keys.img enroll --db db.crt --kek KEK.crt --pk PK.crt
  expect 0 --image keys.img export --json keys.json
  expect 0 --image keys2.img init --from-json keys.json
  expect 0 diff keys.img keys2.img
  expect 0 --image keys2.img export --json keys2.json
  python3 -c "
import json
a, b = (sorted(json.load(open(f))['variables'], key=lambda v: (v['guid'], v['name'])) for f in ('keys.json', 'keys2.json'))
assert a == b" || fail "the rebuilt store exports otherwise: $(diff keys.json keys2.json | head)"
  grep -q '"time": "e' keys.json && grep -q '"name": "PK"' keys.json || fail "no time stamps in keys.json"
  # In user mode an unsigned key change is refused, and refused whole.
  python3 -c "
import json; d = json.load(open('keys.json'))
for v in d['variables']:
    if v['name'] == 'db': v['data'] = v['data'][:-2] + ('00' if v['data'][-2:] != '00' else '01')
d['variables'].insert(0, {'name': 'First', 'guid': '$vendor', 'attr': 7, 'data': '01'})
json.dump(d, open('changed.json', 'w'))"
  cp keys.img keys.before
  expect 1 --image keys.img import --json changed.json
  contains err 'import refused: updated "db"'
  cmp -s keys.img keys.before || fail "a refused import changed the image"
else
  echo "openssl or efitools missing: authenticated JSON round trip skipped"
fi

echo "-- import: all or nothing"
expect 0 init --force
rm -rf d && expect 0 export d
printf '\7\0\0\0\1' >"d/Aaa-$vendor"
printf '\7\0\0\0' >"d/Zzz-$G"  # an empty value of an unknown global name: refused
echo notes >d/README
cp nvram.img before.img
expect 0 import d --dry-run
contains out "would be created \"Aaa\" $vendor"
contains err "d/README: not a Name-GUID variable file; skipped"
cmp -s nvram.img before.img || fail "import --dry-run changed the image"
expect 1 import d
contains err "Zzz"
contains err "there is no \"Zzz\" to delete"  # why it was refused
contains err "nothing was imported"
cmp -s nvram.img before.img || fail "a refused import changed the image"
for bad in '\7\0\0' '\7\1\0\0x'; do
  rm -f "d/Zzz-$G"
  printf "$bad" >"d/Bad-$vendor"
  expect 1 import d
  cmp -s nvram.img before.img || fail "an import with a bad file changed the image"
done
rm "d/Bad-$vendor"
expect 0 import d
contains out "created \"Aaa\" $vendor"

echo "-- the Linux tools over a mount"
expect 0 init --force
if [ ! -c /dev/fuse ] || ! command -v fusermount3 >/dev/null ||
  ! "$tool" mount m >out 2>err || ! mountpoint -q m; then
  echo "FUSE cannot mount here (/dev/fuse, fusermount3): mount tests skipped"
else
  fuse=yes
  # The mount holds the image's exclusive lock until it is unmounted:
  # another run answers at once, naming the mount and its process.
  start=$SECONDS
  for command in "set Timeout --u16 1" "list"; do
    # shellcheck disable=SC2086
    expect 3 $command
    contains err "mounted on $work/m by process"
    contains err "fusermount3 -u $work/m"
  done
  [ $((SECONDS - start)) -lt 10 ] || fail "a run waited for the mount's lock"
  export EFIVARFS_PATH=$work/m/
  if command -v efibootmgr >/dev/null && command -v sfdisk >/dev/null && truncate -s 64M disk.img &&
    printf 'label: gpt\nsize=32M, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n' | sfdisk -q disk.img &&
    loop=$(losetup -f --show disk.img 2>/dev/null); then
    {
      efibootmgr -c -d "$loop" -p 1 -L Linux -l '\EFI\debian\shimx64.efi' &&
        efibootmgr -c -d "$loop" -p 1 -L Other -l '\EFI\other.efi' &&
        efibootmgr -o 0001 && efibootmgr -b 0000 -B && efibootmgr -n 0001 && efibootmgr -t 9
    } >log 2>&1 || fail "efibootmgr: $(cat log)"
    efibootmgr -v >log 2>&1
    grep -q 'Boot0001\* Other.*HD(1,GPT' log || fail "efibootmgr -v: $(cat log)"
    unmount
    [ "$(value BootOrder)" = 0100 ] || fail "BootOrder after -o and -B: $(value BootOrder)"
    expect 1 get Boot0000
    [ "$(value BootNext)" = 0100 ] || fail "BootNext after -n"
    [ "$(value Timeout)" = 0900 ] || fail "Timeout after -t 9"
    mounted
    efibootmgr -N >log 2>&1 && efibootmgr -T >>log 2>&1 || fail "efibootmgr -N -T: $(cat log)"
    unmount
    expect 1 get BootNext
    run --json list
    python3 -c "
import json; v = {(x['name'], x.get('store')) for x in json.load(open('out'))['variables']}
assert ('Timeout', 'main') not in v, v" || fail "Timeout still in the main store after -T"
    losetup -d "$loop"
    loop=""
  else
    echo "loop devices or sfdisk not usable: efibootmgr boot entries skipped"
    unmount
  fi
  if command -v efivar >/dev/null; then
    mounted
    printf 'hello world' >long.bin
    printf 'hi' >short.bin
    printf 'XY' >more.bin
    efivar -n "$vendor-Greeting" -w -f long.bin -t 7 >log 2>&1 || fail "efivar -w: $(cat log)"
    efivar -n "$vendor-Greeting" -w -f short.bin >log 2>&1 || fail "efivar -w shorter: $(cat log)"
    efivar -n "$vendor-Greeting" -a -f more.bin >log 2>&1 || fail "efivar -a: $(cat log)"
    efivar -l >log 2>&1
    grep -q "$vendor-Greeting" log || fail "efivar -l: $(cat log)"
    [ "$(stat -c %s "m/Greeting-$vendor")" = 8 ] || fail "stat size of Greeting"
    unmount
    [ "$(value Greeting --guid $vendor)" = 68695859 ] || fail "efivar -w shorter, -a: $(value Greeting --guid $vendor)"
  fi
  # As on efivarfs: an open file is deleted at once, a refused create leaves
  # nothing, and the times are real ones.
  mounted
  printf '\7\0\0\0\1' >"m/Open-$vendor"
  exec 4<"m/Open-$vendor"
  rm "m/Open-$vendor" 2>log || fail "deleting an open file: $(cat log)"
  exec 4<&-
  printf '\5\0\0\0\1' >"m/Refused-$vendor" 2>/dev/null && fail "RT without BS was accepted"
  ls m >log
  ! grep -q "Open-\|Refused-" log || fail "a deleted or refused file is listed: $(grep 'Open-\|Refused-' log)"
  [ "$(stat -c %Y "m/Timeout-$G")" -gt $(($(date +%s) - 600)) ] || fail "the mount's times are not real"
  unmount
  expect 1 get Open --guid $vendor
  # An acknowledged write survives the mount being killed.
  "$tool" mount m --foreground >out 2>err &
  pid=$!
  for _ in $(seq 50); do mountpoint -q m && break; sleep 0.1; done
  printf '\7\0\0\0\x2a' >"m/Kept-$vendor" || fail "write through the mount"
  kill -9 $pid
  wait $pid 2>/dev/null || true
  fusermount3 -u -z m 2>/dev/null || true
  [ "$(value Kept --guid $vendor)" = 2a ] || fail "an acknowledged write was lost with the mount"

  # A write killed at every flash event leaves the old value or the new.
  expect 0 set Cut --guid $vendor --hex 0102
  cp nvram.img cut-base.img
  run --cut-after 100000000 set Cut --guid $vendor --hex 030405
  events=$(sed -n 's/.*made only \([0-9]*\) flash events.*/\1/p' err)
  boot_events=$(cp cut-base.img probe.img && "$tool" --image probe.img --cut-after 100000000 list 2>&1 |
    sed -n 's/.*made only \([0-9]*\) flash events.*/\1/p')
  for cut in $(seq $((boot_events + 1)) "$events"); do
    cp cut-base.img cut.img
    "$tool" --image cut.img --cut-after "$cut" mount m --foreground >out 2>err &
    pid=$!
    for _ in $(seq 50); do mountpoint -q m && break; sleep 0.05; done
    printf '\7\0\0\0\3\4\5' >"m/Cut-$vendor" 2>/dev/null && fail "the write of cut $cut succeeded"
    wait $pid && fail "the mount of cut $cut ended without a power cut"
    # A mount left behind answers "Transport endpoint is not connected".
    ls m >/dev/null 2>&1 && ! mountpoint -q m || fail "the mount of cut $cut is left behind after the cut"
    fusermount3 -u -z m 2>/dev/null || true
    got=$(value Cut --image cut.img --guid $vendor)
    [ "$got" = 0102 ] || [ "$got" = 030405 ] || fail "after a cut at $cut the value is '$got'"
  done
fi

echo "-- mokutil and efitools over a mount of an image with keys"
if [ "$fuse" = yes ] && [ -e KEK.key ] && command -v mokutil >/dev/null; then
  expect 0 --image keys.img mount m
  EFIVARFS_PATH=$work/m/ mokutil --sb-state >log 2>&1 || fail "mokutil --sb-state: $(cat log)"
  unmount
  contains log "SecureBoot enabled"
  # efitools reads /sys/firmware/efi/efivars only, and finds efivarfs in the
  # output of mount(8): in a private mount namespace the mount goes there,
  # and a mount(8) in front of the system's names the FUSE type of that one
  # mount as efivarfs (not of other runs' mounts the namespace inherited,
  # which efitools would take if they came first).
  mkdir bin
  printf '#!/bin/sh\n/usr/bin/mount "$@" | sed "s| on /sys/firmware/efi/efivars type fuse\\.efivarfs | on /sys/firmware/efi/efivars type efivarfs |"\n' >bin/mount
  chmod +x bin/mount
  openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=test db2/" \
    -keyout db2.key -out db2.crt 2>/dev/null
  efivars=/sys/firmware/efi/efivars
  if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
    unshare -m bash -c "
      set -e
      mount --make-rprivate / && mount -t tmpfs none /sys/firmware && mkdir -p $efivars
      '$tool' --image keys.img mount $efivars >/dev/null
      trap 'fusermount3 -u $efivars' EXIT
      export PATH=$work/bin:\$PATH
      efi-readvar -v PK
      efi-updatevar -a -c db2.crt -k KEK.key db" >log 2>&1 || fail "efi-readvar, efi-updatevar: $(cat log)"
    contains log "CN=test PK"
    expect 0 --image keys.img keys
    contains out 'subject "test db"'
    contains out 'subject "test db2"'  # appended by efi-updatevar, signed with the KEK
  else
    echo "no private mount namespace here: efitools over a mount skipped"
  fi
else
  echo "FUSE, the keys or mokutil missing: mokutil and efitools over a mount skipped"
fi

finish "mount tests"
