#!/usr/bin/env bash
# The mount answers as the kernel's efivarfs where programs look: a file
# unlinked while open, chattr/lsattr, refused creates, the --verbose log of
# refused writes (sbkeysync --pk among them) and other users' access. Each
# check goes through FUSE with the real program; the script skips, saying
# so, where FUSE cannot mount.
set -euo pipefail
source "$(dirname "$0")/support/cli_helpers.sh"
pid=""
cleanup() {
  mountpoint -q "$work/m" 2>/dev/null && fusermount3 -u "$work/m"
  [ -n "$pid" ] && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir m
G=8be4df61-93ca-11d2-aa0d-00e098032b8c
vendor=abcdef01-2345-6789-abcd-ef0123456789

# serve [OPTIONS...]: a mount in the foreground with its --verbose log in
# mount.log, until unmount.
serve() {
  "$tool" --verbose mount m --foreground "$@" >/dev/null 2>mount.log &
  pid=$!
  for _ in $(seq 100); do mountpoint -q m && return 0; sleep 0.05; done
  fail "the mount did not come up: $(cat mount.log)"
  return 1
}
unmount() {
  fusermount3 -u m 2>/dev/null || { fail "the mount was gone: $(tail -n 3 mount.log)"; fusermount3 -u -z m 2>/dev/null || true; }
  wait "$pid" || fail "the mount ended with $?: $(tail -n 3 mount.log)"
  pid=""
}

expect 0 init
if [ ! -c /dev/fuse ] || ! command -v fusermount3 >/dev/null || ! serve || ! mountpoint -q m; then
  echo "FUSE cannot mount here (/dev/fuse, fusermount3): efivarfs mount tests skipped"
  finish "efivarfs mount tests"
  exit 0
fi
unmount

echo "-- a file unlinked while open"
serve
printf '\7\0\0\0\1' >"m/Open-$vendor" || fail "create Open"
python3 - "m/Open-$vendor" >log 2>&1 <<'PY' || fail "an unlinked open file: $(cat log)"
import errno, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
os.unlink(sys.argv[1])
assert os.read(fd, 16) == b"", "read of an unlinked file"
try:
    os.write(fd, b"\7\0\0\0\2")
    raise AssertionError("a write to an unlinked file was accepted")
except OSError as e:
    assert e.errno == errno.EIO, e
os.ftruncate(fd, 0)
os.close(fd)
PY
# The mount goes on serving.
[ "$(od -An -tx1 "m/Timeout-$G" | tr -d ' \n')" = 070000000500 ] || fail "the mount stopped serving"
unmount
expect 1 get Open --guid $vendor

echo "-- refused creates"
serve
# As efivarfs: a create whose first write is refused leaves no file, and
# write() answers EINVAL (never ENOENT).
python3 - m "$vendor" >log 2>&1 <<'PY' || fail "refused creates: $(cat log)"
import errno, os, sys
cases = {"too short": b"\7\0", "unknown attribute bits": b"\7\0\0\x10\1",
         "RT without BS": b"\5\0\0\0\1", "nothing to delete": b"\7\0\0\0"}
for what, data in cases.items():
    path = f"{sys.argv[1]}/Refused-{sys.argv[2]}"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    try:
        os.write(fd, data)
        raise AssertionError(what + ": accepted")
    except OSError as e:
        assert e.errno == errno.EINVAL, (what, e)
    finally:
        os.close(fd)
    assert not os.path.exists(path), what + ": a file is left"
PY

unmount

echo "-- chattr and lsattr"
if command -v chattr >/dev/null && command -v lsattr >/dev/null; then
  serve
  printf '\7\0\0\0\1' >"m/Kept-$vendor" || fail "create Kept"
  chattr +i "m/Kept-$vendor" 2>log || fail "chattr +i: $(cat log)"
  lsattr "m/Kept-$vendor" 2>&1 | grep -q '^----i' || fail "lsattr after +i: $(lsattr "m/Kept-$vendor" 2>&1)"
  { printf '\7\0\0\0\2' >"m/Kept-$vendor"; } 2>log && fail "an immutable file was written"
  grep -q "Operation not permitted" log || fail "writing an immutable file: $(cat log)"
  rm "m/Kept-$vendor" 2>log && fail "an immutable file was removed"
  grep -q "Operation not permitted" log || fail "removing an immutable file: $(cat log)"
  chattr +a "m/Kept-$vendor" 2>log && fail "chattr +a was accepted"
  chattr -i "m/Kept-$vendor" 2>log || fail "chattr -i: $(cat log)"
  lsattr "m/Kept-$vendor" 2>&1 | grep -q '^-----' || fail "lsattr after -i"
  rm "m/Kept-$vendor" || fail "rm after chattr -i"
  [ ! -e "m/Kept-$vendor" ] || fail "rm after chattr -i left the file"
  unmount
else
  echo "chattr or lsattr missing: skipped"
fi

echo "-- the reason of a refused write in the --verbose log"
serve
printf '\5\0\0\0\1' >"m/RtOnly-$vendor" 2>/dev/null && fail "RT without BS was accepted"
contains mount.log '"RtOnly" '"$vendor"' NV|RT (0x5) 1 byte: Invalid Parameter (EFI_INVALID_PARAMETER): RT needs BS'
printf '\7\0\0\0' >"m/Nothing-$vendor" 2>/dev/null && fail "an empty write to nothing was accepted"
contains mount.log "there is no \"Nothing\" to delete"
if command -v sbkeysync >/dev/null && command -v sign-efi-sig-list >/dev/null; then
  openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=test PK/" \
    -keyout PK.key -out PK.crt 2>/dev/null
  mkdir -p keystore/PK keystore/KEK keystore/db
  cert-to-efi-sig-list PK.crt PK.esl
  sign-efi-sig-list -k PK.key -c PK.crt PK PK.esl keystore/PK/PK.auth >/dev/null
  sbkeysync --efivars-path m --keystore keystore --no-default-keystores --pk >log 2>&1
  contains mount.log '"PK" global NV|BS|RT|AT|AP (0x67)'
  contains mount.log "PK holds one key and takes no append write"
else
  echo "sbkeysync or efitools missing: sbkeysync --pk skipped"
fi
unmount

echo "-- other users"
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
  chmod 755 "$work"
  serve
  as_nobody cat "m/Timeout-$G" >/dev/null 2>&1 && fail "without --allow-other another user reads the mount"
  unmount
  serve --allow-other
  as_nobody cat "m/Timeout-$G" >timeout.bin 2>log || fail "--allow-other: another user cannot read: $(cat log)"
  [ "$(od -An -tx1 timeout.bin | tr -d ' \n')" = 070000000500 ] || fail "--allow-other: another user reads otherwise"
  as_nobody sh -c "printf '\7\0\0\0\1\0' >m/Timeout-$G" 2>log && fail "--allow-other: another user wrote a variable"
  unmount
  [ "$(value Timeout)" = 0500 ] || fail "another user changed Timeout: $(value Timeout)"
else
  echo "not root or no setpriv: other users' access skipped"
fi

finish "efivarfs mount tests"
