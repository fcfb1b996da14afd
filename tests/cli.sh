#!/usr/bin/env bash
# End-to-end tests of the smmvar tool: the built binary over image files in
# a temporary directory, the real efibootmgr and efivar over an exported
# directory, a shell session through a pipe, power cuts during writes and a
# compaction. Uses build/cli/smmvar when it exists (./test.sh builds it),
# else ./smmvar; SMMVAR_TOOL overrides.
set -euo pipefail
source "$(dirname "$0")/support/cli_helpers.sh"

echo "-- a fresh checkout: no image"
expect 0 list
contains out "PlatformLang"
contains out "StdDefaults"
contains err "built-in factory image"
[ ! -e nvram.img ] || fail "list without an image wrote one"
expect 0 --json info
[ "$(json_field "d['status'], d['builtin_image']")" = "EFI_SUCCESS True" ] ||
  fail "--json does not mark the built-in image: $(cat out)"
expect 3 set Timeout --u16 3
contains err "nvram.img"
# Only the default image falls back: a path the user names must exist.
expect 3 --image missing.img --json list
[ "$(json_field "d['command'], d['status'], 'builtin_image' in d")" = "list error False" ] ||
  fail "--image missing.img list: $(cat out)"
contains err "missing.img: No such file or directory"
SMMVAR_IMAGE=nvram.img expect 3 list
expect 2 lsit
contains err "unknown command 'lsit': did you mean 'list'?"
expect 0 --version
grep -qE '^smmvar [0-9]+\.[0-9]+\.[0-9]+$' out || fail "--version: $(cat out)"
expect 0 help set
contains out "Global options"
contains out "Example:"
expect 2 set Timeout --attrs 'NV|XX' --u16 3  # the command line is checked first
expect 3 --area 0:0x40000 list

echo "-- init"
expect 0 init
[ "$(stat -c %s nvram.img)" = $((0x80000)) ] || fail "init did not write two areas of 0x40000"
cp nvram.img fresh.img
expect 1 init
contains err "--force"
same_file nvram.img fresh.img "init without --force changed the image"
expect 0 --image small.img init --size 0x10000 --no-spare
[ "$(stat -c %s small.img)" = $((0x10000)) ] || fail "init --size --no-spare"
expect 0 --image small.img list
contains out "Timeout"
expect 2 init --force --size 0x1800
expect 0 list
contains out "StdDefaults"
grep -E '^Lang +8be4df61-93ca-11d2-aa0d-00e098032b8c +NV\|BS\|RT \(0x7\) +4 +StdDefaults$' out \
  >/dev/null || fail "list does not show Lang from the defaults: $(cat out)"

echo "-- set and get in each data form"
vendor=5f6e1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b
printf 'raw\000bytes\377' >data.bin
while read -r form arg hex; do
  expect 0 set Form --guid "$vendor" "$form" "$arg"
  [ "$(value Form --guid "$vendor")" = "$hex" ] || fail "set $form $arg gave $(value Form --guid "$vendor")"
done <<'EOF'
--hex 0a0B:0c 0a0b0c
--string eng 656e6700
--utf16 ab 610062000000
--u8 0x7f 7f
--u16 258 0201
--u32 0x11223344 44332211
--u64 1 0100000000000000
--data-file data.bin 726177006279746573ff
EOF
expect 0 set Form --guid "$vendor" --data-file - <data.bin
[ "$(value Form --guid "$vendor")" = "$(od -An -tx1 -v data.bin | tr -d ' \n')" ] ||
  fail "--data-file - did not read standard input"
expect 2 set Form --guid "$vendor" --u8 256
expect 2 set Form --guid "$vendor" --hex abc
expect 2 set Form --guid "$vendor" --hex 01 --u8 1
expect 2 set Form --guid "$vendor"

