#!/usr/bin/env bash
# Writes the seed corpus of firmware_fuzz into fuzz/corpus-firmware/: every
# variant of the generated firmware dumps at 128 KiB (build/make_dump), each
# as byte 0 (0: an image) and the dump, and LZMA data for the unpacker
# alone (byte 0: 1, byte 1: the limit in 4 KiB units).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
make_dump=${MAKE_DUMP:-$root/build/make_dump}
out=$root/fuzz/corpus-firmware
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
rm -f "$out"/*.bin
for variant in $("$make_dump" --list); do
  "$make_dump" "tiny-$variant" "$work/dump.bin" >/dev/null
  { printf '\x00'; cat "$work/dump.bin"; } >"$out/dump-$variant.bin"
done
python3 - "$out" <<'PY'
import lzma, struct, sys
out = sys.argv[1]
data = bytes(range(256)) * 16
packed = lzma.compress(data, format=lzma.FORMAT_ALONE)
sized = packed[:5] + struct.pack('<Q', len(data)) + packed[13:]
for name, body, limit in [('lzma-open', packed, 2), ('lzma-sized', sized, 1), ('lzma-cut', sized[:40], 1)]:
    open(f'{out}/{name}.bin', 'wb').write(bytes([1, limit]) + body)
PY
