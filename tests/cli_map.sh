#!/usr/bin/env bash
# The picture of a store: an image holding every kind of record (live
# heads, an update and the value it superseded, a deleted variable, a
# write cut off before its commit, a corrupt record), drawn by `smmvar map
# --svg` and rendered by a real SVG renderer (rsvg-convert). The rendering
# must show every kind's colour and the legend's figures must be those of
# `smmvar info`. Uses build/cli/smmvar when it exists, else ./smmvar;
# SMMVAR_TOOL overrides.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tool=${SMMVAR_TOOL:-$root/build/cli/smmvar}
[ -x "$tool" ] || tool="$root/smmvar"
tool=$(readlink -f "$tool")
if ! command -v rsvg-convert >/dev/null; then
  echo "rsvg-convert missing (tools/install-deps.sh installs librsvg2-bin)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
unset SMMVAR_IMAGE
vendor=5f6e1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b

"$tool" init >/dev/null
for value in 1 2 3; do "$tool" set Timeout --u16 "$value" >/dev/null; done  # a head, a stale value, the update
"$tool" set Broken --guid "$vendor" --u8 1 >/dev/null
"$tool" set Gone --guid "$vendor" --u8 1 >/dev/null
"$tool" delete Gone --guid "$vendor" >/dev/null
# A write cut off after a few bytes of its record: programmed, never committed.
"$tool" --cut-after 8 set Cut --guid "$vendor" --u8 1 >/dev/null 2>&1 && exit 1
# Damage the head of "Broken": its signature no longer reads "NVAR".
"$tool" --json map >map.json
python3 - <<'EOF'
import json
d = json.load(open('map.json'))
area = d['main_area'] if d['main_area']['picked'] else d['spare_area']
record = [r for r in d['records'] if r.get('name') == 'Broken'][0]
with open('nvram.img', 'r+b') as f:
    f.seek(area['offset'] + record['offset'])
    f.write(b'NVAX')
EOF
"$tool" --json map >map.json
"$tool" --json info >info.json
# The text strip: a letter a record, every kind among them.
strip=$("$tool" map | sed -n 's/^  \[H|\(.*\)|\.*|G*+\{0,1\}\]$/\1/p')
for letter in L U - x '?' '!'; do
  case $strip in *"$letter"*) ;; *) echo "the strip '$strip' lacks '$letter'" >&2; exit 1 ;; esac
done
"$tool" map --svg store.svg >/dev/null
rsvg-convert --format png --output store.png store.svg

python3 - <<'EOF'
import json, struct, zlib
import xml.etree.ElementTree as ET

kinds = {r['kind'] for r in json.load(open('map.json'))['records']}
wanted = {'live head', 'data update', 'stale', 'deleted', 'uncommitted', 'corrupt'}
assert kinds == wanted, f"the store lacks {wanted - kinds}"

ns = {'s': 'http://www.w3.org/2000/svg'}
svg = ET.parse('store.svg').getroot()
# The figures of the legend are those of info.
store = json.load(open('info.json'))['store']
for figure, field in (('live', 'live_bytes'), ('garbage', 'garbage_bytes'), ('free', 'free_bytes')):
    text = svg.find(f".//s:text[@id='figure-{figure}']", ns).text
    assert text == f"{figure} {store[field]} bytes", (text, store[field])
assert store['garbage_bytes'] > 0 and store['live_bytes'] > 0

# The fill of each kind's record spans, from their titles ("0x40060: live head ...").
fills = {}
for rect in svg.iterfind('.//s:rect', ns):
    title = rect.find('s:title', ns)
    if title is None or not title.text.startswith('0x'):
        continue
    for kind in wanted:
        if title.text.split(': ', 1)[1].startswith(kind):
            fills[kind] = rect.get('fill')
assert set(fills) == wanted, fills

# Decode the PNG the renderer wrote (8-bit RGB or RGBA, any filter).
data = open('store.png', 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
at, idat = 8, b''
while at < len(data):
    length, kind = struct.unpack('>I4s', data[at:at + 8])
    body = data[at + 8:at + 8 + length]
    if kind == b'IHDR':
        width, height, depth, colour = struct.unpack('>IIBB', body[:10])
    elif kind == b'IDAT':
        idat += body
    at += 12 + length
assert depth == 8 and colour in (2, 6), (depth, colour)
channels = 3 if colour == 2 else 4
raw, stride = zlib.decompress(idat), width * channels
rows, previous = [], bytearray(stride)
for y in range(height):
    line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
    kind, row = line[0], bytearray(line[1:])
    for i in range(stride):
        a = row[i - channels] if i >= channels else 0
        b, c = previous[i], previous[i - channels] if i >= channels else 0
        if kind == 1: row[i] = (row[i] + a) & 255
        elif kind == 2: row[i] = (row[i] + b) & 255
        elif kind == 3: row[i] = (row[i] + (a + b) // 2) & 255
        elif kind == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    rows.append(bytes(row))
    previous = row
pixels = {}
for row in rows:
    for x in range(width):
        rgb = row[x * channels:x * channels + 3]
        pixels[rgb] = pixels.get(rgb, 0) + 1
white = pixels.get(b'\xff\xff\xff', 0)
assert width >= 600 and height >= 200, (width, height)
assert white < 0.9 * width * height, "the picture is blank"
for kind, fill in fills.items():
    rgb = bytes.fromhex(fill[1:])
    assert pixels.get(rgb, 0) >= 20, f"{kind} ({fill}) is not in the rendering"
EOF
# A dense store: 200 small records beside the large factory ones, one of
# them deleted. The strip still shows it, every record of the SVG is
# visibly wide, and the legend explains every sign of the strip.
"$tool" --image dense.img init >/dev/null
{
  for i in $(seq 1 200); do echo "set D$i --guid $vendor --u8 1"; done
  echo "delete D100 --guid $vendor"
  echo quit
} | "$tool" --image dense.img shell >/dev/null
"$tool" --image dense.img map >map.txt
strip=$(sed -n 's/^  \[H|\(.*\)|\.*|G*+\{0,1\}\]$/\1/p' map.txt)
case $strip in *x*) ;; *) echo "the dense strip '$strip' hides the deleted record" >&2; exit 1 ;; esac
for sign in H L U - x '?' '!' . G +; do
  grep -qF -- " $sign " map.txt || { echo "the legend does not explain '$sign': $(cat map.txt)" >&2; exit 1; }
done
"$tool" --image dense.img map --svg dense.svg >/dev/null
python3 - <<'EOF'
import xml.etree.ElementTree as ET
ns = {'s': 'http://www.w3.org/2000/svg'}
titled = [(r, r.find('s:title', ns).text) for r in ET.parse('dense.svg').getroot().iter('{http://www.w3.org/2000/svg}rect')
          if r.find('s:title', ns) is not None]
records = [(r, t) for r, t in titled if t.startswith('0x')]
assert len(records) > 200, len(records)
narrow = [t for r, t in records if float(r.get('width')) < 2]
assert not narrow, f"records drawn narrower than 2 px: {narrow[:3]}"
assert any('deleted' in t for r, t in records), "the deleted record is not drawn"
EOF
echo "map tests passed"