echo "-- attributes by name and by number, append, delete"
expect 0 set Named --guid "$vendor" --attrs 'NV,BS' --u8 1
expect 0 get Named --guid "$vendor"
contains out "NV|BS (0x3)"
expect 0 set Numbered --guid "$vendor" --attrs 7 --u8 1
expect 0 get Numbered --guid "$vendor"
contains out "NV|BS|RT (0x7)"
expect 0 set Numbered --guid "$vendor" --attrs 7 --hex 02 --append
[ "$(value Numbered --guid "$vendor")" = "0102" ] || fail "append gave $(value Numbered --guid "$vendor")"
expect 0 delete Numbered --guid "$vendor"
expect 1 get Numbered --guid "$vendor"
contains err "error: get \"Numbered\" $vendor: Not Found (EFI_NOT_FOUND)"
cp nvram.img before.img
for attrs in 'NV|XX' '' 'NV||BS' 0x1000000000; do
  expect 2 set Bad --guid "$vendor" --attrs "$attrs" --u8 1
  [ -s err ] || fail "--attrs '$attrs' gave no message"
done
expect 2 get Bad --guid not-a-guid
expect 2 frobnicate
same_file nvram.img before.img "usage errors changed the image"

echo "-- refused requests leave the image as it was"
expect 1 set Unlisted --u8 1
contains err "Invalid Parameter (EFI_INVALID_PARAMETER)"
expect 1 set Timeout --attrs 'NV|BS' --u16 1
expect 1 delete Missing --guid "$vendor"
same_file nvram.img before.img "a refused request changed the image"
expect 0 get Timeout
expect 0 list
expect 0 info
expect 0 check
same_file nvram.img before.img "a command that only reads changed the image"

echo "-- unreadable and unrecognised images"
head -c 65536 /dev/urandom >noise.img
cp noise.img noise.orig
expect 3 --image noise.img set Timeout --u16 1
expect 3 --image noise.img list
same_file noise.img noise.orig "an unrecognised image was changed"
head -c 1000 /dev/zero >odd.img
expect 3 --image odd.img list
expect 3 --image missing.img delete Timeout
expect 3 --area 0x1000:0x40000 list
expect 2 --area 0x1000 list
SMMVAR_IMAGE=small.img "$tool" get Timeout >out 2>err || fail "\$SMMVAR_IMAGE is not used"

echo "-- JSON output"
expect 0 --json list
python3 -m json.tool out >/dev/null || fail "list --json does not parse"
[ "$(json_field "[v['store'] for v in d['variables'] if v['name']=='Lang'][0]")" = "StdDefaults" ] ||
  fail "list --json: Lang does not come from StdDefaults"
json_field "[ (v['name'], v['guid'], v['attr'], v['attr_names'], v['size']) for v in d['variables']]" \
  >/dev/null || fail "list --json lacks a documented field"
expect 0 --json get Timeout
[ "$(json_field "d['data'], d['attr'], d['attr_names'], d['size']")" = "0500 7 NV|BS|RT 2" ] ||
  fail "get --json: $(cat out)"
expect 1 --json get Missing --guid "$vendor"
[ "$(json_field "d['status']")" = "EFI_NOT_FOUND" ] || fail "a failure under --json: $(cat out)"

echo "-- info agrees with QueryVariableInfo"
check_info() {
  expect 0 --json info
  python3 - <<'EOF' || fail "info figures: $(cat out)"
import json
d = json.load(open('out'))
nv, store = d['non_volatile'], d['store']
assert nv['maximum_storage'] == store['size'] == 0x40000, d
assert nv['maximum_variable_size'] == max(0, min(nv['remaining_storage'], 0xFFFF) - 26), d
# QueryVariableInfo measures the store as a compaction would leave it: the
# live variables' records and GuidTable, and one GuidTable entry kept back.
assert nv['remaining_storage'] == (store['size'] - store['header_length'] - store['compacted_bytes']
                                   - 16 * (store['compacted_guid_count'] + 1)), d
assert store['free_bytes'] - 16 <= nv['remaining_storage'], d
assert store['record_bytes'] >= store['live_bytes'] >= store['compacted_bytes'] > 0, d
assert store['live_bytes'] + store['garbage_bytes'] == store['record_bytes'], d
assert d['volatile']['maximum_storage'] == 0x10000, d
assert (d['main_area']['picked'], d['main_area']['state_byte'], d['main_area']['state']) in (
    (True, 0xF0, 'in use'), (False, 0xE0, 'retired')), d
EOF
}
check_info
for i in 1 2 3 4 5 6 7 8; do
  expect 0 set Churn --guid "$vendor" --hex "$(printf '%02x' "$i")$(head -c 1500 /dev/zero | od -An -tx1 -v | tr -d ' \n')"
