#!/usr/bin/env bash
# The board's own rules through the smmvar tool's shell. The setup-password
# life cycle: a password installed, setup locked by a wrong check, three
# counted failures and the lockout, a power cycle, the stored form handed
# back, the lock mailbox of boot-time code until the lock latches, the
# armed write guard, and protection switched off; no output of any run
# carries a password. Then --board: the board item service's live settings
# show in the mirrored fields that reads return, a write the board refuses
# keeps the board's value, and a file that does not parse is refused.
set -euo pipefail
source "$(dirname "$0")/support/cli_helpers.sh"

# session NAME: runs a shell session over nvram.img with the commands on
# standard input; NAME.out holds stdout and stderr as the user sees them,
# NAME.secret the same with --verbose and --json.
session() {
  local input
  input=$(cat)
  cp nvram.img "$1.before"
  "$tool" --verbose --json shell <<<"$input" >"$1.secret" 2>&1 || true
  cp "$1.before" nvram.img
  "$tool" shell <<<"$input" 2>&1 | grep -v '^smmvar: the run made' >"$1.out" || true
}
# printed NAME: the session's output is exactly standard input.
printed() {
  diff -u - "$1.out" >"$1.diff" || fail "session $1 printed other lines: $(cat "$1.diff")"
}

"$tool" init >/dev/null
"$tool" get Setup --guid setup --raw --out setup.bin >/dev/null
[ "$(od -An -tu1 -j3208 -N1 setup.bin | tr -d ' ')" = 1 ] ||
  fail "the factory \"Setup\" does not switch password protection on"
"$tool" get ZORUIBSetup --guid setup-browser --raw --out empty.bin >/dev/null
[ "$(od -An -v -tx1 empty.bin | tr -d ' \n')" = "$(printf '%0162d' 0)" ] ||
  fail "the factory \"ZORUIBSetup\" is not 81 zero bytes"

p='--guid password --utf16'
session lifecycle <<EOF2
set \$SETADMINPASSWD $p Adm1n-pw
set \$SETUPPASSWD $p Adm1n-pw
set \$SETUPPASSWD $p wrong-0
set \$SETADMINPASSWD $p takeover
set \$SETUPPASSWD $p wrong-1
set \$SETUPPASSWD $p wrong-2
set \$SETUPPASSWD $p wrong-3
set \$SETUPPASSWD $p Adm1n-pw
reboot
set \$SETUPPASSWDANY $p Adm1n-pw
EOF2
v='"$SETUPPASSWD" password'
a='"$SETADMINPASSWD" password'
printed lifecycle <<EOF2
password stored
password accepted
error: set $v: Security Violation (EFI_SECURITY_VIOLATION): wrong password; setup is locked
error: set $a: Security Violation (EFI_SECURITY_VIOLATION): setup is locked: a correct password check unlocks it
error: set $v: Security Violation (EFI_SECURITY_VIOLATION): wrong password; setup is locked
error: set $v: Security Violation (EFI_SECURITY_VIOLATION): wrong password; setup is locked
error: set $v: Security Violation (EFI_SECURITY_VIOLATION): wrong password; setup is locked
error: set $v: Access Denied (EFI_ACCESS_DENIED): three failed checks: every check is refused until the next boot
reboot: done
password accepted
EOF2

# The stored form, as "ZORUIBSetup" holds it, is accepted too; it is not
# the password as typed.
"$tool" get ZORUIBSetup --guid setup-browser --raw --out state.bin >/dev/null
dd if=state.bin of=stored.bin bs=1 skip=40 count=40 status=none
printf 'A\0d\0m\0' >typed.bin
if cmp -s -n 6 typed.bin stored.bin; then fail "the stored form is the password in the clear"; fi
session stored <<'EOF2'
set $SETUPPASSWD --guid password --data-file stored.bin
EOF2
printed stored <<'EOF2'
password accepted
EOF2

