#!/usr/bin/env bash
# The tool over images it did not make, and over every generated dump and
# dumps of other layouts: Debian's OVMF builds (EDK2's own variable store, LZMA-packed
# volumes), 16 and 32 MiB parts, a PDR region, a lone NVRAM volume above
# an erased range, an empty defaults section, overlapping regions. Each
# image is read by UEFIExtract (an independent parser) first, and what the
# tool names there is what UEFIExtract finds. Then every writing command,
# with the areas found or with an --area or --new-area that names
# something else, changes no byte outside the NVRAM volumes and erased
# blocks of the original; a refusal is one line, exit 3, naming what is
# there, and --reinit-area is the one way past it.
set -euo pipefail
source "$(dirname "$0")/support/cli_helpers.sh"
make_dump=${MAKE_DUMP:-$root/build/make_dump}
command -v UEFIExtract >/dev/null || { echo "UEFIExtract missing (tools/install-deps.sh installs uefitool-cli)" >&2; exit 1; }
[ -x "$make_dump" ] || { echo "no $make_dump: build the project first" >&2; exit 1; }
ovmf_vars4m=/usr/share/OVMF/OVMF_VARS_4M.fd
ovmf_vars=/usr/share/OVMF/OVMF_VARS.fd
ovmf_code4m=/usr/share/OVMF/OVMF_CODE_4M.fd
ovmf_whole=/usr/share/ovmf/OVMF.fd
for file in "$ovmf_vars4m" "$ovmf_vars" "$ovmf_code4m" "$ovmf_whole"; do
  [ -f "$file" ] || { echo "$file missing (tools/install-deps.sh installs ovmf)" >&2; exit 1; }
done
vendor=6d1a7c52-8e34-4b0f-9a21-3c557e0b4419

# untouched ORIGINAL NEW WHAT: NEW differs from ORIGINAL only inside the
# NVRAM volumes (a volume at a 4 KiB boundary whose first file is the NVRAM
# file, its header damaged or not) and the fully erased 4 KiB blocks of
# ORIGINAL.
untouched() {
  python3 - "$1" "$2" <<'PY' || fail "$3"
import struct, sys
a, b = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read()
if len(a) != len(b):
    print(f"the size changed: {len(a):#x} -> {len(b):#x}", file=sys.stderr); sys.exit(1)
nvram = bytes.fromhex('a3b9f5ce6d477f499fdce98143e0422c')
free = bytearray(len(a))
erased = b'\xff' * 0x1000
at = 0
while at + 0x48 <= len(a):
    if a[at:at + 0x1000] == erased[:len(a[at:at + 0x1000])]:
        free[at:at + 0x1000] = b'\x01' * len(a[at:at + 0x1000])
    if a[at + 0x28:at + 0x2c] == b'_FVH':
        length = struct.unpack_from('<Q', a, at + 0x20)[0]
        header, ext = struct.unpack_from('<HH', a, at + 0x30)[0], struct.unpack_from('<H', a, at + 0x34)[0]
        first = header if ext == 0 else (ext + struct.unpack_from('<I', a, at + ext + 16)[0] + 7) // 8 * 8
        if a[at + first:at + first + 16] == nvram and length <= len(a) - at:
            free[at:at + length] = b'\x01' * length
    at += 0x1000
changed = [i for block in range(0, len(a), 0x1000) if a[block:block + 0x1000] != b[block:block + 0x1000]
           for i in range(block, min(block + 0x1000, len(a))) if a[i] != b[i] and not free[i]]
if changed:
    print(f"{len(changed)} bytes changed outside the NVRAM areas and erased blocks, the first at {changed[0]:#x}", file=sys.stderr)
    sys.exit(1)
PY
}

# one_line_refusal WHAT TEXT: the last command exited 3 with one line naming TEXT.
one_line_refusal() {
  [ "$status" = 3 ] || fail "$1: exited $status, not 3: $(head -c 300 err)"
  [ "$(wc -l <err)" = 1 ] || fail "$1: more than one line: $(cat err)"
  contains err "$2"
}

