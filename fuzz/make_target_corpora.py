#!/usr/bin/env python3
"""Writes the seed corpora of policy_fuzz, handoff_fuzz and fault_fuzz into
fuzz/corpus-policy/, fuzz/corpus-handoff/ and fuzz/corpus-fault/, in the
input formats their sources describe.

    fuzz/make_target_corpora.py
"""
import os
import struct
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
VENDOR = uuid.UUID("7D2C1A4E-5F60-4B7A-9C3D-2E1F0A9B8C7D")
OTHER = uuid.UUID("3A1C5E71-9B2D-4F11-0102-030405060708")
GLOBAL = uuid.UUID("8BE4DF61-93CA-11D2-AA0D-00E098032B8C")


def name(text):
    return (text + "\0").encode("utf-16-le")


def write(corpus, seeds):
    out = os.path.join(HERE, corpus)
    os.makedirs(out, exist_ok=True)
    for old in os.listdir(out):
        os.remove(os.path.join(out, old))
    for label, data in seeds.items():
        with open(os.path.join(out, label + ".bin"), "wb") as f:
            f.write(data)


# policy_fuzz: chunks of shape byte, u16 length, "VCPC" request.
def vcpc(command, payload=b""):
    return struct.pack("<IIIQ", 0x43504356, 1, command, 0) + payload


def entry(var, ns=VENDOR, lock=0, minimum=0, maximum=0xFFFFFFFF, must=0, cant=0,
          state=None):
    body = struct.pack("<IIII", minimum, maximum, must, cant) + bytes([lock, 0, 0, 0])
    if state is not None:
        body += state[1].bytes_le + bytes([state[2], 0]) + name(state[0])
    head_size = 24 + len(body)
    text = name(var) if var is not None else b""
    size = head_size + len(text)
    return struct.pack("<IHH", 0x10000, size, head_size) + ns.bytes_le + body + text


def chunk(request, shape=0):
    return bytes([shape]) + struct.pack("<H", len(request)) + request


def page(n):
    return vcpc(4, struct.pack("<IIIB", n, 0, 0, 0))


POLICY = {
    "is-enabled": chunk(vcpc(2, b"\0")),
    "disable": chunk(vcpc(1)),
    "lock": chunk(vcpc(5)),
    "register-no-lock": chunk(vcpc(3, entry("Limited", minimum=2, maximum=8, cant=0x40))),
    "register-lock-now": chunk(vcpc(3, entry("Frozen", lock=1))),
    "register-on-create": chunk(vcpc(3, entry("Once", lock=2))),
    "register-on-state": chunk(vcpc(3, entry("Guarded", lock=3, state=("Switch", OTHER, 1)))),
    "register-namespace": chunk(vcpc(3, entry(None, ns=OTHER, must=0x1))),
    "dump": chunk(vcpc(3, entry("A"))) + chunk(page(0), 16) + chunk(page(1), 16),
    "dump-abandoned": chunk(vcpc(3, entry("B"))) + chunk(page(0), 16) + chunk(vcpc(2, b"\0"))
                      + chunk(page(1), 16),
    "register-then-lock": chunk(vcpc(3, entry("C", lock=2))) + chunk(vcpc(5))
                          + chunk(vcpc(3, entry("D"))),
}


# handoff_fuzz: shape byte, u32 NvramModeFlags, chunks of kind, u16 length,
# HOB data.
def name_record(var, ns=VENDOR, trailing=b""):
    text = name(var) + trailing
    return struct.pack("<H", len(text)) + ns.bytes_le + text


PLAIN = uuid.UUID("DDCF3616-3275-4164-98B6-FE85707FFE7D")
AUTH = uuid.UUID("AAF32C78-947B-439A-A180-2E144EC37792")


def handoff_store(authenticated, variables, state=0xFE):
    body = b""
    for var, ns, attributes, data in variables:
        text = name(var)
        if authenticated:
            header = struct.pack("<HBBIQ16sIII", 0x55AA, 0x3F, 0, attributes, 0, bytes(16), 0,
                                 len(text), len(data)) + ns.bytes_le
        else:
            header = struct.pack("<HBBIII", 0x55AA, 0x3F, 0, attributes, len(text),
                                 len(data)) + ns.bytes_le
        item = header + text + data
        body += item + bytes(-len(item) % 4)
    size = 28 + len(body)
    return ((AUTH if authenticated else PLAIN).bytes_le + struct.pack("<IBB6x", size, 0x5A, state)
            + body)


def hob(kind, data):
    return bytes([kind]) + struct.pack("<H", len(data)) + data


def handoff(shape, mode, *hobs):
    return bytes([shape]) + struct.pack("<I", mode) + b"".join(hobs)


VARS = [("PeiVar", VENDOR, 0x7, b"\x01\x02"), ("PeiVolatile", VENDOR, 0x3, b"v"),
        ("Timeout", GLOBAL, 0x7, b"\x05\x00")]
HANDOFF = {
    "plain": handoff(16, 0),
    "no-record": handoff(1, 0),
    "swapped": handoff(16 | 2, 0),
    "one-area-twice": handoff(16 | 3, 0),
    "half-size": handoff(16 | 4, 0),
    "double-size": handoff(16 | 8, 0),
    "mode-flags": handoff(16, 0x7),
    "memory-only": handoff(16, 0x8),
    "names": handoff(16, 0, hob(0, name_record("First")), hob(0, name_record("Second", OTHER, b"xy")),
                     hob(0, name_record("First"))),
    "plain-store": handoff(16, 0, hob(1, handoff_store(False, VARS))),
    "auth-store": handoff(16, 0, hob(2, handoff_store(True, VARS))),
    "unhealthy-store": handoff(16, 0, hob(1, handoff_store(False, VARS, state=0xFF))),
    "second-record": handoff(16, 0, hob(3, struct.pack("<QQIII", 0, 0, 0x4000, 0, 0))),
}


# fault_fuzz: area byte, then four-byte operations.
def op(code, a=0, b=0, c=0):
    return bytes([code, a, b, c])


FAULT = {
    "writes": b"\1" + op(0, 0, 4, 0x11) + op(0, 1, 8, 0x22) + op(1, 0, 3, 0x33) + op(2, 1)
              + op(7),
    "fill-and-compact": b"\1" + b"".join(op(0, i, 200, i) for i in range(6)) + op(3, 6, 100, 7)
                        + op(3, 7, 60, 8) + op(0, 0, 220, 9) + op(7),
    "program-fault": b"\0" + op(0, 0, 4, 1) + op(4, 5) + op(0, 0, 8, 2) + op(0, 1, 4, 3) + op(7),
    "persistent-program-fault": b"\0" + op(0, 0, 4, 1) + op(4, 0, 1) + op(0, 1, 8, 2) + op(7),
    "erase-fault": b"\1" + b"".join(op(0, i, 250, i) for i in range(4)) + op(5, 0)
                   + op(0, 4, 250, 5) + op(7),
    "cut-in-write": b"\0" + op(0, 0, 4, 1) + op(6, 30, 0, 5) + op(0, 0, 16, 2) + op(0, 1, 4, 3),
    "cut-in-compaction": b"\1" + b"".join(op(0, i, 200, i) for i in range(5)) + op(6, 0, 2, 9)
                         + op(0, 0, 240, 1) + op(0, 5, 8, 4),
}


def main():
    write("corpus-policy", POLICY)
    write("corpus-handoff", HANDOFF)
    write("corpus-fault", FAULT)


if __name__ == "__main__":
    main()
