#!/usr/bin/env bash
# What the firmware trusts stays out of reach of code the board did not
# write, through the smmvar tool's shell walked through a whole boot: boot
# code after ready-to-boot and the operating system at runtime can neither
# open setup on a board without a password, nor unlock it through the
# mailbox, nor take over the password, nor flip the board's redirect and
# board-item switches, nor plant variables the firmware keeps or the
# defaults stores. Each attack is followed by the next boot, which shows
# that the owner's setup is as it was.
set -euo pipefail
source "$(dirname "$0")/support/cli_helpers.sh"

# session NAME: a shell session over nvram.img with the commands on
# standard input; NAME.out holds stdout and stderr.
session() {
  "$tool" shell 2>&1 | grep -v '^smmvar: the run made' >"$1.out" || true
}
# printed NAME: the session's output is exactly standard input.
printed() {
  diff -u - "$1.out" >"$1.diff" || fail "session $1 printed other lines: $(cat "$1.diff")"
}
handover='arm-write-guard
ready-to-lock
ready-to-boot'
runtime="$handover
exit-boot-services
enter-runtime"
steps='arm-write-guard: done
ready-to-lock: done
ready-to-boot: done'
runtime_steps="$steps
exit-boot-services: done
enter-runtime: done"
v='"$SETUPPASSWD" password'
a='"$SETADMINPASSWD" password'

# 1. No password on the board: the operating system neither opens setup
# (the guard stays on), nor installs a password, nor switches protection
# off for the next boot; the next boot's setup browser still opens setup
# with six zero bytes.
"$tool" init >/dev/null
"$tool" get Setup --guid setup --raw --out off.bin >/dev/null
printf '\0' | dd of=off.bin bs=1 seek=3208 conv=notrunc status=none
session nopassword <<EOF
$runtime
set \$SETUPPASSWD --guid password --hex 000000000000
set ConOut --hex 00
set \$SETADMINPASSWD --guid password --utf16 attacker1
set Setup --guid setup --data-file off.bin
EOF
printed nopassword <<EOF
$runtime_steps
error: set $v: Write Protected (EFI_WRITE_PROTECTED): no password is installed: from ready-to-boot on nothing unlocks setup
error: set "ConOut" global: Security Violation (EFI_SECURITY_VIOLATION)
error: set $a: Write Protected (EFI_WRITE_PROTECTED): no password is installed: from ready-to-boot on none can be installed (the setup browser installs the first)
error: set "Setup" setup: Write Protected (EFI_WRITE_PROTECTED): byte 3208 of "Setup" (password protection) can be neither changed nor deleted from outside SMM from ready-to-boot on
EOF
session nextboot <<'EOF'
set $SETUPPASSWD --guid password --hex 000000000000
EOF
printed nextboot <<'EOF'
password accepted
EOF