# writes IMAGE [GLOBAL OPTIONS...]: every writing command over a copy of
# IMAGE; each either refuses (exit 3, one line, nothing written) or changes
# nothing outside the areas and erased blocks.
writes() {
  local image=$1
  shift
  local command
  cp "$image" base.img
  "$tool" --image base.img "$@" --json export --json base.json >/dev/null 2>&1 || echo '{"variables": []}' >base.json
  for command in "set Probe --guid $vendor --hex 0102" "delete BoardSerial --guid $vendor" compact \
                 "import --json base.json" "set Timeout --u16 9"; do
    cp "$image" work.img
    # shellcheck disable=SC2086
    run --image work.img "$@" $command
    if [ "$status" = 3 ]; then
      [ "$(wc -l <err)" = 1 ] || fail "$image $* $command: a refusal of more than one line: $(cat err)"
      same_file "$image" work.img "$image $* $command: the refused image changed"
    fi
    untouched "$image" work.img "$image $* $command (exit $status) wrote outside the areas"
  done
}

echo "-- OVMF: an EDK2 variable store, refused for what it is"
for file in "$ovmf_vars4m" "$ovmf_vars" "$ovmf_whole"; do
  name=$(basename "$file")
  cp "$file" "$name"
  rm -rf "$name.dump" "$name.report.txt"
  UEFIExtract "$name" report >/dev/null 2>&1 || fail "UEFIExtract does not read $name"
  grep -qE '^ VSS2 store +\| +\| 00000048 ' "$name.report.txt" || fail "UEFIExtract sees no VSS2 store at 0x48 of $name"
  expect 3 --image "$name" info
  one_line_refusal "$name info" "an EDK2 VSS2 variable store at 0x0 (smmvar serves NVAR stores)"
  contains out "volume at 0x0, "
  contains out "NVRAM, an EDK2 VSS2 variable store"
  expect 3 --image "$name" --json info
  [ "$(json_field "d['reason']")" = "an EDK2 VSS2 variable store at 0x0 (smmvar serves NVAR stores)" ] ||
    fail "$name: the JSON reason is $(cat out)"
  size=$(printf '0x%X' "$(python3 -c "import struct; print(struct.unpack_from('<Q', open('$name','rb').read(), 0x20)[0])")")
  # The store's own range, as the old refusal invited.
  expect 3 --image "$name" --area "0:$size" set NewVar --guid "$vendor" --string x
  one_line_refusal "$name --area 0:$size" "holds an EDK2 VSS2 variable store at 0x0"
  contains err "--reinit-area"
  writes "$name"
  writes "$name" --area "0:$size"
done

echo "-- OVMF.fd: the DXE volume is no area, for --area and migrate --new-area"
# UEFIExtract counts the files of the volume at 0x20000 and of the volumes in it.
files=$(python3 - OVMF.fd.report.txt <<'PY'
import sys
count, inside = 0, False
for line in open(sys.argv[1]).read().splitlines()[1:]:
    cells = [c.strip() for c in line.split('|')]
    if len(cells) < 6:
        continue
    depth = len(cells[5]) - len(cells[5].lstrip('-'))
    if cells[0] == 'Volume' and depth == 1:
        inside = cells[2] == '00020000'
    elif inside and cells[0] == 'File':
        count += 1
print(count)
PY
)
expect 3 --image OVMF.fd --area 0x20000:0x1AC000 set NewVar --guid "$vendor" --string x
one_line_refusal "OVMF.fd --area 0x20000:0x1AC000" "a firmware volume with $files files at 0x20000"
writes OVMF.fd --area 0x20000:0x1AC000
writes OVMF.fd --area 0x1CC000:0x34000
"$make_dump" plain source.bin >/dev/null
cp "$ovmf_whole" target.fd
expect 3 --image source.bin migrate target.fd --new-area 0x20000:0x1AC000
one_line_refusal "migrate --new-area 0x20000:0x1AC000" "a firmware volume with $files files at 0x20000"
same_file "$ovmf_whole" target.fd "migrate wrote into OVMF's DXE volume"
expect 3 --image source.bin migrate target.fd
same_file "$ovmf_whole" target.fd "migrate wrote into an image without NVRAM areas"
cp "$ovmf_code4m" code.fd
expect 3 --image code.fd info
contains out "volume at 0x"
writes code.fd

