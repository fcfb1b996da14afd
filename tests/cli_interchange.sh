#!/usr/bin/env bash
# End-to-end tests of the smmvar tool's interchange with other tools: a
# store given as a peer's firmware JSON keeps every value it gives, at
# every later boot, through init --from-json and through import --json;
# an import leaves alone what no caller can delete or write.
set -euo pipefail
source "$(dirname "$0")/support/cli_helpers.sh"
G=8be4df61-93ca-11d2-aa0d-00e098032b8c
vendor=abcdef01-2345-6789-abcd-ef0123456789

# A file as QEMU and virt-firmware write it: no "StdDefaults", values that
# differ from the factory's defaults (Timeout 10, PlatformLang "fr-FR").
cat >peer.json <<JSON
{"version": 2, "variables": [
  {"name": "Timeout", "guid": "$G", "attr": 7, "data": "0a00"},
  {"name": "PlatformLang", "guid": "$G", "attr": 7, "data": "66722d465200"},
  {"name": "BootOrder", "guid": "$G", "attr": 7, "data": "01000000"},
  {"name": "PeerVar", "guid": "$vendor", "attr": 7, "data": "deadbeef"}]}
JSON
# holds_peer IMAGE WHAT: every value of peer.json reads back from IMAGE.
holds_peer() {
  local got
  for pair in Timeout=0a00 PlatformLang=66722d465200 BootOrder=01000000 "PeerVar --guid $vendor=deadbeef"; do
    # shellcheck disable=SC2086
    got=$(value ${pair%%=*} --image "$1")
    [ "$got" = "${pair##*=}" ] || fail "$2: ${pair%%=*} reads '$got', not ${pair##*=}"
  done
}

echo "-- a peer's JSON keeps its values after a later write and boot"
expect 0 --image built.img init --from-json peer.json
contains err 'holds no "StdDefaults"'
holds_peer built.img "init --from-json"
expect 0 --image built.img set Other --guid "$vendor" --u8 1  # a later boot that writes
holds_peer built.img "init --from-json, after a write"
expect 0 --image built.img check
expect 0 init
expect 0 import --json peer.json
holds_peer nvram.img "import --json into a factory image"
expect 0 set Other --guid "$vendor" --u8 1
holds_peer nvram.img "import --json, after a write"

echo "-- import --json: what the file lacks and no caller can delete is kept, and said"
expect 0 init --force
expect 0 --json import --json peer.json
contains err 'kept "StdDefaults"'
[ "$(grep -c 'kept' err)" = 1 ] || fail "the kept variables take more than one line: $(cat err)"
json_field "sorted(v['name'] for v in d['kept'])" | grep -q "'DeploymentModeNv', 'HwErrRecSupport', 'SecureBootSetup', 'StdDefaults'" ||
  fail "import --json kept: $(cat out)"
json_field "[c['name'] for c in d['changes'] if c['change'] == 'deleted']" | grep -q "'Setup'" ||
  fail "an ordinary variable the file lacks was not deleted: $(cat out)"
expect 0 get StdDefaults --guid defaults
# Any other refusal still refuses the whole import.
cat >bad.json <<JSON
{"version": 2, "variables": [
  {"name": "Timeout", "guid": "$G", "attr": 7, "data": "0300"},
  {"name": "NotGlobal", "guid": "$G", "attr": 7, "data": "01"}]}
JSON
cp nvram.img before.img
expect 1 import --json bad.json --no-delete
contains err 'nothing was imported'
same_file before.img nvram.img "a refused import changed the image"

echo "-- an import skips what the service writes itself, and volatile variables"
expect 0 init --force
rm -rf d && expect 0 export d
printf '\6\0\0\0\0' >"d/SetupMode-$G"                              # the mode state's
printf '\7\0\0\0\3' >"d/DeploymentModeNv-97e8965f-c761-4f48-b6e4-9ffa9cb2a2d6"
printf '\6\0\0\0\1' >"d/Scratch-$vendor"                           # volatile
printf '\7\0\0\0\2' >"d/Kept-$vendor"
cp nvram.img before.img
expect 0 import d
for skipped in '"SetupMode" global' '"DeploymentModeNv"' '"Scratch"'; do contains err "$skipped"; done
[ "$(grep -c 'skipped' err)" = 1 ] || fail "the skipped variables take more than one line: $(cat err)"
contains out "created \"Kept\" $vendor"
! grep -q 'Scratch\|SetupMode' out || fail "import wrote a skipped variable: $(cat out)"
[ "$(value DeploymentModeNv --guid 97e8965f-c761-4f48-b6e4-9ffa9cb2a2d6)" = 01 ] ||
  fail "import changed DeploymentModeNv"

echo "-- one JSON vocabulary: variables are a list of name and guid wherever they are listed"
expect 0 --json export --json exported.json
json_field "sorted(v['name'] for v in d['variables'])" | grep -q "'Kept'" ||
  fail "export --json does not list its variables: $(cat out)"
expect 0 --json list
json_field "d['variables'][0]['name'], d['variables'][0]['guid']" >/dev/null || fail "list --json: $(cat out)"

finish "cli interchange tests"
