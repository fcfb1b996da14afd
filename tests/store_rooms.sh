#!/usr/bin/env bash
# The operating system fills a 16 KiB store with variables of its own
# until refused. A KEK-signed
# dbx update of up to the key reserve and a new boot option then both fit,
# whichever comes first, at this boot and at the next.
set -euo pipefail
source "$(dirname "$0")/support/cli_helpers.sh"
vendor=11111111-2222-3333-4444-555555555555

for k in PK KEK; do
  openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=store rooms $k/" \
    -keyout $k.key -out $k.crt 2>/dev/null
done
# A signature list of SHA-256 hashes of about $1 bytes.
hash_list() {
  python3 - "$1" >"$2" <<'PY'
import struct, sys, uuid
count = (int(sys.argv[1]) - 28) // 48
sha256 = uuid.UUID("c1c41626-504c-4092-aca9-41f936934328").bytes_le
body = b"".join(uuid.UUID(int=0).bytes_le + bytes([i % 256]) * 32 for i in range(count))
sys.stdout.buffer.write(sha256 + struct.pack("<III", 28 + len(body), 0, 48) + body)
PY
}
option=$(printf '01000000%s' "$(head -c 100 /dev/zero | od -An -tx1 -v | tr -d ' \n')")
big_option=$(printf '01000000%s' "$(head -c 296 /dev/zero | od -An -tx1 -v | tr -d ' \n')")
hash_list 1500 dbx.esl
head -c 300 /dev/zero >own.bin

expect 0 init --force --size 0x4000
expect 0 enroll --pk PK.crt --kek KEK.crt --db KEK.crt
for n in 0000 0001 0002; do expect 0 set Boot$n --hex "$option"; done
expect 0 set BootOrder --hex 000001000200
for n in $(seq 40); do echo "set OsVar$n --guid $vendor --data-file own.bin"; done >own.txt
expect 1 --phase runtime shell <own.txt
contains err EFI_OUT_OF_RESOURCES
expect 0 get OsVar1 --guid $vendor
expect 1 get OsVar40 --guid $vendor
cp nvram.img full.img

dbx() { expect 0 --phase runtime enroll --dbx dbx.esl --sign-key KEK.key --sign-cert KEK.crt; }
boot_option() { expect 0 --phase runtime set "$1" --hex "$option"; }

echo "-- the dbx update first, then a boot option, and another at the next boot"
dbx
boot_option Boot0052
boot_option Boot0053
echo "-- a boot option first, then the dbx update"
cp full.img nvram.img
boot_option Boot0052
dbx
# Neither left out anything, and the operating system's own stays.
for n in 0000 0001 0002 0052; do expect 0 get Boot$n; done
expect 0 get OsVar1 --guid $vendor
[ "$(value BootOrder)" = 000001000200 ] || fail "BootOrder: $(value BootOrder)"
echo "-- past the boot room, a boot option leaves the key reserve"
cp full.img nvram.img
for n in $(seq 20 40); do echo "set Boot00$n --hex $big_option"; done >boot.txt
expect 1 --phase runtime shell <boot.txt
contains err EFI_OUT_OF_RESOURCES
dbx
finish store_rooms
