#!/usr/bin/env bash
# Firmware updates through the smmvar tool: migrate carries the enrolled
# keys, the boot options and the other essential variables into a new
# firmware's NVRAM area (of another size), install-areas moves the store to
# new areas inside the same image, and power cuts all through both (at
# chosen flash events; SMMVAR_MIGRATE_SWEEP=full cuts at every one, which
# takes long: each cut is a few runs of the tool).
set -euo pipefail
source "$(dirname "$0")/support/cli_helpers.sh"
command -v openssl >/dev/null || { echo "migrate.sh: openssl missing" >&2; exit 1; }
vendor=5f6e1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b
owner=11111111-2222-3333-4444-555555555555
for k in PK KEK db db2; do
  openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=test $k/" \
    -keyout $k.key -out $k.crt 2>/dev/null
done

# The board: enrolled keys, two boot options of which BootOrder lists one,
# and a variable no update carries.
expect 0 init
expect 0 enroll --db db.crt --kek KEK.crt --pk PK.crt --owner $owner
expect 0 set Boot0001 --hex 01000000
expect 0 set Boot0002 --hex 02000000
expect 0 set BootOrder --u16 1
expect 0 set Other --guid $vendor --u8 7
cp nvram.img board.img
# The essential variables as the board holds them.
preserved="PK KEK BootOrder Boot0001"
for v in $preserved; do value "$v" >"board.$v"; done
value db --guid security-db >board.db

echo "-- migrate into a fresh factory image of another size"
expect 0 --image factory.img init --size 0x20000
cp factory.img fresh.img
expect 0 migrate fresh.img --dry-run
contains out 'carried "PK" global'
cmp -s factory.img fresh.img || fail "--dry-run wrote the new image"
expect 0 --json migrate fresh.img --out updated.img
cmp -s factory.img fresh.img || fail "--out wrote the new image too"
cmp -s board.img nvram.img || fail "migrate without --write-back changed the current image"
python3 -c "
import json; d=json.load(open('out'))
carried = {v['name'] for v in d['carried']}
assert {'PK', 'KEK', 'db', 'BootOrder', 'Boot0001'} <= carried, carried
assert not {'Other', 'Boot0002'} & carried, carried" || fail "migrate --json: $(cat out)"
for v in $preserved; do
  [ "$(value "$v" --image updated.img)" = "$(cat board.$v)" ] || fail "$v was not carried"
done
[ "$(value db --guid security-db --image updated.img)" = "$(cat board.db)" ] || fail "db was not carried"
for v in "Other --guid $vendor" Boot0002; do
  expect 1 --image updated.img get $v
done
cp updated.img migrated.img
expect 0 --image updated.img --json keys
python3 -c "
import json; d=json.load(open('out'))
assert d['setup_mode'] == 0 and d['secure_boot'] == 1, d" || fail "the migrated image is not in user mode: $(cat out)"
expect 0 --image updated.img enroll --db db2.crt --append --sign-key KEK.key --sign-cert KEK.crt
expect 1 --image updated.img enroll --db db2.crt --append
# In place, the default.
cp factory.img inplace.img
expect 0 migrate inplace.img
cmp -s inplace.img migrated.img || fail "migrate in place differs from migrate --out"

echo "-- an image that already holds PK keeps it"
expect 0 --image other.img init --size 0x20000
openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=other PK/" \
  -keyout otherPK.key -out otherPK.crt 2>/dev/null
expect 0 --image other.img enroll --pk otherPK.crt
expect 0 migrate other.img
contains out 'kept the new image'"'"'s own "PK" global'
expect 0 --image other.img keys
contains out 'subject "other PK"'

echo "-- refusals leave both images as they were"
cp factory.img small.img
expect 1 migrate --write-back small.img
contains err EFI_BAD_BUFFER_SIZE
cmp -s factory.img small.img || fail "a refused write-back changed the new image"
cmp -s board.img nvram.img || fail "a refused write-back changed the current image"
head -c 65536 /dev/zero >junk.img
expect 3 migrate junk.img
cmp -s board.img nvram.img || fail "a refused migration changed the current image"

echo "-- migrate --write-back"
expect 0 --image same.img init
expect 0 --image same.img set Fresh --guid $vendor --u8 5
cp same.img same.orig
expect 0 migrate --write-back same.img
cmp -s same.img same.orig || fail "--write-back without --out wrote the new image"
[ "$(value Fresh --guid $vendor)" = 05 ] || fail "the store lacks the new area's record"
for v in $preserved; do [ "$(value "$v")" = "$(cat board.$v)" ] || fail "$v lost by the write-back"; done
expect 1 get Other --guid $vendor