done
check_info

echo "-- phases"
expect 0 set BootOnly --guid "$vendor" --attrs 'NV|BS' --u8 1
expect 0 set Everywhere --guid "$vendor" --attrs 'NV|BS|RT' --u8 1
cp nvram.img before.img
expect 1 --phase runtime get BootOnly --guid "$vendor"
expect 1 --phase runtime set BootOnly --guid "$vendor" --attrs 'NV|BS' --u8 2
expect 0 --phase runtime get Everywhere --guid "$vendor"
expect 0 --phase runtime list
grep -q BootOnly out && fail "runtime list shows a boot-service-only variable"
same_file nvram.img before.img "refused runtime requests changed the image"
expect 0 --phase runtime set Everywhere --guid "$vendor" --attrs 'NV|BS|RT' --u8 2
expect 0 set RuntimeGone --guid "$vendor" --u8 1
expect 0 --phase runtime delete RuntimeGone --guid "$vendor"
expect 1 get RuntimeGone --guid "$vendor"
expect 1 --phase runtime delete BootOnly --guid "$vendor"
expect 0 get BootOnly --guid "$vendor"
[ "$(value Everywhere --guid "$vendor")" = "02" ] || fail "runtime set"
# Memory-overwrite screening starts at ready-to-lock.
expect 0 --phase dxe set MemoryOverwriteRequestControl --guid mor --u8 2
expect 1 --phase locked set MemoryOverwriteRequestControl --guid mor --u8 2
expect 1 --phase locked delete MemoryOverwriteRequestControlLock --guid mor-lock
contains err "EFI_WRITE_PROTECTED"
expect 0 --phase locked set MemoryOverwriteRequestControl --guid mor --u8 1
expect 2 --phase later list

echo "-- verbose shows each request and its status"
expect 0 --verbose get Timeout
contains err 'GET_VARIABLE "Timeout" 8be4df61-93ca-11d2-aa0d-00e098032b8c (global) room 2: Success (EFI_SUCCESS)'
contains err "Buffer Too Small (EFI_BUFFER_TOO_SMALL)"

echo "-- a shell session in one boot"
printf '%s\n' \
  'get Timeout' \
  'ready-to-lock' \
  'set MemoryOverwriteRequestControlLock --guid mor-lock --u8 1' \
  'set MemoryOverwriteRequestControl --guid mor --u8 1' \
  'lock Timeout' \
  "set 'Shell Var' --guid $vendor --string \"two words\"" \
  'reboot' \
  'ready-to-lock' \
  'set MemoryOverwriteRequestControl --guid mor --u8 1' \
  'get MemoryOverwriteRequestControlLock --guid mor-lock' \
  'nonsense' \
  'enter-runtime' \
  "get BootOnly --guid $vendor" |
  "$tool" --json shell >out 2>err && fail "a shell with failures exited 0" || true
python3 - <<'EOF' || fail "shell results: $(cat out) $(cat err)"
import json
lines = [json.loads(line) for line in open('out')]
got = [(r['command'], r['status']) for r in lines]
assert got == [('get', 'EFI_SUCCESS'), ('ready-to-lock', 'EFI_SUCCESS'),
               ('set', 'EFI_SUCCESS'), ('set', 'EFI_ACCESS_DENIED'), ('lock', 'EFI_ACCESS_DENIED'),
               ('set', 'EFI_SUCCESS'),
               ('reboot', 'EFI_SUCCESS'), ('ready-to-lock', 'EFI_SUCCESS'),
               ('set', 'EFI_SUCCESS'), ('get', 'EFI_SUCCESS'), ('shell', 'usage'),
               ('enter-runtime', 'EFI_SUCCESS'), ('get', 'EFI_NOT_FOUND')], got
assert lines[9]['data'] == '00', lines[9]  # the lock is 0 again after the reboot
EOF
[ "$(value 'Shell Var' --guid "$vendor")" = "74776f20776f72647300" ] || fail "the shell's write was not kept"