# Boot-time code locks and unlocks through the mailbox until boot services
# end; then the lock latches. Locked and armed, only the memory-overwrite
# control and a counter stepped by one get through.
session mailbox <<'EOF2'
set MonotonicCounter --guid pei-names --u32 5
set NvLockMailbox --guid nv-lock --attrs 'NV|BS|RT' --u64 0
set NvLockMailbox --guid nv-lock --attrs BS --u64 1
set $SETUSERPASSWD --guid password --utf16 us3r-pw
set NvLockMailbox --guid nv-lock --attrs BS --u64 0
set $SETUSERPASSWD --guid password --utf16 us3r-pw
set NvLockMailbox --guid nv-lock --attrs BS --u64 1
set ConOut --hex 00
arm-write-guard
set PK --attrs 'NV|BS|RT' --hex ''
set ConOut --hex 00
set MemoryOverwriteRequestControl --guid mor --u8 0
set MonotonicCounter --guid pei-names --u32 7
set MonotonicCounter --guid pei-names --u32 6
set NvLockMailbox --guid nv-lock --attrs BS --u64 0
exit-boot-services
enter-runtime
set $SETADMINPASSWD --guid password --utf16 Adm1n-pw
EOF2
m='"NvLockMailbox" nv-lock'
c='"MonotonicCounter" pei-names'
note='smmvar: "NvLockMailbox" nv-lock is volatile (no NV): it is gone when the session ends or reboots'
printed mailbox <<EOF2
set $c: 4 bytes, NV|BS|RT (0x7)
error: set $m: Access Denied (EFI_ACCESS_DENIED)
$note
set $m: 8 bytes, BS (0x2)
error: set "\$SETUSERPASSWD" password: Security Violation (EFI_SECURITY_VIOLATION): setup is locked: a correct password check unlocks it
$note
set $m: 8 bytes, BS (0x2)
password stored
$note
set $m: 8 bytes, BS (0x2)
set "ConOut" global: 1 byte, NV|BS|RT (0x7)
arm-write-guard: done
error: set "PK" global: Security Violation (EFI_SECURITY_VIOLATION)
error: set "ConOut" global: Security Violation (EFI_SECURITY_VIOLATION)
set "MemoryOverwriteRequestControl" mor: 1 byte, NV|BS|RT (0x7)
error: set $c: Security Violation (EFI_SECURITY_VIOLATION)
set $c: 4 bytes, NV|BS|RT (0x7)
$note
set $m: 8 bytes, BS (0x2)
exit-boot-services: done
enter-runtime: done
error: set $a: Security Violation (EFI_SECURITY_VIOLATION): setup is locked: a correct password check unlocks it
EOF2

# Once boot services have ended the operating system neither reads nor
# replaces the browser state, turns protection off in "Setup", nor gets in
# with the stored form; a mistyped request is refused, not stored.
"$tool" get Setup --guid setup --raw --out setup.bin >/dev/null
cp setup.bin off.bin
printf '\0' | dd of=off.bin bs=1 seek=3208 conv=notrunc status=none
cp setup.bin other.bin
printf '\5' | dd of=other.bin bs=1 seek=100 conv=notrunc status=none
head -c 82 /dev/zero >long.bin
session runtime <<'EOF2'
set $SETUPPASSWORD --guid password --utf16 Adm1n-pw
exit-boot-services
enter-runtime
get ZORUIBSetup --guid setup-browser
set ZORUIBSetup --guid setup-browser --data-file long.bin
delete ZORUIBSetup --guid setup-browser
set Setup --guid setup --data-file off.bin
set Setup --guid setup --data-file other.bin
set $SETUPPASSWD --guid password --hex 000000000000
set $SETUPPASSWD --guid password --data-file stored.bin
set $SETUPPASSWD --guid password --utf16 Adm1n-pw
EOF2
b='"ZORUIBSetup" setup-browser'
hidden="the setup browser's state (it holds the stored passwords) is out of reach from outside SMM from ready-to-boot on"
printed runtime <<EOF2
error: set "\$SETUPPASSWORD" password: Invalid Parameter (EFI_INVALID_PARAMETER): under the password GUID only the requests \$SETUPPASSWD, \$SETUPPASSWDANY, \$SETADMINPASSWD and \$SETUSERPASSWD exist; nothing is stored under it
exit-boot-services: done
enter-runtime: done
error: get $b: Not Found (EFI_NOT_FOUND): $hidden
error: set $b: Write Protected (EFI_WRITE_PROTECTED): $hidden
error: delete $b: Not Found (EFI_NOT_FOUND): $hidden
error: set "Setup" setup: Write Protected (EFI_WRITE_PROTECTED): byte 3208 of "Setup" (password protection) can be neither changed nor deleted from outside SMM from ready-to-boot on
set "Setup" setup: 3388 bytes, NV|BS|RT (0x7)
error: set $v: Security Violation (EFI_SECURITY_VIOLATION): wrong password; setup is locked
error: set $v: Security Violation (EFI_SECURITY_VIOLATION): wrong password; setup is locked
password accepted
EOF2
if "$tool" list | grep -qi 5855ce1b; then fail "a variable is stored under the password GUID"; fi

