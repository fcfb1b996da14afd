#!/usr/bin/env bash
# End-to-end tests of the smmvar tool's handling of image files: two runs
# at once on one image, a symlinked image, files that are huge or not
# regular, variable files too large to be variables, and the warning for an
# image without a spare area.
set -euo pipefail
source "$(dirname "$0")/support/cli_helpers.sh"
vendor=7d2c1a4e-5f60-4b7a-9c3d-2e1f0a9b8c7d

echo "-- two writers at once: both writes stay"
expect 0 init
lost=0
for round in $(seq 1 20); do
  "$tool" set "A$round" --guid "$vendor" --u16 "$round" >/dev/null 2>a.err &
  first=$!
  "$tool" set "B$round" --guid "$vendor" --u16 "$round" >/dev/null 2>b.err &
  second=$!
  wait "$first" || fail "round $round: the first writer failed: $(cat a.err)"
  wait "$second" || fail "round $round: the second writer failed: $(cat b.err)"
  for name in "A$round" "B$round"; do
    "$tool" get "$name" --guid "$vendor" >/dev/null 2>&1 || lost=$((lost + 1))
  done
done
[ "$lost" = 0 ] || fail "$lost of 40 acknowledged writes were lost"
expect 0 check

echo "-- a run that holds the image: the next waits, or gives up when told"
mkfifo session.in
"$tool" shell <session.in >/dev/null 2>&1 &
holder=$!
exec 3>session.in
echo "set Held --guid $vendor --u8 1" >&3
sleep 0.5
SMMVAR_LOCK_TIMEOUT=0 expect 3 set Impatient --guid "$vendor" --u8 2
contains err "in use by another run"
SMMVAR_LOCK_TIMEOUT=0 expect 3 list
"$tool" set Patient --guid "$vendor" --u8 3 >out 2>err &
waiter=$!
sleep 0.5
kill -0 "$waiter" 2>/dev/null || fail "a writer did not wait for the shell's lock"
echo quit >&3
exec 3>&-
wait "$holder" || fail "the shell session failed"
wait "$waiter" || fail "the waiting writer failed: $(cat err)"
contains err "waiting for nvram.img"
expect 0 get Held --guid "$vendor"
expect 0 get Patient --guid "$vendor"
expect 1 get Impatient --guid "$vendor"

echo "-- a symlinked image is written through to its target"
mkdir real
expect 0 --image real/target.img init
ln -s real/target.img link.img
expect 0 --image link.img set Linked --guid "$vendor" --u8 7
[ -L link.img ] || fail "the write replaced the symlink by a file"
expect 0 --image real/target.img get Linked --guid "$vendor"
[ -z "$(ls real | grep -v '^target.img$')" ] || fail "a temporary file is left: $(ls real)"
[ -z "$(ls | grep 'link.img.')" ] || fail "the temporary file was made beside the link"

echo "-- huge and odd image files are refused before they are read"
truncate -s 4G huge.img
mkfifo fifo.img
mkdir dir.img
for image in huge.img fifo.img dir.img /dev/zero; do
  for command in list "set X --guid $vendor --u8 1"; do
    set +e
    # shellcheck disable=SC2086
    timeout 10 "$tool" --image "$image" $command >out 2>err
    status=$?
    set -e
    [ "$status" = 3 ] || fail "$command on $image exited $status, not 3: $(head -c 300 err)"
  done
done
contains err "/dev/zero: a character device"
expect 3 --image huge.img get X --guid "$vendor"
contains err "larger than the largest flash image"
[ "$(stat -c %s huge.img)" = $((4 << 30)) ] || fail "the huge file was changed"

echo "-- a variable file larger than a variable can be is refused before it is read"
mkdir import
truncate -s 1G "import/Huge-$vendor"
set +e
timeout 10 "$tool" import import >out 2>err
status=$?
set -e
[ "$status" = 1 ] || fail "import of a 1 GiB variable file exited $status: $(head -c 300 err)"
contains err "larger than a variable file can be"
truncate -s $((4 + 0xFFFF)) "import/Huge-$vendor"
expect 1 import import  # the largest file is read, and the service refuses the variable
contains err "Huge"

echo "-- an output is never the image, and a failed write is a failure"
expect 0 init --force
ln -sf nvram.img alias.img
cp nvram.img before.img
for command in "export --json nvram.img" "get Timeout --out alias.img" "map --svg nvram.img" \
               "migrate before.img --out alias.img"; do
  # shellcheck disable=SC2086
  expect 1 $command
  contains err "is the image nvram.img"
done
same_file before.img nvram.img "an output overwrote the image"
for command in "export --json /dev/full" "get Timeout --out /dev/full" "map --svg /dev/full" \
               "export --json -" "get Timeout --out -" "list"; do
  set +e
  # shellcheck disable=SC2086
  "$tool" $command >/dev/full 2>err
  status=$?
  set -e
  [ "$status" = 1 ] || fail "$command onto a full disk exited $status, not 1"
  [ "$(wc -l <err)" = 1 ] && grep -q "No space left on device\|the write failed" err ||
    fail "$command onto a full disk: $(cat err)"
done
[ -c /dev/full ] || fail "an output replaced /dev/full"

echo "-- every operand and input is checked like the image"
expect 0 --image other.img init
for command in "diff nvram.img fifo.img" "diff /dev/zero nvram.img" "diff nvram.img huge.img" \
               "migrate fifo.img --out x.img" "migrate /dev/zero --out x.img"; do
  set +e
  # shellcheck disable=SC2086
  timeout 10 "$tool" $command >out 2>err
  status=$?
  set -e
  [ "$status" = 3 ] || fail "$command exited $status, not 3: $(head -c 300 err)"
done
for command in "import --json /dev/zero" "init --force --from-json /dev/zero" "--board /dev/zero list" \
               "enroll --db /dev/zero" "set X --guid $vendor --data-file /dev/zero"; do
  set +e
  # shellcheck disable=SC2086
  timeout 10 "$tool" $command >out 2>err
  status=$?
  set -e
  [ "$status" = 1 ] || fail "$command exited $status, not 1: $(head -c 300 err)"
  contains err "larger than"
done
set +e
head -c 2000000 /dev/zero | timeout 10 "$tool" set X --guid "$vendor" --data-file - >out 2>err
status=$?
set -e
[ "$status" = 1 ] || fail "a value of 2 MB on standard input exited $status"

echo "-- an image without a spare area says so, once"
warning="has no spare area"
expect 0 --image single.img init --no-spare --size 0x10000
[ "$(grep -c "$warning" err)" = 1 ] || fail "init --no-spare: $(cat err)"
for command in info check; do
  expect 0 --image single.img "$command"
  [ "$(grep -c "$warning" err)" = 1 ] || fail "$command of a single-area image: $(cat err)"
  expect 0 "$command"
  ! grep -q "$warning" err || fail "$command of an image with a spare warns: $(cat err)"
done

finish "cli file tests"
