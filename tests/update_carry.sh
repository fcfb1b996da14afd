#!/usr/bin/env bash
# What a firmware update carries besides the keys, through the smmvar tool:
# the setup password and the protection switch of "Setup" survive
# `migrate --write-back` and `install-areas` onto a factory image; a
# write-back in the middle of a boot leaves "SecureBoot" as the boot
# started; `install-areas` takes the area in use when an updater rewrote
# it in place with a complete store, and refuses it otherwise; and a cut
# anywhere in the last events of `install-areas` leaves every carried
# variable with its old or its new value.
set -euo pipefail
source "$(dirname "$0")/support/cli_helpers.sh"
command -v openssl >/dev/null || { echo "update_carry.sh: openssl missing" >&2; exit 1; }
pw='--guid password --utf16'
zeros='--guid password --hex 000000000000'
switch_at=3208

# switch IMAGE [ARGS...]: byte 3208 of "Setup" as two hex digits.
switch() {
  local v
  v=$(value Setup --guid setup --image "$@")
  echo "${v:$((switch_at * 2)):2}"
}

# The board: a password installed while setup is unlocked.
expect 0 init
expect 0 set '$SETADMINPASSWD' $pw 0wner-pw
contains out "password stored"
cp nvram.img board.img
board_state=$(value ZORUIBSetup --guid setup-browser)
[ "$(switch nvram.img)" != 00 ] || fail "the factory image has protection off"

# A new firmware's area: the factory store with protection switched off in
# its "Setup" (the new firmware's own layout) and an empty password state.
expect 0 --image new.img init
expect 0 --image new.img get Setup --guid setup --out setup.bin
python3 -c "
d = bytearray(open('setup.bin','rb').read()); d[$switch_at] = 0; d[0] ^= 0x5A
open('setup.off','wb').write(d)"
expect 0 --image new.img set Setup --guid setup --attrs NV,BS,RT --data-file setup.off
[ "$(switch new.img)" = 00 ] || fail "the fixture's new image has protection on"
new_setup=$(value Setup --guid setup --image new.img)
new_setup_head=${new_setup:0:2}

echo "-- migrate --write-back carries the password and the switch"
for phase in dxe runtime; do
  cp board.img nvram.img
  cp new.img update.img
  expect 0 --phase $phase migrate update.img --write-back
  [ "$(value ZORUIBSetup --guid setup-browser)" = "$board_state" ] ||
    fail "$phase: the write-back lost the stored passwords"
  [ "$(switch nvram.img)" != 00 ] || fail "$phase: the write-back switched protection off"
  setup_now=$(value Setup --guid setup)
  [ "${setup_now:0:2}" = "$new_setup_head" ] ||
    fail "$phase: the rest of \"Setup\" is not the new firmware's"
  expect 1 --phase runtime set '$SETUPPASSWD' $zeros
  expect 0 --phase runtime set '$SETUPPASSWD' $pw 0wner-pw
  contains out "password accepted"
done
# Without write-back the new image itself carries them.
cp board.img nvram.img
cp new.img update.img
expect 0 migrate update.img
[ "$(value ZORUIBSetup --guid setup-browser --image update.img)" = "$board_state" ] ||
  fail "migrate did not carry the stored passwords into the new image"
[ "$(switch update.img)" != 00 ] || fail "migrate left protection off in the new image"
# A board with protection off leaves the new firmware's switch as it is.
cp new.img nvram.img
cp new.img update.img
expect 0 --image offboard.img init
expect 0 --image offboard.img set Setup --guid setup --attrs NV,BS,RT --data-file setup.off
cp offboard.img nvram.img
cp board.img update.img
expect 0 migrate update.img
[ "$(switch update.img)" != 00 ] || fail "a board with protection off switched the new one off"

echo "-- install-areas carries the password and the switch"
# The board's areas at 0 and 0x40000, the new firmware's area at 0x80000
# and an erased spare at 0xC0000.
expect 0 --image new-area.img init --no-spare
expect 0 --image new-area.img set Setup --guid setup --attrs NV,BS,RT --data-file setup.off
python3 - <<'EOF'
board = open('board.img', 'rb').read()
area = open('new-area.img', 'rb').read()
open('moved.img', 'wb').write(board + area + b'\xff' * len(area))
EOF
old=0:0x40000:0x40000
new=0x80000:0x40000:0xC0000
cp moved.img moved.orig
expect 0 --image moved.img --area $old install-areas --main 0x80000 --spare 0xC0000 --size 0x40000
[ "$(value ZORUIBSetup --guid setup-browser --image moved.img --area $new)" = "$board_state" ] ||
  fail "install-areas lost the stored passwords"
[ "$(switch moved.img --area $new)" != 00 ] || fail "install-areas switched protection off"
expect 1 --image moved.img --area $new --phase runtime set '$SETUPPASSWD' $zeros
expect 0 --image moved.img --area $new --phase runtime set '$SETUPPASSWD' $pw 0wner-pw

echo "-- a write-back in the middle of a boot leaves SecureBoot as the boot began"
openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=update PK/" \
  -keyout PK.key -out PK.crt 2>/dev/null
expect 0 --image keyed.img init
expect 0 --image keyed.img enroll --pk PK.crt
expect 0 init --force
run shell <<'EOF'
get SecureBoot --out sb.before
migrate keyed.img --write-back
get SecureBoot --out sb.during
get SetupMode --out sm.during
EOF
[ "$status" = 0 ] || fail "the shell session failed: $(head -c 400 err)"
[ "$(od -An -tx1 sb.before | tr -d ' ')" = 00 ] || fail "the board did not start in setup mode"
[ "$(od -An -tx1 sb.during | tr -d ' ')" = 00 ] ||
  fail "SecureBoot changed in the middle of the boot after the write-back"