# With the switch of "Setup" off (it is read once a boot) the
# pseudo-variables are not served.
"$tool" get Setup --guid setup --raw --out setup.bin >/dev/null
printf '\0' | dd of=setup.bin bs=1 seek=3208 conv=notrunc status=none
"$tool" set Setup --guid setup --data-file setup.bin >/dev/null
session off <<'EOF2'
set $SETUPPASSWD --guid password --utf16 Adm1n-pw
EOF2
printed off <<EOF2
error: set $v: Not started (EFI_NOT_STARTED): password protection is off (byte 3208 of "Setup" is 0)
EOF2

for file in *.out *.secret; do
  for secret in Adm1n-pw wrong-0 wrong-3 takeover us3r-pw; do
    if grep -qF "$secret" "$file"; then fail "$file shows the password $secret"; fi
  done
done
grep -q '"status":"PASSWORD_REQUEST_DONE"' lifecycle.secret ||
  fail "the JSON of a password request lacks its status"


# --board
byte() {  # byte FILE OFFSET: the byte in hexadecimal
  od -An -tx1 -j"$2" -N1 "$1" | tr -d ' '
}

rm -f nvram.img
"$tool" init >/dev/null
cat >board.json <<'EOF2'
{"items": {"0x800000000000700B": "5a", "0x8000000000007001": "11", "0x8000000000007002": "22"},
 "refused": ["0x8000000000007001"]}
EOF2
"$tool" --board board.json get Setup --guid setup --raw --out live.bin >/dev/null
[ "$(byte live.bin 3289)" = 5a ] || fail "the live Setup byte 3289 is $(byte live.bin 3289), not 5a"
"$tool" get Setup --guid setup --raw --out stored.bin >/dev/null
[ "$(byte stored.bin 3289)" = 00 ] || fail "without --board Setup byte 3289 is $(byte stored.bin 3289)"

# SaSetup written in one session: the board refuses the field at 250 and
# keeps its value, takes the one at 1001.
printf 'set SaSetup --guid sa-setup --data-file sa.bin\nget SaSetup --guid sa-setup --raw --out back.bin\n' >session
head -c 1002 /dev/zero | tr '\0' '\167' >sa.bin
"$tool" --board board.json shell <session >/dev/null 2>&1 || fail "the SaSetup session failed"
[ "$(byte back.bin 250)" = 11 ] || fail "the refused SaSetup byte 250 reads $(byte back.bin 250), not the board's 11"
[ "$(byte back.bin 1001)" = 77 ] || fail "the SaSetup byte 1001 the board took reads $(byte back.bin 1001)"

echo '{"items": {"0x800000000000700B": "5"}}' >odd.json
set +e
"$tool" --board odd.json list >/dev/null 2>err
status=$?
set -e
[ "$status" = 2 ] || fail "a --board file with an odd hex value exited $status, not 2"
grep -qF "0x800000000000700B" err || fail "the --board error does not name the item: $(cat err)"

finish board_cli.sh