# 2. With the owner's password installed, setup locked and the guard armed,
# boot code after ready-to-boot neither reads the stored form, nor unlocks
# through the mailbox, nor installs its own password, nor overwrites the
# browser state; the mailbox still locks, and the owner's password opens.
p='--guid password --utf16'
printf 'set $SETADMINPASSWD %s 0wner-pw\n' "$p" | "$tool" shell >/dev/null 2>&1
head -c 81 /dev/zero >empty.bin
session takeover <<EOF
set NvLockMailbox --guid nv-lock --attrs BS --u64 1
$handover
get ZORUIBSetup --guid setup-browser
set NvLockMailbox --guid nv-lock --attrs BS --u64 0
set NvLockMailbox --guid nv-lock --attrs 'NV|BS' --u64 1
set \$SETADMINPASSWD $p attacker1
set ZORUIBSetup --guid setup-browser --data-file empty.bin
set \$SETUPPASSWD $p 0wner-pw
set NvLockMailbox --guid nv-lock --attrs BS --u64 1
set \$SETADMINPASSWD $p attacker1
EOF
b='"ZORUIBSetup" setup-browser'
hidden="the setup browser's state (it holds the stored passwords) is out of reach from outside SMM from ready-to-boot on"
note='smmvar: "NvLockMailbox" nv-lock is volatile (no NV): it is gone when the session ends or reboots'
printed takeover <<EOF
$note
set "NvLockMailbox" nv-lock: 8 bytes, BS (0x2)
$steps
error: get $b: Not Found (EFI_NOT_FOUND): $hidden
error: set "NvLockMailbox" nv-lock: Write Protected (EFI_WRITE_PROTECTED): from ready-to-boot on the lock mailbox takes only a lock (the 8-byte value 1, volatile): the installed password alone unlocks setup
error: set "NvLockMailbox" nv-lock: Write Protected (EFI_WRITE_PROTECTED): from ready-to-boot on the lock mailbox takes only a lock (the 8-byte value 1, volatile): the installed password alone unlocks setup
error: set $a: Security Violation (EFI_SECURITY_VIOLATION): setup is locked: a correct password check unlocks it
error: set $b: Write Protected (EFI_WRITE_PROTECTED): $hidden
password accepted
$note
set "NvLockMailbox" nv-lock: 8 bytes, BS (0x2)
error: set $a: Security Violation (EFI_SECURITY_VIOLATION): setup is locked: a correct password check unlocks it
EOF
session owner <<EOF
set \$SETUPPASSWD $p attacker1
set \$SETUPPASSWD $p 0wner-pw
set \$SETADMINPASSWD $p 0wner-pw
EOF
printed owner <<EOF
error: set $v: Security Violation (EFI_SECURITY_VIOLATION): wrong password; setup is locked
password accepted
password stored
EOF

# 3 and 11. The redirect switch of "ZORUIBSetup" and the board item switch
# are out of reach: the next boot reads the real browser state and stores
# "BootFlow" = 6.
"$tool" get ZORUIBSetup --guid setup-browser --raw --out state.bin >/dev/null
head -c 163 /dev/zero >saved.bin
"$tool" set SaveZORUIBSetup --guid saved-setup --data-file saved.bin >/dev/null
session switches <<EOF
$runtime
set KOVAPSWFlagTable --guid saved-setup-flag --hex 0100
set SIBoardItemControl --guid board-item-control --hex 0100
set SIBoardFlagTable --guid board-flag-table --hex 0101
EOF
steers='steers how the board answers reads (or takes "BootFlow" writes): from ready-to-boot on it cannot be written from outside SMM'
printed switches <<EOF
$runtime_steps
error: set "KOVAPSWFlagTable" saved-setup-flag: Write Protected (EFI_WRITE_PROTECTED): "KOVAPSWFlagTable" $steers
error: set "SIBoardItemControl" board-item-control: Write Protected (EFI_WRITE_PROTECTED): "SIBoardItemControl" $steers
error: set "SIBoardFlagTable" board-flag-table: Write Protected (EFI_WRITE_PROTECTED): "SIBoardFlagTable" $steers
EOF
"$tool" get ZORUIBSetup --guid setup-browser --raw --out after.bin >/dev/null
same_file state.bin after.bin "the next boot reads \"ZORUIBSetup\" from elsewhere"
"$tool" set BootFlow --guid boot-flow --u32 6 >/dev/null
if "$tool" get BootFlow --guid boot-flow --raw --out flow.bin >/dev/null 2>&1; then
  [ "$(od -An -tu4 flow.bin | tr -d ' ')" = 6 ] || fail "the next boot stored another \"BootFlow\""
else
  fail "the next boot swallowed \"BootFlow\" = 6"
fi