echo "-- dumps of other layouts"
for variant in $("$make_dump" --list) 16m-plain 32m-plain; do
  "$make_dump" "$variant" "$variant.bin" >layout.txt
  read -r _ main _ spare _ size <layout.txt
  rm -rf "$variant.bin.dump" "$variant.bin.report.txt"
  if [ "$variant" = overlap ]; then
    # UEFIExtract refuses a descriptor whose regions overlap; the tool reads
    # the dump and notes them.
    if UEFIExtract "$variant.bin" report >/dev/null 2>&1; then fail "UEFIExtract read the overlapping regions"; fi
    expect 0 --image "$variant.bin" info
    contains out "overlaps the ME region"
  elif [ "$variant" = no-nvram ] || [ "$variant" = two-pairs ]; then
    UEFIExtract "$variant.bin" report >/dev/null 2>&1 || fail "UEFIExtract does not read $variant"
    expect 3 --image "$variant.bin" map
  else
    UEFIExtract "$variant.bin" report >/dev/null 2>&1 || fail "UEFIExtract does not read $variant"
    # The NVRAM volume UEFIExtract sees where the tool puts the area in use.
    expect 0 --image "$variant.bin" --json map
    used=$(json_field "'%X' % (d['main_area']['offset'] if d['main_area']['picked'] else d['spare_area']['offset'])")
    grep -qE "^ Volume +\| [^|]+\| 0*$used " "$variant.bin.report.txt" ||
      fail "$variant: UEFIExtract sees no volume at 0x$used, the area in use"
  fi
  case $variant in
    pdr) grep -q "PDR region" "$variant.bin.report.txt" || fail "UEFIExtract sees no PDR region"
         expect 0 --image "$variant.bin" map
         contains out "p PDR" ;;
    16m-* | 32m-*) expect 0 --image "$variant.bin" map
         strip=$(grep -m1 '\[' out)
         case $strip in *N*S*) ;; *) fail "$variant: the map strip lacks the areas: $strip" ;; esac
         case $strip in *d*) ;; *) fail "$variant: the map strip lacks the descriptor: $strip" ;; esac ;;
  esac
  writes "$variant.bin"
  writes "$variant.bin" --area "$main:$size:$spare"
  # The DXE volume and the descriptor are no areas.
  writes "$variant.bin" --area "$(printf '0x%X' $((main - size))):$size"
  writes "$variant.bin" --area "0:$size"
done
expect 3 --image plain.bin --area 0x100000:0x40000 set Probe --guid "$vendor" --hex 01
one_line_refusal "--area on the DXE volume" "holds a firmware volume with 4 files at 0x100000"
# install-areas keeps to erased ranges and NVRAM volumes as well.
cp plain.bin moved.bin
expect 1 --image moved.bin install-areas --main 0x100000 --size 0x40000
same_file plain.bin moved.bin "install-areas over the DXE volume changed the dump"

echo "-- --reinit-area: the range is re-initialised, and nothing else"
cp OVMF_VARS_4M.fd forced.fd
expect 0 --image forced.fd --reinit-area --area 0:0x84000 set NewVar --guid "$vendor" --string x
[ "$(value NewVar --guid "$vendor" --image forced.fd --area 0:0x84000)" = 7800 ] || fail "--reinit-area did not keep the write"
cp OVMF.fd forced.fd
expect 0 --image forced.fd --reinit-area --area 0x1CC000:0x34000 set NewVar --guid "$vendor" --string x
contains err "--reinit-area: the main area 0x1CC000-0x1FFFFF held a firmware volume with 3 files"
# A mount works on the file itself: it leaves the re-initialising to a command.
cp OVMF_VARS.fd mounted.fd
mkdir -p mnt
expect 2 --image mounted.fd --reinit-area --area 0:0x20000 mount mnt
contains err "--reinit-area --area 0:0x20000 compact"
same_file "$ovmf_vars" mounted.fd "a refused mount changed the image"
expect 0 --image mounted.fd --reinit-area --area 0:0x20000 compact
expect 0 --image mounted.fd list
cp OVMF.fd migrated.fd
expect 0 --image source.bin --reinit-area migrate migrated.fd --new-area 0x1CC000:0x34000
expect 0 --image migrated.fd --area 0x1CC000:0x34000 get HwErrRecSupport
for result in forced.fd migrated.fd; do
  python3 - "$ovmf_whole" "$result" <<'PY' || fail "--reinit-area wrote outside its range into $result"
import sys
a, b = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read()
sys.exit(1 if a[:0x1CC000] != b[:0x1CC000] else 0)
PY
done

finish "whole image tests"