echo "-- a shell session with a variable policy and the setup lock"
printf '%s\n' \
  "set Locked --guid $vendor --u8 1" \
  "lock Locked --guid $vendor" \
  "set Locked --guid $vendor --u8 2" \
  'ready-to-lock' \
  "set Locked --guid $vendor --u8 3" \
  'set SecureBootEnable --guid f0a30bc7-af08-4556-99c4-001009c93a44 --u8 1' \
  'exit-boot-services' \
  'set SecureBootEnable --guid f0a30bc7-af08-4556-99c4-001009c93a44 --u8 0' \
  "get Locked --guid $vendor" |
  "$tool" --json shell >out 2>err && fail "a shell with refusals exited 0" || true
python3 - <<'EOF' || fail "policy shell results: $(cat out) $(cat err)"
import json
lines = [json.loads(line) for line in open('out')]
got = [(r['command'], r['status']) for r in lines]
# The lock request becomes a policy that is enforced once the check is
# locked at ready-to-lock; the setup variables are read-only for the
# boot-time half after exit of boot services.
assert got == [('set', 'EFI_SUCCESS'), ('lock', 'EFI_SUCCESS'), ('set', 'EFI_SUCCESS'),
               ('ready-to-lock', 'EFI_SUCCESS'), ('set', 'EFI_WRITE_PROTECTED'),
               ('set', 'EFI_SUCCESS'), ('exit-boot-services', 'EFI_SUCCESS'),
               ('set', 'EFI_WRITE_PROTECTED'), ('get', 'EFI_SUCCESS')], got
assert lines[8]['data'] == '02', lines[8]
EOF

echo "-- check on a clean and a damaged image"
expect 0 check
contains out "consistent"
expect 0 --json check
[ "$(json_field "d['consistent']")" = "True" ] || fail "check --json on a clean image"
cp nvram.img damaged.img
# Program zeros into the free space right after the records of the area in use.
python3 - <<'EOF'
import json
d = json.load(open('out'))
area = d['main_area'] if d['main_area']['picked'] else d['spare_area']
at = area['offset'] + d['store']['header_length'] + d['store']['record_bytes']
with open('damaged.img', 'r+b') as f:
    f.seek(at)
    f.write(b'\0' * 32)
open('damaged.at', 'w').write('0x%X' % at)
EOF
cp damaged.img damaged.orig
expect 1 --image damaged.img check
contains out "NOT consistent"
# check names where the damage is, what it is and what repairs it.
contains out "$(cat damaged.at) (store offset "
contains out "): programmed free space, 32 bytes: "
contains out "repair: the next write compacts the store first"
expect 1 --image damaged.img --json check
[ "$(json_field "[(hex(p['offset']), p['kind'], p['blocks_writes']) for p in d['problems']]")" = \
  "[('$(cat damaged.at | tr A-F a-f)', 'programmed free space', True)]" ] || fail "check --json problems: $(cat out)"
same_file damaged.img damaged.orig "check changed the image"
expect 0 --image damaged.img set Timeout --u16 4
expect 0 --image damaged.img check

echo "-- power cuts"
# A cut while a variable is updated: the next command opens the image and
# finds the old value or the new one.
for cut in 1 3 8 15; do
  cp nvram.img cut.img
  expect 4 --image cut.img --cut-after "$cut" set Everywhere --guid "$vendor" --u8 9
  contains err "power cut"
  got=$(value Everywhere --image cut.img --guid "$vendor")
  [ "$got" = "02" ] || [ "$got" = "09" ] || fail "after a cut at $cut the value is '$got'"
done
# Under --json the interrupted request is marked as a power cut.
cp nvram.img cut.img
expect 4 --image cut.img --json --cut-after 3 set Everywhere --guid "$vendor" --u8 9
[ "$(json_field "d['command'], d['status'], d['flash_event'], d['efi_status']")" = \
  "set power-cut 3 EFI_DEVICE_ERROR" ] || fail "a cut under --json: $(cat out)"
# Cuts all through a compaction: every variable keeps its value.
cp nvram.img base.img
cp nvram.img measure.img
rm -rf before.d && expect 0 --image base.img export before.d
run --image measure.img --cut-after 100000000 compact
[ "$status" = 0 ] || fail "compact: $(cat err)"
events=$(sed -n 's/.*made only \([0-9]*\) flash events.*/\1/p' err)
[ -n "$events" ] && [ "$events" -gt 100 ] || fail "compact reports no flash event count: $(cat err)"
for cut in 1 2 64 65 66 $((events / 3)) $((events / 2)) $((events - 2)) $((events - 1)) "$events"; do
  cp base.img cut.img
  expect 4 --image cut.img --cut-after "$cut" compact
  rm -rf after.d
  expect 0 --image cut.img export after.d
  diff -r before.d after.d >/dev/null ||
    fail "a cut at $cut of $events in a compaction changed the variables: $(diff -r before.d after.d | head -5)"
