#!/usr/bin/env bash
# What the firmware trusts for Secure Boot, attacked through the smmvar tool
# as the operating system or boot code would: a forged signer identity, a
# planted manufacturing defaults store, access grants made after
# ready-to-lock, and the Secure Boot modes.
set -euo pipefail
source "$(dirname "$0")/support/cli_helpers.sh"
for needed in openssl python3; do
  command -v "$needed" >/dev/null || { echo "secure_boot_trust_cli.sh: $needed missing" >&2; exit 1; }
done
AT='NV|BS|RT|AT'

# cert NAME SUBJECT [ISSUER]: a key and a certificate, self-signed or issued.
cert() {
  if [ $# -eq 2 ]; then
    openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "$2" \
      -addext basicConstraints=critical,CA:TRUE -keyout "$1.key" -out "$1.crt" 2>/dev/null
  else
    openssl req -new -newkey rsa:2048 -nodes -sha256 -subj "$2" -keyout "$1.key" -out "$1.csr" 2>/dev/null
    openssl x509 -req -in "$1.csr" -CA "$3.crt" -CAkey "$3.key" -CAcreateserial -days 3650 \
      -sha256 -out "$1.crt" 2>/dev/null
  fi
}
# signed NAME GUID SECOND PAYLOAD SIGNER BAG OUT: a time-based write of
# PAYLOAD (NV|BS|RT|AT, 2024-01-01 00:00:SECOND) signed with SIGNER's key,
# the certificates of BAG (a PEM file, or -) carried in the signature.
signed() {
  python3 - "$@" <<'PY'
import struct, subprocess, sys, uuid
name, guid, second, payload, signer, bag, out = sys.argv[1:]
stamp = struct.pack('<HBBBBBBIhBB', 2024, 1, 1, 0, 0, int(second), 0, 0, 0, 0, 0)
data = open(payload, 'rb').read()
content = (name.encode('utf-16-le') + uuid.UUID(guid).bytes_le + struct.pack('<I', 0x27) +
           stamp + data)
open('content.bin', 'wb').write(content)
cmd = ['openssl', 'cms', '-sign', '-binary', '-noattr', '-md', 'sha256', '-in', 'content.bin',
       '-signer', signer + '.crt', '-inkey', signer + '.key', '-outform', 'DER', '-out', 'sig.der']
if bag != '-':
    cmd += ['-certfile', bag]
subprocess.run(cmd, check=True)
sig = open('sig.der', 'rb').read()
pkcs7 = uuid.UUID('4aafd29d-68df-49ee-8aa9-347d375665a7').bytes_le
open(out, 'wb').write(stamp + struct.pack('<IHH', 24 + len(sig), 0x0200, 0x0EF1) + pkcs7 + sig +
                      data)
PY
}

echo "-- a forged signer identity cannot overwrite the vendor's private variable"
# The forger's leaf carries the vendor signer's name and is "issued" by a
# self-signed certificate with the vendor root's name; the vendor's real
# root rides along in the bag, first.
cert root "/O=Vendor/CN=Vendor Root"
cert signer "/O=Vendor/CN=Vendor Signer" root
cert fakeroot "/O=Vendor/CN=Vendor Root"
cert fakesigner "/O=Vendor/CN=Vendor Signer" fakeroot
cat root.crt >vendor-bag.pem
cat root.crt fakeroot.crt >forged-bag.pem
vendor_guid=aaaabbbb-cccc-dddd-eeee-ffff00001111
printf 'vendor' >vendor.bin
printf 'attacker' >attacker.bin
signed VendorSecret $vendor_guid 1 vendor.bin signer vendor-bag.pem vendor.auth
signed VendorSecret $vendor_guid 2 attacker.bin fakesigner forged-bag.pem forged.auth
signed VendorSecret $vendor_guid 3 vendor.bin signer vendor-bag.pem vendor-again.auth
expect 0 init
expect 0 set VendorSecret --guid $vendor_guid --attrs "$AT" --data-file vendor.auth
cp nvram.img before.img
expect 1 --phase runtime set VendorSecret --guid $vendor_guid --attrs "$AT" --data-file forged.auth
contains err EFI_SECURITY_VIOLATION
same_file before.img nvram.img "the forged write changed the image"
[ "$(value VendorSecret --guid $vendor_guid)" = "$(od -An -tx1 -v vendor.bin | tr -d ' \n')" ] ||
  fail "the vendor's value did not stay"
expect 0 --phase runtime set VendorSecret --guid $vendor_guid --attrs "$AT" --data-file vendor-again.auth

echo "-- access grants made by boot code after ready-to-lock grant nothing"
for k in PK KEK db stranger; do
  openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=test $k/" \
    -keyout $k.key -out $k.crt 2>/dev/null
done
rm -f nvram.img
expect 0 init
expect 0 enroll --db db.crt --kek KEK.crt --pk PK.crt
for grant in 'ZorSecureBootAccess --guid secure-boot-access' 'SystemAccess --guid system-access'; do
  for key in '--pk stranger.crt' '--kek stranger.crt' '--db stranger.crt'; do
    cp nvram.img before.img
    printf 'ready-to-lock\nset %s --attrs BS --u8 0\nenroll %s\nquit\n' "$grant" "$key" >script
    run shell <script
    contains err EFI_WRITE_PROTECTED
    contains err EFI_SECURITY_VIOLATION
    same_file before.img nvram.img "a grant after ready-to-lock let enroll $key through ($grant)"
  done
  # Set by the firmware before ready-to-lock, the same grant lets the owner's
  # setup replace the keys unsigned.
  printf 'set %s --attrs BS --u8 0\nready-to-lock\nenroll --db stranger.crt --append\nquit\n' \
    "$grant" >script
  cp nvram.img before.img
  expect 0 shell <script
  cp before.img nvram.img
done

echo "-- a planted MfgDefaults holding the OS's PK takes over nothing"
command -v cert-to-efi-sig-list >/dev/null ||
  { echo "secure_boot_trust_cli.sh: cert-to-efi-sig-list missing (tools/install-deps.sh installs it)" >&2; exit 1; }
cert-to-efi-sig-list stranger.crt stranger.esl >/dev/null
# A defaults store image of one record: PK, time-based, holding the OS's
# certificate under its full GUID.
python3 - stranger.esl planted.bin <<'PY'
import struct, sys, uuid
esl = open(sys.argv[1], 'rb').read()
guid = uuid.UUID('8be4df61-93ca-11d2-aa0d-00e098032b8c').bytes_le
trailer = struct.pack('<BQ', 0x20, 1) + bytes(32) + struct.pack('<H', 43)
body = guid + b'PK\0' + esl + trailer
flags = 0x80 | 0x40 | 0x10 | 0x04 | 0x02 | 0x01  # valid, auth, trailer, GUID, 8-bit name, RT
record = b'NVAR' + struct.pack('<H', 10 + len(body)) + b'\xff\xff\xff' + bytes([flags]) + body
open(sys.argv[2], 'wb').write(record + b'\xff' * (0x800 - len(record)))
PY
for phase in dxe runtime; do
  cp nvram.img before.img
  expect 1 --phase $phase set MfgDefaults --guid defaults --attrs 'NV|BS|RT' --data-file planted.bin
  contains err EFI_ACCESS_DENIED
  same_file before.img nvram.img "a planted MfgDefaults changed the image ($phase)"
done
expect 0 --mode 1 keys
contains out 'subject "test PK"'
cp nvram.img before.img
expect 1 --mode 1 enroll --kek stranger.crt --append --sign-key stranger.key --sign-cert stranger.crt
contains err EFI_SECURITY_VIOLATION
expect 1 --mode 1 enroll --db stranger.crt --append --sign-key stranger.key --sign-cert stranger.crt
same_file before.img nvram.img "the OS signed KEK or db in a manufacturing-defaults boot"

echo "-- the Secure Boot modes: deployed and audit mode, and the one way out"
mode_is() {  # mode_is NAME NUMBER AUDIT DEPLOYED: what keys --json says
  expect 0 --json keys
  python3 -c "
import json; d = json.load(open('out'))
assert (d['deployment_mode'], d['audit_mode'], d['deployed_mode']) == ('$1', $3, $4), d" ||
    fail "keys does not show $1 mode: $(head -c 300 out)"
  expect 0 keys
  contains out "deployment mode: $1 ($2)"
}
rm -f nvram.img
expect 0 init
expect 0 enroll --db db.crt --kek KEK.crt --pk PK.crt
mode_is user 0 0 0
printf 'ready-to-boot\nset DeployedMode --attrs BS|RT --u8 1\nquit\n' >script
expect 0 shell <script
mode_is deployed 3 0 1
contains out 'DeployedMode: 1'
cp nvram.img before.img
expect 1 enroll --delete-pk --sign-key PK.key --sign-cert PK.crt
contains err EFI_WRITE_PROTECTED
same_file before.img nvram.img "a PK deletion in deployed mode changed the image"
printf 'exit-boot-services\nenter-runtime\nset DeployedMode --attrs BS|RT --u8 0\nquit\n' >script
run shell <script
grep -qE 'EFI_WRITE_PROTECTED|EFI_INVALID_PARAMETER' err || fail "a runtime DeployedMode write was not refused"
same_file before.img nvram.img "a runtime write of DeployedMode changed the image"
mode_is deployed 3 0 1
expect 0 enroll --pk PK.crt --sign-key PK.key --sign-cert PK.crt  # PK replaced, signed
mode_is deployed 3 0 1
expect 0 enroll --leave-deployed
contains out 'left deployed mode: user mode'
mode_is user 0 0 0
expect 1 enroll --leave-deployed
contains err 'not in deployed mode'
# Audit mode takes PK away, so it is entered only before ready-to-boot.
printf 'ready-to-boot\nset AuditMode --attrs BS|RT --u8 1\nquit\n' >script
cp nvram.img before.img
run shell <script
contains err EFI_WRITE_PROTECTED
same_file before.img nvram.img "AuditMode after ready-to-boot changed the image"
expect 0 set AuditMode --attrs 'BS|RT' --u8 1
mode_is audit 2 1 0
contains out 'PK: absent'
expect 0 enroll --pk PK.crt
mode_is deployed 3 0 1

finish secure_boot_trust_cli.sh
