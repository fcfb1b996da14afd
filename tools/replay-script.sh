#!/usr/bin/env bash
# Replays a long session of the smmvar tool over a fresh image (every
# command, in text and in JSON) and prints what each step said: its
# standard output and error, its exit status and the SHA-256 of the image
# after it. Two trees whose driver answers alike print the same bytes, so a
# change that should not change behaviour is checked with
#   tools/replay-script.sh KEYDIR > before.txt   (on the old tree)
#   tools/replay-script.sh KEYDIR > after.txt    (on the new one)
#   cmp before.txt after.txt
# KEYDIR holds the test keys (made with openssl on the first run and kept,
# so that both runs sign with the same keys); the clock the tool reads is
# held at one second (an LD_PRELOAD shim), so time stamps repeat too.
# Uses build/cli/smmvar when it exists, else ./smmvar; SMMVAR_TOOL
# overrides. The mount is left out (it needs FUSE).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tool=${SMMVAR_TOOL:-$root/build/cli/smmvar}
[ -x "$tool" ] || tool="$root/smmvar"
tool=$(readlink -f "$tool")
keys=$(mkdir -p "${1:?usage: tools/replay-script.sh KEYDIR}" && cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset SMMVAR_IMAGE

# The fixed clock.
cat >"$work/clock.c" <<'EOF'
#include <time.h>
time_t time(time_t *out) { if (out) *out = 1767225600; return 1767225600; }
int clock_gettime(clockid_t id, struct timespec *ts) { (void)id; ts->tv_sec = 1767225600; ts->tv_nsec = 0; return 0; }
EOF
cc -shared -fPIC -o "$work/clock.so" "$work/clock.c"

owner=11111111-2222-3333-4444-555555555555
for k in PK KEK db db2; do
  [ -f "$keys/$k.crt" ] && continue
  openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=replay $k/" \
    -keyout "$keys/$k.key" -out "$keys/$k.crt" 2>/dev/null
done
cp "$keys"/*.key "$keys"/*.crt "$work/"
cd "$work"

step=0
# r ARGS...: one step, in text and then (a fresh copy of the image before
# it) in JSON; the image carried on is the text run's.
say() {  # say ARGS...: run the tool once and print what it said
  set +e
  LD_PRELOAD="$work/clock.so" "$tool" "$@" </dev/null >out 2>err
  local status=$?
  set -e
  echo "\$ smmvar $*"
  cat out
  sed 's/^/stderr: /' err
  echo "exit $status"
  [ -f nvram.img ] && echo "image $(sha256sum nvram.img | cut -c1-64)"
  return 0
}
r() {
  step=$((step + 1))
  echo "=== step $step"
  rm -f pre.img text.img
  [ -f nvram.img ] && cp nvram.img pre.img
  say "$@"
  [ -f nvram.img ] && mv nvram.img text.img
  [ -f pre.img ] && cp pre.img nvram.img
  say --json "$@"
  rm -f nvram.img
  [ -f text.img ] && mv text.img nvram.img
  rm -f pre.img
  return 0
}
# s SCRIPT: a shell session fed SCRIPT, in text and JSON alike.
s() {
  step=$((step + 1))
  echo "=== step $step (shell)"
  printf '%s' "$1" | sed 's/^/stdin: /'
  local phase
  for phase in text json; do
    cp nvram.img keep.img
    set +e
    if [ $phase = json ]; then
      printf '%s' "$1" | LD_PRELOAD="$work/clock.so" "$tool" --json shell >out 2>err
    else
      printf '%s' "$1" | LD_PRELOAD="$work/clock.so" "$tool" shell >out 2>err
    fi
    local status=$?
    set -e
    echo "\$ smmvar ${phase/text/}${phase/json/ --json} shell"
    cat out
    sed 's/^/stderr: /' err
    echo "exit $status"
    echo "image $(sha256sum nvram.img | cut -c1-64)"
    [ $phase = text ] && cp nvram.img text.img
    cp keep.img nvram.img
  done
  cp text.img nvram.img
  rm -f keep.img text.img
}

printf 'hello' >value.bin
cat >board.json <<'EOF'
{"items": {"1": "01", "2": "0002"}, "refused": [3]}
EOF

r list
r info
r init
r init --no-spare --force
r init --force
r list
r info
r check
r map
r get BootOrder
r get Timeout
r get PlatformLang
r get Lang --raw
r get NoSuchVariable
r set Timeout --u16 5
r get Timeout
r set Foo --hex 01
r set Foo --guid 8be4df61-93ca-11d2-aa0d-00e098032b8c --hex 01
r set MyVar --guid $owner --string hello
r set MyVar --guid $owner --utf16 hello
r set MyVar --guid $owner --hex 0102 --append
r set MyVar --guid $owner --u8 7
r set MyVar --guid $owner --u32 7
r set MyVar --guid $owner --u64 7
r set MyVar --guid $owner --data-file value.bin
r set Vol --guid $owner --attrs 'BS|RT' --hex 01
r set Vol --guid $owner --attrs 'NV|BS|RT' --hex 01
r set NoBs --guid $owner --attrs NV --hex 01
r set Attr0 --guid $owner --attrs 0 --hex 01
r set BootOrder --attrs 3 --hex 0100
r set Boot0001 --hex 0100000004007800 --attrs 'NV|BS|RT'
r set Boot000A --hex 01 --attrs 6
r set HwErrRec0001 --guid hardware-error --attrs 'NV|BS|RT|HR' --hex 01
r set HwErrRec001 --guid hardware-error --attrs 'NV|BS|RT|HR' --hex 01
r set BigVar --guid $owner --hex "$(head -c 3000 /dev/zero | od -v -An -tx1 | tr -d ' \n')"
r get MyVar --guid $owner
r get MyVar --guid $owner --out got.bin
r delete MyVar --guid $owner
r delete MyVar --guid $owner
r delete Lang
r set Lang --hex 656e6700
r set StdDefaults --guid defaults --hex 00
r delete StdDefaults --guid defaults
r set PlatformLang --string en-US
r set MemoryOverwriteRequestControl --guid mor --attrs 'NV|BS|RT' --u8 1
r set MemoryOverwriteRequestControlLock --guid mor-lock --attrs 'NV|BS|RT' --u8 1
r get MemoryOverwriteRequestControl --guid mor
r set Setup --guid setup --hex 00
r get Setup --guid setup
r get ZORUIBSetup --guid setup-browser
r get SecureBootSetup --guid secure-boot-setup
r --board board.json list
r --board board.json get Setup --guid setup
r keys
r enroll --db db.crt --kek KEK.crt --pk PK.crt --owner $owner
r keys
r get PK --guid global
r get db
r get SetupMode
r get SecureBoot
r enroll --db db2.crt --append
r enroll --db db2.crt --append --sign-key KEK.key --sign-cert KEK.crt
r get db
r enroll --kek db2.crt --append --sign-key KEK.key --sign-cert KEK.crt
r enroll --kek db2.crt --append --sign-key PK.key --sign-cert PK.crt
r set dbx --guid security-db --attrs 'NV|BS|RT|AT' --hex 00
r --phase locked set Timeout --u16 6
r --phase ready-to-boot set Timeout --u16 7
r --phase runtime set Timeout --u16 8
r --phase runtime set RtOnly --guid $owner --attrs 'BS|RT' --hex 01
r --phase runtime set NvNoRt --guid $owner --attrs 'NV|BS' --hex 01
r --phase runtime list
r --mode 1 list
r --mode 2 list
r export exported
r export --json exported.json
echo "=== exported files"
(cd exported && ls | LC_ALL=C sort && cat * | sha256sum | cut -c1-64)
sha256sum exported.json | cut -c1-64
r compact
r check
r info
r map
r map --svg map.svg
[ -f map.svg ] && sha256sum map.svg | cut -c1-64
r diff nvram.img nvram.img
cp nvram.img other.img
LD_PRELOAD="$work/clock.so" "$tool" --image other.img set Other --guid $owner --hex 02 >/dev/null 2>&1 || true
r diff nvram.img other.img
r import exported --dry-run
r import exported
r import exported --no-delete
r import --json exported.json --dry-run
r import --json exported.json
cp nvram.img keep-enrolled.img
r init --force --from-json exported.json
r list
r keys
r enroll --delete-pk --sign-key PK.key --sign-cert PK.crt
r keys
s 'set A1 --guid '$owner' --hex 01
get A1 --guid '$owner'
lock A1 --guid '$owner'
set A1 --guid '$owner' --hex 02
ready-to-lock
lock Timeout
set Timeout --u16 9
ready-to-boot
arm-write-guard
exit-boot-services
enter-runtime
set Timeout --u16 3
reboot
get A1 --guid '$owner'
list
quit
'
cp keep-enrolled.img nvram.img
fill=$(head -c 1500 /dev/zero | tr '\0' '\1' | od -v -An -tx1 | tr -d ' \n')
echo "=== filling the store"
for i in $(seq 1 200); do
  set +e
  LD_PRELOAD="$work/clock.so" "$tool" set Fill$i --guid $owner --hex "$fill" >out 2>err
  echo "Fill$i: exit $? $(cat err) $(sha256sum nvram.img | cut -c1-64)"
  set -e
  [ $((i % 50)) = 0 ] && LD_PRELOAD="$work/clock.so" "$tool" delete Fill$((i - 10)) --guid $owner >/dev/null 2>&1 || true
done
r info
r set Boot0005 --hex "$fill"
r set FillBig --guid $owner --hex "$(head -c 4000 /dev/zero | od -v -An -tx1 | tr -d ' \n')"
r info
r check
r --cut-after 50 set Cut --guid $owner --hex 0102030405
r check
r list
r info
s 'ready-to-lock
set Timeout --u16 4
arm-write-guard
exit-boot-services
set Timeout --u16 5
enter-runtime
set Timeout --u16 6
reboot
get Timeout
quit
'
r init --size 0x40000 --force
r info
r migrate keep-enrolled.img --dry-run
cp keep-enrolled.img new.img
r migrate new.img --out migrated.img
[ -f migrated.img ] && sha256sum migrated.img | cut -c1-64
r help
r help set
r --version
r lits