[ "$(od -An -tx1 sm.during | tr -d ' ')" = 00 ] || fail "SetupMode does not follow the store"
[ "$(value SecureBoot)" = 01 ] || fail "the next boot does not enforce Secure Boot"

echo "-- install-areas on the area in use"
# An updater rewrites the area in use with a new firmware's complete store
# while the store runs (--write), then asks the store to take it.
cp board.img inplace.img
expect 0 --image inplace.img --json check
in_use=$(json_field "[a['offset'] for a in (d['main_area'], d['spare_area']) if a['picked']][0]")
expect 0 --image inplace.img --area $old install-areas --main "$in_use" --size 0x40000 --write new-area.img
[ "$(value ZORUIBSetup --guid setup-browser --image inplace.img --area "$in_use:0x40000")" = "$board_state" ] ||
  fail "install-areas in place lost the stored passwords"
[ "$(switch inplace.img --area "$in_use:0x40000")" != 00 ] || fail "install-areas in place switched protection off"
expect 0 --image inplace.img --area "$in_use:0x40000" check
# A range that holds only the start of a store, or a retired copy's state,
# is refused.
python3 - <<'EOF'
area = bytearray(open('new-area.img', 'rb').read())
open('partial-area.img', 'wb').write(area[:0x800] + b'\xff' * (len(area) - 0x800))
retired = bytearray(area); retired[72 + 0x17] = 0xE0
open('retired-area.img', 'wb').write(retired)
EOF
for bad in partial-area.img retired-area.img; do
  cp board.img inplace.img
  expect 1 --image inplace.img --area $old install-areas --main "$in_use" --size 0x40000 --write $bad
  contains err EFI_SECURITY_VIOLATION
done
# The area in use, untouched, is a complete store: taking it again loses
# nothing.
cp board.img inplace.img
expect 0 --image inplace.img --area $old install-areas --main "$in_use" --size 0x40000
[ "$(value ZORUIBSetup --guid setup-browser --image inplace.img --area "$in_use:0x40000")" = "$board_state" ] ||
  fail "install-areas on the untouched area in use lost the stored passwords"

echo "-- cuts in the last events of install-areas"
# The carry's last writes replace the new area's setup mode and password
# state (a factory area, whose "Setup" has protection on already).
enroll_keys() {
  for k in KEK db; do
    openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=carry $k/" \
      -keyout $k.key -out $k.crt 2>/dev/null
  done
}
enroll_keys
cp board.img keyed-board.img
expect 0 --image keyed-board.img enroll --db db.crt --kek KEK.crt --pk PK.crt
expect 0 --image factory-area.img init --no-spare
python3 - <<'EOF'
board = open('keyed-board.img', 'rb').read()
area = open('factory-area.img', 'rb').read()
open('cut.orig', 'wb').write(board + area + b'\xff' * len(area))
EOF
cp cut.orig measure.img
run --image measure.img --area $old --cut-after 100000000 install-areas --main 0x80000 --spare 0xC0000 --size 0x40000
events=$(sed -n 's/.*made only \([0-9]*\) flash events.*/\1/p' err)
[ -n "$events" ] || fail "install-areas reports no flash event count: $(cat err)"
cp cut.orig whole.img
expect 0 --image whole.img --area $old install-areas --main 0x80000 --spare 0xC0000 --size 0x40000
carried_mode=$(value DeploymentModeNv --guid 97e8965f-c761-4f48-b6e4-9ffa9cb2a2d6 --image whole.img --area $new)
factory_mode=$(value DeploymentModeNv --guid 97e8965f-c761-4f48-b6e4-9ffa9cb2a2d6 --image factory-area.img)
carried_state=$(value ZORUIBSetup --guid setup-browser --image whole.img --area $new)
factory_state=$(value ZORUIBSetup --guid setup-browser --image factory-area.img)
[ "$carried_mode" != "$factory_mode" ] && [ "$carried_state" != "$factory_state" ] ||
  fail "the update carries neither the mode nor the password state"
window=200
first=$((events > window ? events - window + 1 : 1))
lost=0
for cut in $(seq "$first" "$events"); do
  cp cut.orig cut.img
  run --image cut.img --area $old --cut-after "$cut" install-areas --main 0x80000 --spare 0xC0000 --size 0x40000
  [ "$status" = 4 ] || { fail "a cut at $cut of $events exited $status"; continue; }
  mode=$(value DeploymentModeNv --guid 97e8965f-c761-4f48-b6e4-9ffa9cb2a2d6 --image cut.img --area $new 2>/dev/null || true)
  state=$(value ZORUIBSetup --guid setup-browser --image cut.img --area $new 2>/dev/null || true)
  if { [ "$mode" != "$carried_mode" ] && [ "$mode" != "$factory_mode" ]; } ||
     { [ "$state" != "$carried_state" ] && [ "$state" != "$factory_state" ]; }; then
    fail "a cut at $cut of $events left DeploymentModeNv '$mode', ZORUIBSetup ${state:0:8}…"
    lost=$((lost + 1))
  fi
done
echo "   the last $((events - first + 1)) of $events flash events cut, $lost lost"

finish update_carry.sh
