#!/usr/bin/env bash
# End-to-end tests of the smmvar tool's respect for an image's permissions,
# run as an ordinary user (root may write any file): a read-only image is
# refused and left as it was, a directory the user may not write is named,
# and a rewrite keeps the file's owner, group and mode. As root the checks
# run as uid 65534 through setpriv, with group 100 as a supplementary group.
set -euo pipefail
source "$(dirname "$0")/support/cli_helpers.sh"
vendor=7d2c1a4e-5f60-4b7a-9c3d-2e1f0a9b8c7d

group=$(id -g)
as_user=()
if [ "$(id -u)" = 0 ]; then
  group=100
  as_user=(setpriv --reuid=65534 --regid=65534 --groups="$group" --)
  if ! "${as_user[@]}" true 2>/dev/null; then
    echo "cli permissions tests skipped: setpriv cannot switch to an ordinary user here"
    exit 0
  fi
  chmod 0755 "$work"
fi
mkdir place
[ "$(id -u)" = 0 ] && chown 65534:"$group" place
# user ARGS...: the tool as the ordinary user; $status, out and err as run.
user() {
  set +e
  "${as_user[@]}" "$tool" "$@" >out 2>err
  status=$?
  set -e
}
owned() {  # owned FILE: the file as the ordinary user owns it, in group $group
  [ "$(id -u)" = 0 ] && chown 65534:"$group" "$1"
  return 0
}

echo "-- a read-only image is refused and left as it was"
expect 0 --image place/ro.img init
owned place/ro.img
chmod 0444 place/ro.img
cp place/ro.img before.img
for command in "set Changed --guid $vendor --u8 1" "delete Timeout" "compact" "init --force"; do
  # shellcheck disable=SC2086
  user --image place/ro.img $command
  [ "$status" = 3 ] || fail "$command on a 0444 image exited $status, not 3: $(cat err)"
  contains err "place/ro.img: read-only"
  [ "$(wc -l <err)" = 1 ] || fail "$command: more than one line: $(cat err)"
done
same_file before.img place/ro.img "a refused write changed the read-only image"
[ "$(stat -c %a place/ro.img)" = 444 ] || fail "the read-only image's mode changed"
user --image place/ro.img get Timeout
[ "$status" = 0 ] || fail "a read of a read-only image exited $status: $(cat err)"

echo "-- a directory the user may not write is named, not a temporary file"
mkdir place/sealed
expect 0 --image place/sealed/a.img init
owned place/sealed
owned place/sealed/a.img
chmod 0555 place/sealed
user --image place/sealed/a.img set Changed --guid "$vendor" --u8 1
[ "$status" = 3 ] || fail "a write in a sealed directory exited $status, not 3: $(cat err)"
contains err "place/sealed"
! grep -q 'XXXXXX\|a\.img\.' err || fail "the error names the temporary file: $(cat err)"
chmod 0755 place/sealed

echo "-- a rewrite keeps the owner, the group and the mode"
expect 0 --image place/kept.img init
owned place/kept.img
chmod 0640 place/kept.img
before=$(stat -c '%u:%g %a' place/kept.img)
user --image place/kept.img set Changed --guid "$vendor" --u8 1
[ "$status" = 0 ] || fail "a write to the user's own image exited $status: $(cat err)"
[ "$(stat -c '%u:%g %a' place/kept.img)" = "$before" ] ||
  fail "the rewrite changed owner, group or mode: $before -> $(stat -c '%u:%g %a' place/kept.img)"
expect 0 --image place/kept.img get Changed --guid "$vendor"

finish "cli permissions tests"
