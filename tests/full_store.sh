#!/usr/bin/env bash
# A full store through the tool and through a mount: what a compaction
# keeps, and what the operating system can and cannot take.
#  - a PK or dbx whose value cannot be read goes through every compaction
#    as it stood and keeps its effect; only 'compact --drop' drops it;
#  - a write from the operating system that does not fit is refused and
#    drops nothing, locked variables and boot entries included;
#  - its own variables stop at their share, and a boot option and a
#    KEK-signed dbx update of the key reserve still fit;
#  - efibootmgr over a mount of a 16 KiB store: no entry lost, ENOSPC when
#    full, and the mount logs why.
set -euo pipefail
source "$(dirname "$0")/support/cli_helpers.sh"
loop=""
cleanup() {
  mountpoint -q "$work/m" 2>/dev/null && fusermount3 -u "$work/m"
  [ -n "$loop" ] && losetup -d "$loop"
  rm -rf "$work"
}
trap cleanup EXIT
vendor=11111111-2222-3333-4444-555555555555
lacks() { ! grep -qF -- "$2" "$1" || fail "$1 of the last command has '$2': $(head -c 400 "$1")"; }

for k in PK KEK stranger; do
  openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=full store $k/" \
    -keyout $k.key -out $k.crt 2>/dev/null
done
# damage NAME: the TrailerSize of NAME's live head record points past the
# record, so that its value cannot be located while its extent is known.
damage() {
  "$tool" --json map >map.json
  python3 - "$1" <<'EOF'
import json, sys
m = json.load(open("map.json"))
area = m["spare_area"] if m["spare_area"]["picked"] else m["main_area"]
r = [r for r in m["records"] if r.get("name") == sys.argv[1] and r["kind"] == "live head"][0]
with open("nvram.img", "r+b") as f:
    f.seek(area["offset"] + r["offset"] + r["size"] - 2)
    f.write(b"\xff\x7f")
EOF
}
# churn: 70 runtime updates of one 4,000-byte variable, several compactions.
churn() {
  head -c 4000 /dev/zero | tr '\0' 'x' >blob0.bin
  head -c 4000 /dev/zero | tr '\0' 'y' >blob1.bin
  for n in $(seq 70); do echo "set Blob --guid $vendor --data-file blob$((n % 2)).bin"; done >churn.txt
  expect 0 --phase runtime shell <churn.txt
  lacks err "left out"
}

echo "-- an unreadable PK keeps its place and its effect"
expect 0 init
expect 0 enroll --pk PK.crt --kek KEK.crt --db KEK.crt --dbx KEK.crt
damage PK
churn
expect 0 keys
contains out "SetupMode: 0"
contains out "PK: Aborted"
expect 1 --phase runtime enroll --pk stranger.crt
contains err EFI_SECURITY_VIOLATION
expect 0 compact
expect 0 keys
contains out "PK: Aborted"
expect 1 check
contains out "'smmvar compact --drop PK' drops it"
lacks out "'smmvar compact' does it now"
expect 0 compact --drop PK
contains out "setup mode"
expect 0 keys
contains out "SetupMode: 1"
contains out "PK: absent"
expect 1 compact --drop KEK
contains err "its value can be read"

echo "-- an unreadable dbx keeps its revocations in force"
expect 0 init --force
expect 0 enroll --pk PK.crt --kek KEK.crt --db KEK.crt --dbx KEK.crt
damage dbx
churn
expect 0 keys
contains out "dbx: Aborted"
expect 1 --phase runtime enroll --dbx stranger.crt
contains err EFI_SECURITY_VIOLATION

# A signature list of SHA-256 hashes of about $1 bytes.
hash_list() {
  python3 - "$1" >"$2" <<'EOF'
import struct, sys, uuid
count = (int(sys.argv[1]) - 28) // 48
sha256 = uuid.UUID("c1c41626-504c-4092-aca9-41f936934328").bytes_le
body = b"".join(uuid.UUID(int=0).bytes_le + bytes([i % 256]) * 32 for i in range(count))
sys.stdout.buffer.write(sha256 + struct.pack("<III", 28 + len(body), 0, 48) + body)
EOF
}
option=$(printf '01000000%s' "$(head -c 100 /dev/zero | od -An -tx1 -v | tr -d ' \n')")

echo "-- the operating system fills a 16 KiB store with what it may write"
expect 0 init --force --size 0x4000
expect 0 enroll --pk PK.crt --kek KEK.crt --db KEK.crt
for n in 0000 0001 0002; do expect 0 set Boot$n --hex "$option"; done
expect 0 set BootOrder --hex 000001000200
expect 0 --json info
dxe_room=$(json_field "d['non_volatile']['remaining_storage']")
expect 0 --json --phase runtime info
os_room=$(json_field "d['non_volatile']['remaining_storage']")
[ "$os_room" -lt "$dxe_room" ] || fail "the operating system is told $os_room bytes, the firmware $dxe_room"
head -c 300 /dev/zero >own.bin
filled=0
for n in $(seq 100); do
  run --phase runtime set "OsVar$n" --guid $vendor --data-file own.bin
  [ "$status" = 0 ] || break
  filled=$n
