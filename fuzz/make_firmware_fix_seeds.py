#!/usr/bin/env python3
"""Writes the small seeds of firmware_fuzz's checksum-fixing mode (byte 0 =
2) into fuzz/corpus-firmware/: volumes whose checksums the harness makes
right, so that the rules behind them are reached: erase polarity 0, FFS3
large files, extension headers that do not fit, and volumes nested in file
sections past the depth limit.

    fuzz/make_firmware_fix_seeds.py
"""
import os
import struct
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus-firmware")
FFS2 = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3").bytes_le
FFS3 = uuid.UUID("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A").bytes_le
ERASE_POLARITY = 0x800


def align(data, n=8, fill=b"\xff"):
    return data + fill * (-len(data) % n)


def volume(body, fs=FFS2, polarity=True, ext=None, length=None):
    """A volume header (checksum left 0: the harness fixes it) and BODY."""
    attributes = ERASE_POLARITY if polarity else 0
    header_length = 0x48
    ext_offset = 0
    if ext is not None:
        ext_offset = header_length
        body = ext + body
    total = length if length is not None else header_length + len(body)
    header = (bytes(16) + fs + struct.pack("<Q", total) + b"_FVH"
              + struct.pack("<IHHHBB", attributes, header_length, 0, ext_offset, 0, 2)
              + struct.pack("<IIII", 1, total, 0, 0))
    fill = b"\xff" if polarity else b"\x00"
    data = header + body
    return data + fill * max(0, total - len(data))


def ffs_file(sections, kind=0x02, large=False, polarity=True, name=b"\x11" * 16):
    state = 0x07 if polarity else 0xF8  # data valid, as each polarity writes it
    body = b"".join(align(s, 4, b"\x00") for s in sections)
    if large:
        size = 32 + len(body)
        return name + struct.pack("<BBBB", 0, 0xAA, kind, 0x01) + b"\xff\xff\xff" + bytes([state]) \
            + struct.pack("<Q", size) + body
    size = 24 + len(body)
    return name + struct.pack("<BBBB", 0, 0xAA, kind, 0) + struct.pack("<I", size)[:3] \
        + bytes([state]) + body


def section(kind, body):
    return struct.pack("<I", 4 + len(body))[:3] + bytes([kind]) + body


def nested(depth):
    inner = volume(ffs_file([section(0x19, b"leaf")]))
    for _ in range(depth):
        inner = volume(ffs_file([section(0x17, inner)]))
    return inner


SEEDS = {
    "fix-polarity-0": volume(ffs_file([section(0x19, b"raw")], polarity=False), polarity=False),
    "fix-ffs3-large": volume(ffs_file([section(0x19, b"large file")], large=True), fs=FFS3),
    "fix-ext-outside": volume(ffs_file([section(0x19, b"x")]),
                              ext=b"\x22" * 16 + struct.pack("<I", 0x4000)),
    "fix-ext-name": volume(ffs_file([section(0x19, b"x")]), ext=b"\x22" * 16 + struct.pack("<I", 20)),
    "fix-nested-deep": nested(10),
}


def main():
    for label, image in SEEDS.items():
        with open(os.path.join(OUT, label + ".bin"), "wb") as f:
            f.write(b"\x02" + image)


if __name__ == "__main__":
    main()
