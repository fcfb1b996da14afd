#!/usr/bin/env python3
"""Writes the fuzz harness's seed corpus: valid requests of each of the nine
commands. Byte 0 of each seed picks the request's own command code (bits
4-7), an 8-byte aligned buffer and no size fitting; the request follows.

    fuzz/make_corpus.py            # rewrites fuzz/corpus/
"""
import os
import struct
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")

CODES = {name: 0xC000000000000000 + i for i, name in enumerate([
    "get", "next", "set", "query", "lock", "runtime", "guard", "pset", "pget"])}

GLOBAL = uuid.UUID("8BE4DF61-93CA-11D2-AA0D-00E098032B8C")
VENDOR = uuid.UUID("7D2C1A4E-5F60-4B7A-9C3D-2E1F0A9B8C7D")
MOR = uuid.UUID("E20939BE-32D4-41BE-A150-897F85D49829")
MOR_LOCK = uuid.UUID("BB983CCF-151D-40E1-A07B-4A17BE168292")


def guid(u):
    return u.bytes_le


def name(text):
    return (text + "\0").encode("utf-16-le")


def access(cmd, vendor, attributes, var, data):
    n = name(var)
    return (struct.pack("<Q", CODES[cmd]) + guid(vendor) + struct.pack("<II", attributes, 0)
            + struct.pack("<QQ", len(n), len(data)) + n + data)


def name_area(cmd, vendor, area):
    return struct.pack("<QQ", CODES[cmd], len(area)) + guid(vendor) + area


def prop(cmd, vendor, var, revision=1, flags=0, attributes=0, minimum=1, maximum=16):
    n = name(var)
    return (struct.pack("<Q", CODES[cmd]) + guid(vendor) + struct.pack("<Q", len(n))
            + struct.pack("<HHIQQ", revision, flags, attributes, minimum, maximum) + n)


SEEDS = {
    "get-empty-room": access("get", VENDOR, 0, "FuzzVar", b""),
    "get-room-16": access("get", GLOBAL, 0, "Lang", bytes(16)),
    "get-mor": access("get", MOR, 0, "MemoryOverwriteRequestControl", bytes(1)),
    "next-first": name_area("next", uuid.UUID(int=0), name("") + bytes(62)),
    "next-after": name_area("next", VENDOR, name("FuzzVar") + bytes(16)),
    "set-nv": access("set", VENDOR, 0x7, "FuzzVar", b"\x01\x02\x03\x04"),
    "set-volatile": access("set", VENDOR, 0x2, "FuzzVolatile", b"value"),
    "set-append": access("set", VENDOR, 0x47, "FuzzVar", b"\x05"),
    "set-delete": access("set", VENDOR, 0x7, "FuzzVar", b""),
    "set-mor": access("set", MOR, 0x7, "MemoryOverwriteRequestControl", b"\x01"),
    "set-mor-lock": access("set", MOR_LOCK, 0x7, "MemoryOverwriteRequestControlLock", b"\x01"),
    "set-mor-key": access("set", MOR_LOCK, 0x7, "MemoryOverwriteRequestControlLock",
                          bytes(range(1, 9))),
    "query-nv": struct.pack("<QII", CODES["query"], 0x7, 0) + bytes(24),
    "query-volatile": struct.pack("<QII", CODES["query"], 0x3, 0) + bytes(24),
    "lock": name_area("lock", VENDOR, name("FuzzVar")),
    "runtime": struct.pack("<Q", CODES["runtime"]),
    "guard": struct.pack("<Q", CODES["guard"]),
    "pset": prop("pset", VENDOR, "FuzzVar"),
    "pset-read-only": prop("pset", VENDOR, "FuzzRo", flags=1),
    "pget": prop("pget", VENDOR, "FuzzVar", revision=0, minimum=0, maximum=0),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for old in os.listdir(OUT):
        os.remove(os.path.join(OUT, old))
    for label, request in SEEDS.items():
        code = struct.unpack_from("<Q", request)[0] - 0xC000000000000000
        with open(os.path.join(OUT, label + ".bin"), "wb") as f:
            f.write(bytes([code << 4]) + request)
    # A 12-byte buffer at an address ending in 4: the request starts 4 bytes
    # in and is 8 bytes long.
    with open(os.path.join(OUT, "runtime-at-4.bin"), "wb") as f:
        f.write(bytes([(5 << 4) | 4]) + bytes(4) + struct.pack("<Q", CODES["runtime"]))


if __name__ == "__main__":
    main()