done
[ "$filled" -gt 5 ] || fail "the operating system wrote only $filled variables of its own"
[ "$status" = 1 ] || fail "the store took 100 variables of 300 bytes"
contains err EFI_OUT_OF_RESOURCES
contains err "nothing was dropped"
expect 0 --json --phase runtime info
[ "$(json_field "d['non_volatile']['remaining_storage']")" -lt 330 ] || fail "room told after the fill: $(cat out)"
# A boot option and a dbx update of the key reserve (10% of the store)
# still fit, and nothing goes.
expect 0 --phase runtime set Boot0052 --hex "$option"
lacks err "left out"
hash_list 1500 dbx.esl
expect 0 --phase runtime enroll --dbx dbx.esl --sign-key KEK.key --sign-cert KEK.crt
lacks err "left out"
for n in 0000 0001 0002 0052; do expect 0 get Boot$n; done
expect 0 get OsVar1 --guid $vendor
expect 0 get "OsVar$filled" --guid $vendor
[ "$(value BootOrder)" = 000001000200 ] || fail "BootOrder: $(value BootOrder)"

echo "-- locked variables and boot entries stay when the operating system finds no room"
expect 0 init --force --size 0x4000
for n in 0000 0001; do expect 0 set Boot$n --hex "$option"; done
expect 0 set BootOrder --hex 00000100
{
  echo "set OwnerData --guid $vendor --hex 0102"
  echo "lock OwnerData --guid $vendor"
  echo "lock Boot0000"
  echo "lock BootOrder"
  echo ready-to-lock
  echo ready-to-boot
  echo exit-boot-services
  echo enter-runtime
  echo "delete OwnerData --guid $vendor"
  for n in $(seq 60); do echo "set Fill$n --guid $vendor --data-file own.bin"; done
  for n in $(seq 10 99); do echo "set Boot00$n --hex $option"; done
} >locked.txt
expect 1 shell <locked.txt
contains err EFI_WRITE_PROTECTED
contains err EFI_OUT_OF_RESOURCES
lacks err "left out"
for n in 0000 0001; do expect 0 get Boot$n; done
[ "$(value BootOrder)" = 00000100 ] || fail "BootOrder: $(value BootOrder)"
[ "$(value OwnerData --guid $vendor)" = 0102 ] || fail "OwnerData went"
expect 0 get Fill1 --guid $vendor

echo "-- a firmware write of an essential variable makes room, and says for what"
expect 0 init --force --size 0x4000
expect 0 set Boot0000 --hex "$option"
expect 0 set BootOrder --hex 0000
for n in $(seq 60); do echo "set Fill$n --guid $vendor --data-file own.bin"; done >fill.txt
expect 1 shell <fill.txt
contains err EFI_OUT_OF_RESOURCES
head -c 1500 /dev/zero >console.bin
expect 0 set ConOut --data-file console.bin
contains err "left out \"Fill1\" $vendor to make room for the firmware's write of \"ConOut\""
expect 0 get Boot0000
[ "$(value BootOrder)" = 0000 ] || fail "BootOrder: $(value BootOrder)"
expect 1 get Fill1 --guid $vendor

echo "-- efibootmgr over a mount of a 16 KiB store"
if [ ! -c /dev/fuse ] || ! command -v fusermount3 >/dev/null || ! command -v efibootmgr >/dev/null ||
  ! command -v sfdisk >/dev/null; then
  echo "FUSE or efibootmgr missing here: the mount part skipped"
  finish full_store.sh
  exit 0
fi
mkdir m
expect 0 init --force --size 0x4000
truncate -s 64M disk.img
printf 'label: gpt\nsize=32M, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n' | sfdisk -q disk.img
if ! loop=$(losetup -f --show disk.img 2>/dev/null); then
  loop=""
  echo "no loop device here: the mount part skipped"
  finish full_store.sh
  exit 0
fi
"$tool" --phase runtime mount m --foreground >mount.out 2>mount.log &
for _ in $(seq 50); do mountpoint -q m && break; sleep 0.1; done
mountpoint -q m || fail "the mount did not come up: $(cat mount.log)"
export EFIVARFS_PATH=$work/m/
made=0
for n in $(seq 200); do
  if ! efibootmgr -c -d "$loop" -p 1 -L "Entry $n" -l '\EFI\entry.efi' >log 2>&1; then
    grep -q "No space left on device" log || fail "efibootmgr failed, not for room: $(cat log)"
    break
  fi
  made=$n
  if [ "$n" = 60 ]; then
    efibootmgr >listing 2>&1
    [ "$(grep -c '^Boot[0-9A-F]\{4\}' listing)" = 60 ] || fail "entries after sixty: $(cat listing)"
  fi
done
[ "$made" -ge 60 ] || fail "only $made entries fit"
[ "$made" -lt 200 ] || fail "a 16 KiB store took 200 entries"
efibootmgr >listing 2>&1
[ "$(grep -c '^Boot[0-9A-F]\{4\}' listing)" = "$made" ] || fail "entries lost: $(cat listing)"
order=$(grep '^BootOrder' listing | tr ',' '\n' | wc -l)
[ "$order" = "$made" ] || fail "BootOrder holds $order entries, not $made"
fusermount3 -u m
wait
losetup -d "$loop"
loop=""
contains mount.log "refused the write of"
contains mount.log "No space left on device"
lacks mount.log "left out"
expect 0 list
[ "$(grep -c '^Boot[0-9A-F]\{4\} ' out)" = "$made" ] || fail "the image holds other entries: $(cat out)"

finish full_store.sh
