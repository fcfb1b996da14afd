#!/usr/bin/env bash
# The tool over whole firmware dumps made by the generator (build/make_dump;
# MAKE_DUMP overrides): for each variant, `list` without --area lists the
# store, the boot takes the dump's own defaults (or the store's), `set`
# changes no byte outside the NVRAM areas, and UEFIExtract (an independent
# parser of firmware images) reads every dump and finds the same variables
# in the area in use, before and after the write. Dumps without NVRAM or
# with two candidate pairs are refused with exit 3 and one line.
set -euo pipefail
source "$(dirname "$0")/support/cli_helpers.sh"
make_dump=${MAKE_DUMP:-$root/build/make_dump}
if ! command -v UEFIExtract >/dev/null; then
  echo "UEFIExtract missing (tools/install-deps.sh installs uefitool-cli)" >&2
  exit 1
fi
[ -x "$make_dump" ] || { echo "no $make_dump: build the project first" >&2; exit 1; }
vendor=6d1a7c52-8e34-4b0f-9a21-3c557e0b4419

# uefi_variables DUMP: "name value" of the variables UEFIExtract finds in
# the NVRAM area the tool reports in use (the last record of a name holds
# its value), sorted.
uefi_variables() {
  local dump=$1
  rm -rf "$dump.dump" "$dump.report.txt"
  UEFIExtract "$dump" >extract.log 2>&1 || { fail "UEFIExtract failed on $dump: $(head -c 300 extract.log)"; return; }
  [ -s "$dump.report.txt" ] || fail "UEFIExtract wrote no report for $dump"
  # The area in use as the file holds it (map reads the image as it is).
  "$tool" --image "$dump" --json map >map.json
  python3 - "$dump" <<'PY'
import json, os, sys
dump = sys.argv[1]
found = json.load(open('map.json'))
area = found['main_area'] if found['main_area']['picked'] else found['spare_area']
size = found['store']['size']
entries = []
for folder, _, files in os.walk(dump + '.dump'):
    if 'info.txt' not in files:
        continue
    fields = dict(line.split(': ', 1) for line in open(os.path.join(folder, 'info.txt')).read().splitlines() if ': ' in line)
    if fields.get('Type') != 'NVAR entry' or 'Base' not in fields:
        continue
    base = int(fields['Base'].rstrip('h'), 16)
    # Only the area's own records, not those inside "StdDefaults".
    if not (area['offset'] <= base < area['offset'] + size) or os.path.basename(os.path.dirname(folder)) != '0 NVAR store':
        continue
    # A record whose data UEFIExtract reads as a store of its own (the
    # defaults) has no body of its own: its name alone is compared.
    body_file = os.path.join(folder, 'body.bin')
    body = open(body_file, 'rb').read().hex() if os.path.exists(body_file) else '*'
    entries.append((base, fields.get('Text', ''), fields.get('Subtype', ''), body))
values = {}
for base, name, subtype, body in sorted(entries):
    if subtype == 'Link':
        values.setdefault(name, body)
    else:
        values[name] = body
for name in sorted(values):
    print(name, values[name])
PY
}

# same_variables UEFI TOOL: the two lists agree (a value "*" matches any).
same_variables() {
  python3 - "$1" "$2" <<'PY'
import sys
def parse(text):
    return dict(line.split(' ', 1) if ' ' in line else (line, '') for line in text.splitlines())
a, b = parse(sys.argv[1]), parse(sys.argv[2])
sys.exit(0 if a.keys() == b.keys() and all(a[k] in ('*', b[k]) for k in a) else 1)
PY
}

# tool_variables DUMP: "name value" of the main store's variables, sorted.
tool_variables() {
  "$tool" --image "$1" --json list >list.json
  python3 - <<'PY' | sort | while read -r name guid; do
import json
for v in json.load(open('list.json'))['variables']:
    if v['store'] == 'main':
        print(v['name'], v['guid'])
PY
    printf '%s %s\n' "$name" "$("$tool" --image "$1" get "$name" --guid "$guid" --out value.bin >/dev/null && od -An -tx1 -v value.bin | tr -d ' \n')"
  done
}