echo "-- power cuts through migrate --write-back"
cp board.img measure.img
run --image measure.img --cut-after 100000000 migrate --write-back same.orig
events=$(sed -n 's/.*made only \([0-9]*\) flash events.*/\1/p' err)
[ -n "$events" ] && [ "$events" -gt 10 ] || fail "migrate --write-back reports no flash event count: $(cat err)"
cuts="1 2 3 $((events / 5)) $((events / 3)) $((events / 2)) $((events * 3 / 4)) $((events - 2)) $((events - 1)) $events"
[ "${SMMVAR_MIGRATE_SWEEP:-}" = full ] && cuts=$(seq 1 "$events")
echo "   $(echo $cuts | wc -w) of $events flash events cut"
for cut in $cuts; do
  cp board.img cut.img
  expect 4 --image cut.img --cut-after "$cut" migrate --write-back same.orig
  expect 0 --image cut.img list
  for v in $preserved; do
    [ "$(value "$v" --image cut.img)" = "$(cat board.$v)" ] || fail "a cut at $cut of $events lost $v"
  done
  fresh=$(value Fresh --guid $vendor --image cut.img 2>/dev/null || true)
  [ -z "$fresh" ] || [ "$fresh" = 05 ] || fail "a cut at $cut: Fresh is '$fresh'"
done

echo "-- install-areas onto larger areas inside the same image"
# The board's areas (0x40000 each at 0 and 0x40000), then a new firmware's
# area of 0x60000 at 0x80000 and an erased spare at 0xE0000.
expect 0 --image big-area.img init --size 0x60000 --no-spare
expect 0 --image big-area.img set Fresh --guid $vendor --u8 6
python3 - <<'EOF'
board = open('board.img', 'rb').read()
area = open('big-area.img', 'rb').read()
open('moved.img', 'wb').write(board + area + b'\xff' * 0x60000)
EOF
old=0:0x40000:0x40000
new=0x80000:0x60000:0xE0000
cp moved.img moved.orig
expect 0 --image moved.img --area $old install-areas --main 0x80000 --spare 0xE0000 --size 0x60000
contains out "--area $new"
cmp -s -n $((0x80000)) moved.img moved.orig || fail "install-areas changed the old areas"
[ "$(value Fresh --guid $vendor --image moved.img --area $new)" = 06 ] || fail "the new area's own variable is gone"
for v in $preserved; do
  [ "$(value "$v" --image moved.img --area $new)" = "$(cat board.$v)" ] || fail "install-areas lost $v"
done
expect 1 --image moved.img --area $new get Other --guid $vendor
expect 0 --image moved.img --area $new enroll --db db2.crt --append --sign-key KEK.key --sign-cert KEK.crt
# A refusal: the spare is not erased.
cp moved.orig dirty.img
printf '\x00' | dd of=dirty.img bs=1 seek=$((0xE0010)) conv=notrunc 2>/dev/null
cp dirty.img dirty.orig
expect 1 --image dirty.img --area $old install-areas --main 0x80000 --spare 0xE0000 --size 0x60000
contains err EFI_SECURITY_VIOLATION
cmp -s dirty.img dirty.orig || fail "a refused install-areas changed the image"

# A refusal: the new main area is the retired copy of the board's store (it
# holds a sound NVRAM file). The area in use is taken when it holds a
# complete store (tests/update_carry.sh).
expect 0 --image board.img --json check
retired=$(json_field "[a['offset'] for a in (d['main_area'], d['spare_area']) if not a['picked']][0]")
for area in "$retired"; do
  cp moved.orig overlap.img
  expect 1 --image overlap.img --area $old install-areas --main "$area" --size 0x40000
  contains err "apart from the store's current ones"
  cmp -s overlap.img moved.orig || fail "install-areas --main $area changed the image"
done

echo "-- power cuts through install-areas"
cp moved.orig measure.img
run --image measure.img --area $old --cut-after 100000000 install-areas --main 0x80000 --spare 0xE0000 --size 0x60000
events=$(sed -n 's/.*made only \([0-9]*\) flash events.*/\1/p' err)
[ -n "$events" ] && [ "$events" -gt 10 ] || fail "install-areas reports no flash event count: $(cat err)"
cuts="1 2 $((events / 4)) $((events / 2)) $((events - 1)) $events"
[ "${SMMVAR_MIGRATE_SWEEP:-}" = full ] && cuts=$(seq 1 "$events")
echo "   $(echo $cuts | wc -w) of $events flash events cut"
for cut in $cuts; do
  cp moved.orig cut.img
  expect 4 --image cut.img --area $old --cut-after "$cut" install-areas --main 0x80000 --spare 0xE0000 --size 0x60000
  cmp -s -n $((0x80000)) cut.img moved.orig || fail "a cut at $cut changed the old areas"
  expect 0 --image cut.img --area $old install-areas --main 0x80000 --spare 0xE0000 --size 0x60000
  for v in $preserved; do
    [ "$(value "$v" --image cut.img --area $new)" = "$(cat board.$v)" ] ||
      fail "a cut at $cut, then install-areas again, lost $v"
  done
done

finish migrate.sh
