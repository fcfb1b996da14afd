#!/usr/bin/env bash
# End-to-end tests of the smmvar tool over stores that are full or damaged:
# a write that does not fit is refused and loses nothing, an essential one
# makes room and the tool names what the room cost; a byte programmed in
# the free space is found and said where.
set -euo pipefail
source "$(dirname "$0")/support/cli_helpers.sh"
vendor=7d2c1a4e-5f60-4b7a-9c3d-2e1f0a9b8c7d
value500=$(printf 'ab%.0s' $(seq 1 500))

echo "-- a full store refuses a write and keeps every variable"
for spare in "" --no-spare; do
  rm -f full.img
  expect 0 --image full.img init --size 0x10000 $spare
  # About 118 variables of 500 bytes fill the 64 KiB store beside the
  # factory's variables ("Setup" alone takes 3388 bytes); later ones are
  # refused.
  accepted=0
  {
    for i in $(seq 1 130); do echo "set V$i --guid $vendor --hex $value500"; done
    echo quit
  } | "$tool" --image full.img shell >out 2>err || true
  accepted=$(grep -c '^set "V' out || true)
  refused=$(grep -c 'Out of Resources' err || true)
  [ "$accepted" -ge 110 ] && [ $((accepted + refused)) = 130 ] ||
    fail "init $spare: $accepted writes accepted, $refused refused, of 130: $(head -c 300 err)"
  expect 0 --image full.img list
  [ "$(grep -c '^V[0-9]' out)" = "$accepted" ] ||
    fail "init $spare: $(grep -c '^V[0-9]' out) of the $accepted acknowledged variables are listed"
  expect 1 --image full.img set Late --guid "$vendor" --hex "$value500"
  contains err "Out of Resources"
  expect 0 --image full.img get V1 --guid "$vendor"
done

echo "-- an essential variable makes room, and the tool names what it cost"
expect 0 --image full.img set ConOut --hex "$(printf 'cd%.0s' $(seq 1 1000))"
contains err "the compaction left out \"V1\" $vendor"
left_out=$(grep -c 'left out' err)
expect 0 --image full.img get ConOut
contains out "1000 bytes"
expect 0 --image full.img list
[ $(( $(grep -c '^V[0-9]' out) + left_out )) -ge "$accepted" ] || fail "variables gone without a word"

echo "-- a programmed byte in the free space: check says where, the next write is right"
expect 0 --image stray.img init --no-spare --size 0x10000
expect 0 --image stray.img --json check
cursor=$((96 + $(json_field "d['store']['record_bytes']")))
printf '\000' | dd of=stray.img bs=1 seek=$((cursor + 3)) conv=notrunc status=none
expect 1 --image stray.img check
contains out "$(printf '0x%X' $((cursor + 3))) (store offset $(printf '0x%X' $((cursor + 3)))): programmed free space"
expect 0 --image stray.img set Coffee --guid "$vendor" --hex c0ffee
[ "$(SMMVAR_IMAGE=stray.img value Coffee --guid "$vendor")" = c0ffee ] ||
  fail "Coffee reads $(SMMVAR_IMAGE=stray.img value Coffee --guid "$vendor") after a stray byte"
expect 0 --image stray.img check

echo "-- a record whose data cannot be located: one lost variable, not a lost store"
expect 0 --image lost.img init --no-spare --size 0x10000
expect 0 --image lost.img set Other --guid "$vendor" --hex 07
# A committed "Lost" with the trailer flag and a TrailerSize larger than the
# record, after the last record, with the GUID index of "Other".
python3 - lost.img <<'PY'
import struct, sys
path = sys.argv[1]
image = bytearray(open(path, "rb").read())
at, index = 96, None
while image[at:at + 4] == b"NVAR":
    size = struct.unpack_from("<H", image, at + 4)[0]
    if image[at + 11:at + 17] == b"Other\0":
        index = image[at + 10]
    at += size