# 8. Variables the firmware keeps are not created from outside, and the
# defaults stores are not written, from ready-to-boot on: not by a
# self-signed time-based write past the armed guard of a locked setup, nor
# by a plain write on a board whose guard is not armed.
tls=FD2340D0-3DAB-4349-A6C7-3B4F12B48EAE
key=E9ED4E6B-279B-4FBF-82E6-BDFCCAC54FF9
hii=1B838190-4625-4EAD-ABC9-CD5E6AF18FE0
openssl req -new -x509 -newkey rsa:2048 -nodes -subj "/CN=stranger/" -keyout s.key -out s.crt \
  -days 3650 2>/dev/null
printf 'planted' >payload.bin
sign-efi-sig-list -t "2026-12-01 00:00:00" -g $tls -k s.key -c s.crt TlsCaCertificate \
  payload.bin tls.auth >/dev/null
sign-efi-sig-list -t "2026-12-01 00:00:00" -g $key -k s.key -c s.crt KovaSecureVerifyKey \
  payload.bin key.auth >/dev/null
session signed <<EOF
set NvLockMailbox --guid nv-lock --attrs BS --u64 1
$runtime
set TlsCaCertificate --guid $tls --attrs 'NV|BS|RT|AT' --data-file tls.auth
set KovaSecureVerifyKey --guid $key --attrs 'NV|BS|RT|AT' --data-file key.auth
EOF
keeps='is a variable the firmware keeps, and there is none: from ready-to-boot on it cannot be created from outside SMM'
printed signed <<EOF
$note
set "NvLockMailbox" nv-lock: 8 bytes, BS (0x2)
$runtime_steps
error: set "TlsCaCertificate" ${tls,,}: Write Protected (EFI_WRITE_PROTECTED): "TlsCaCertificate" $keeps
error: set "KovaSecureVerifyKey" ${key,,}: Write Protected (EFI_WRITE_PROTECTED): "KovaSecureVerifyKey" $keeps
EOF
session plain <<EOF
exit-boot-services
enter-runtime
set HiiDBSize --guid $hii --u32 4096
set MfgDefaults --guid defaults --hex 00
set StdDefaults --guid defaults --attrs 'NV|BS' --hex 00
set Tool --guid $hii --u8 1
EOF
defaults='from ready-to-boot on the defaults stores cannot be written from outside SMM'
printed plain <<EOF
exit-boot-services: done
enter-runtime: done
error: set "HiiDBSize" ${hii,,}: Write Protected (EFI_WRITE_PROTECTED): "HiiDBSize" $keeps
error: set "MfgDefaults" defaults: Write Protected (EFI_WRITE_PROTECTED): $defaults
error: set "StdDefaults" defaults: Write Protected (EFI_WRITE_PROTECTED): $defaults
set "Tool" ${hii,,}: 1 byte, NV|BS|RT (0x7)
EOF
for name in TlsCaCertificate KovaSecureVerifyKey HiiDBSize MfgDefaults; do
  if "$tool" list | grep -q "^$name "; then fail "$name was planted"; fi
done

# 4. A "ZORUIBSetup" of 80 bytes takes no password, and one holding a
# password fails closed at the next boot.
head -c 80 /dev/zero >eighty.bin
"$tool" set ZORUIBSetup --guid setup-browser --data-file eighty.bin >/dev/null
session eighty <<EOF
set \$SETADMINPASSWD $p 0wner-pw
EOF
printed eighty <<EOF
error: set $a: Bad Buffer Size (EFI_BAD_BUFFER_SIZE): "ZORUIBSetup" is not the setup browser's 81 bytes: no password is stored in it
EOF
head -c 80 state.bin >held.bin
"$tool" set ZORUIBSetup --guid setup-browser --data-file held.bin >/dev/null
session heldeighty <<EOF
set \$SETUPPASSWD --guid password --hex 000000000000
set \$SETADMINPASSWD $p attacker1
EOF
printed heldeighty <<EOF
error: set $v: Security Violation (EFI_SECURITY_VIOLATION): wrong password; setup is locked
error: set $a: Security Violation (EFI_SECURITY_VIOLATION): setup is locked: a correct password check unlocks it
EOF

finish trust_setup.sh