done
expect 0 --cut-after 100000000 set Timeout --u16 5
contains err "no power cut"

echo "-- efibootmgr and efivar over an exported image"
if command -v efibootmgr >/dev/null && command -v efivar >/dev/null; then
  python3 - <<'EOF'
import struct
def option(description, path):
    name = path.encode('utf-16-le') + b'\0\0'
    file_path = struct.pack('<BBH', 4, 4, 4 + len(name)) + name + struct.pack('<BBH', 0x7F, 0xFF, 4)
    return (struct.pack('<IH', 1, len(file_path)) + description.encode('utf-16-le') + b'\0\0' +
            file_path)
open('linux.opt', 'wb').write(option('Linux', r'\EFI\debian\shimx64.efi'))
open('shell.opt', 'wb').write(option('UEFI Shell', r'\EFI\BOOT\BOOTX64.EFI'))
EOF
  expect 0 set Boot0001 --data-file linux.opt
  expect 0 set Boot0002 --data-file shell.opt
  expect 0 set BootOrder --hex '0100 0200'
  rm -rf efi && expect 0 export efi
  EFIVARFS_PATH=efi/ efibootmgr -v >listing 2>&1 || fail "efibootmgr -v: $(cat listing)"
  grep -q 'Boot0001\* Linux' listing || fail "efibootmgr -v: $(cat listing)"
  grep -q 'BootOrder: 0001,0002' listing || fail "efibootmgr -v: $(cat listing)"
  EFIVARFS_PATH=efi/ efivar -l >listing 2>&1 || fail "efivar -l: $(cat listing)"
  grep -q '8be4df61-93ca-11d2-aa0d-00e098032b8c-Boot0002' listing || fail "efivar -l: $(cat listing)"
  grep -q "$vendor-Everywhere" listing || fail "efivar -l: $(cat listing)"
  {
    EFIVARFS_PATH=efi/ efibootmgr -t 7 &&
      EFIVARFS_PATH=efi/ efibootmgr -o 0002,0001 &&
      EFIVARFS_PATH=efi/ efibootmgr -n 0002 &&
      EFIVARFS_PATH=efi/ efibootmgr -b 0001 -A
  } >listing 2>&1 || fail "efibootmgr changes: $(cat listing)"
  expect 0 import efi
  contains out 'updated "Timeout" global'
  contains out 'created "BootNext" global'
  [ "$(value Timeout)" = "0700" ] || fail "Timeout after efibootmgr -t 7: $(value Timeout)"
  [ "$(value BootOrder)" = "02000100" ] || fail "BootOrder after efibootmgr -o: $(value BootOrder)"
  [ "$(value BootNext)" = "0200" ] || fail "BootNext after efibootmgr -n: $(value BootNext)"
  [ "$(value Boot0001 | cut -c1-8)" = "00000000" ] || fail "Boot0001 still active"
  [ "$(value Boot0002 | cut -c1-8)" = "01000000" ] || fail "Boot0002 no longer active"
  # What efibootmgr wrote, decoded by the tool.
  expect 0 get BootOrder
  contains out "  Boot0002, Boot0001"
  expect 0 get Boot0001
  contains out "  description: Linux"
  contains out "  attributes: 0x0 (boot)"
  contains out '  device path: File(\EFI\debian\shimx64.efi)'
  expect 0 get Boot0001 --raw
  grep -q 'description' out && fail "get --raw decodes"
  expect 0 --json get Timeout
  [ "$(json_field "d['decoded']['kind'], d['decoded']['seconds']")" = "timeout 7" ] ||
    fail "get --json does not decode Timeout: $(cat out)"
  rm "efi/Form-$vendor"
  expect 0 import efi --no-delete
  expect 0 get Form --guid "$vendor"
  expect 0 import efi
  contains out "deleted \"Form\" $vendor"
  expect 1 get Form --guid "$vendor"
else
  echo "efibootmgr or efivar missing: skipped"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "cli tests passed"