record = bytearray(b"NVAR\0\0\xff\xff\xff\x93" + bytes([index]) + b"Lost\0\1\2\3\xff\x7f")
record[4] = len(record)
image[at:at + len(record)] = record
open(path, "wb").write(image)
PY
expect 1 --image lost.img check
contains out 'the variable "Lost": its value cannot be located'
contains out "1 corrupt"
expect 0 --image lost.img get Other --guid "$vendor"
expect 1 --image lost.img get Lost --guid "$vendor"
expect 0 --image lost.img info
expect 1 --image lost.img export exported  # every other variable is exported
contains err '"Lost"'
[ -e "exported/Other-$vendor" ] || fail "export left out Other"
# A compaction carries it as it stands; only the owner's --drop takes it out.
expect 0 --image lost.img compact
expect 1 --image lost.img get Lost --guid "$vendor"
contains err EFI_ABORTED
expect 1 --image lost.img check
contains out "'smmvar compact --drop Lost' drops it"
expect 0 --image lost.img compact --drop Lost --guid "$vendor"
contains out "dropped \"Lost\" $vendor, whose value could not be read"
expect 1 --image lost.img get Lost --guid "$vendor"
contains err EFI_NOT_FOUND
expect 0 --image lost.img check
expect 0 --image lost.img delete Other --guid "$vendor"
expect 0 --image lost.img set New --guid "$vendor" --hex 08

echo "-- both area states damaged: no usable area, and every command says so"
expect 0 --image states.img init --size 0x10000
expect 0 --image states.img set Kept --guid "$vendor" --hex 07
# The State byte of each area's NVRAM file (F + 0x17, F = 72), in pairs
# where the old area's byte lacks bits that its retirement clears.
for pair in "00 00" "01 7f" "7f 00" "00 ff"; do
  set -- $pair
  cp states.img both.img
  printf "\\x$1" | dd of=both.img bs=1 seek=$((0x5f)) conv=notrunc status=none
  printf "\\x$2" | dd of=both.img bs=1 seek=$((0x10000 + 0x5f)) conv=notrunc status=none
  cp both.img both.orig
  expect 1 --image both.img check
  contains out "main  area at 0x0: state 0x$(printf %X $((0x$1))) unusable"
  contains out "no usable area: the next boot re-creates the store empty"
  expect 1 --image both.img --json check
  [ "$(json_field "d['consistent']")" = "False" ] || fail "check --json over states $pair: $(cat out)"
  # The boot re-creates the store empty: the factory's defaults, not Kept.
  expect 0 --image both.img list
  grep -q '^Kept' out && fail "states $pair: a store with no usable area listed Kept"
  expect 1 diff states.img both.img
  contains out 'removed "Kept"'
  same_file both.img both.orig "states $pair: a command changed the image"
done

echo "-- check after a power cut in a write: an uncommitted record is a note, not corruption"
expect 0 --image cut-base.img init
expect 0 --image cut-base.img set Cut --guid "$vendor" --hex 0102
cp cut-base.img probe.img
run --image probe.img --cut-after 100000000 set Cut --guid "$vendor" --hex 030405
events=$(sed -n 's/.*made only \([0-9]*\) flash events.*/\1/p' err)
noted=0
for cut in $(seq 1 "$events"); do
  cp cut-base.img cut.img
  run --image cut.img --cut-after "$cut" set Cut --guid "$vendor" --hex 030405
  run --image cut.img check
  ! grep -q "corrupt record" out || fail "check after a cut at $cut reports corruption: $(cat out)"
  if grep -q "uncommitted record" out; then
    noted=$((noted + 1))
    [ "$status" = 0 ] || fail "check after a cut at $cut with only an uncommitted record exited $status"
    grep -A1 '^notes:' out | grep -q "uncommitted record" || fail "the uncommitted record is not a note: $(cat out)"
  fi
  got=$(value Cut --image cut.img --guid "$vendor")
  [ "$got" = 0102 ] || [ "$got" = 030405 ] || fail "after a cut at $cut Cut reads '$got'"
done
[ "$noted" -gt 0 ] || fail "no cut of the $events left an uncommitted record"

finish "cli store tests"