for variant in plain bare ext offset4k damaged own-defaults no-defaults; do
  "$make_dump" "$variant" "$variant.bin" >layout.txt
  read -r _ main _ spare _ size <layout.txt
  cp "$variant.bin" "$variant.orig"

  expect 0 --image "$variant.bin" list
  contains out BoardSerial
  case $variant in
    own-defaults | no-defaults) want=656e2d555300 ;;  # "en-US": the store's or the built-in defaults
    *) want=64652d444500 ;;                            # "de-DE": the dump's own defaults file
  esac
  [ "$(value PlatformLang --image "$variant.bin")" = "$want" ] ||
    fail "$variant: PlatformLang is $(value PlatformLang --image "$variant.bin"), not $want"
  fan=$(value BoardFanProfile --guid "$vendor" --image "$variant.bin" 2>/dev/null || true)
  case $variant in
    own-defaults | no-defaults) [ -z "$fan" ] || fail "$variant: BoardFanProfile is there ($fan)" ;;
    *) [ "$fan" = 02 ] || fail "$variant: BoardFanProfile reads '$fan', not 02" ;;
  esac

  before=$(uefi_variables "$variant.bin")
  # A store without "StdDefaults" gets it at boot, from the dump's defaults
  # file: the tool lists it before the file holds it.
  listed=$(tool_variables "$variant.bin")
  case $before in *StdDefaults*) ;; *) listed=$(grep -v '^StdDefaults ' <<<"$listed") ;; esac
  same_variables "$before" "$listed" ||
    fail "$variant: UEFIExtract finds other variables than the tool: $before / $listed"
  case $before in *"BoardSerial 534e2d3030303100"*) ;; *) fail "$variant: UEFIExtract lacks BoardSerial SN-0001" ;; esac

  expect 0 --image "$variant.bin" set BoardSerial --guid "$vendor" --string SN-0002
  [ "$(stat -c %s "$variant.bin")" = "$(stat -c %s "$variant.orig")" ] || fail "$variant: the size changed"
  python3 - "$variant.orig" "$variant.bin" "$main" "$spare" "$size" <<'PY' || fail "$variant: bytes outside the areas changed"
import sys
a, b = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read()
main, spare, size = (int(x, 16) for x in sys.argv[3:6])
changed = [i for i in range(len(a)) if a[i] != b[i] and not (main <= i < main + size or spare <= i < spare + size)]
if changed:
    print(f"{len(changed)} bytes changed outside the areas, the first at {changed[0]:#x}", file=sys.stderr)
    sys.exit(1)
PY
  after=$(uefi_variables "$variant.bin")
  listed=$(tool_variables "$variant.bin")
  same_variables "$after" "$listed" ||
    fail "$variant: after the write UEFIExtract finds other variables than the tool: $after / $listed"
  case $after in *"BoardSerial 534e2d3030303200"*) ;; *) fail "$variant: UEFIExtract does not read the new BoardSerial: $after" ;; esac

  # --area still places the areas.
  expect 0 --image "$variant.bin" --area "$main:$size:$spare" get BoardSerial --guid "$vendor"
done

for variant in no-nvram two-pairs; do
  "$make_dump" "$variant" "$variant.bin" >/dev/null
  cp "$variant.bin" "$variant.orig"
  expect 3 --image "$variant.bin" set BoardSerial --guid "$vendor" --string x
  [ "$(wc -l <err)" = 1 ] || fail "$variant: more than one line: $(cat err)"
  contains err "--area"
  same_file "$variant.orig" "$variant.bin" "$variant: the refused dump changed"
done
contains err "0x2C0000:0x20000:0x2E0000"

finish "firmware dump tests"
