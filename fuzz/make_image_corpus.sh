#!/usr/bin/env bash
# Writes the seed corpus of image_fuzz into fuzz/corpus-image/ with the
# smmvar tool: images of two 8 KiB areas and of one, fresh, written,
# compacted, cut by a power loss in a write, and with the other area in
# use. Each seed is byte 0 (bit 0: a spare; bits 1-4: NvramModeFlags) and
# the image.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tool=${SMMVAR_TOOL:-$root/build/cli/smmvar}
out=$root/fuzz/corpus-image
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
rm -f "$out"/*.bin
vendor=7d2c1a4e-5f60-4b7a-9c3d-2e1f0a9b8c7d
seed() {  # seed NAME SHAPE IMAGE
  { printf "\\x$(printf %02x "$2")"; cat "$3"; } >"$out/$1.bin"
}
cd "$work"
"$tool" --image two.img init --size 0x2000 >/dev/null
seed fresh-two 1 two.img
seed fresh-two-mfg $((1 | 1 << 1)) two.img
seed fresh-two-defaults-first $((1 | 4 << 1)) two.img
"$tool" --image one.img init --size 0x2000 --no-spare >/dev/null 2>&1
seed fresh-one 0 one.img
for i in 1 2 3; do
  "$tool" --image two.img set "Var$i" --guid "$vendor" --hex "0102030405060708" >/dev/null
  "$tool" --image two.img set Timeout --u16 "$i" >/dev/null
  "$tool" --image one.img set "Var$i" --guid "$vendor" --attrs 'NV|BS' --string "value $i" >/dev/null
done
"$tool" --image two.img set BootOrder --hex 00000100 >/dev/null
"$tool" --image two.img set BootOrder --hex 0200 --append >/dev/null
seed written-two 1 two.img
seed written-one 0 one.img
"$tool" --image two.img delete Var2 --guid "$vendor" >/dev/null
"$tool" --image two.img compact >/dev/null
seed compacted-two 1 two.img
cp two.img cut.img
"$tool" --image cut.img --cut-after 20 set Var1 --guid "$vendor" --hex 0a0b0c >/dev/null 2>&1 || true
seed cut-in-write 1 cut.img
cp two.img cut2.img
"$tool" --image cut2.img --cut-after 3 compact >/dev/null 2>&1 || true
seed cut-in-compaction 1 cut2.img
"$tool" --image one.img delete Var1 --guid "$vendor" >/dev/null
seed deleted-one $((8 << 1)) one.img
# Both areas' State bytes (F + 0x17 of each) programmed to 0: no usable
# area, and the old area's byte already lacks the bits its retirement clears.
cp two.img damaged.img
printf '\x00' | dd of=damaged.img bs=1 seek=$((0x5f)) conv=notrunc 2>/dev/null
printf '\x00' | dd of=damaged.img bs=1 seek=$((0x2000 + 0x5f)) conv=notrunc 2>/dev/null
seed both-states-damaged 1 damaged.img
ls "$out" | wc -l
