#!/usr/bin/env python3
"""Writes the seed corpora of policy_fuzz, handoff_fuzz, fault_fuzz,
auth_fuzz, setup_fuzz and update_fuzz into fuzz/corpus-policy/,
fuzz/corpus-handoff/, fuzz/corpus-fault/, fuzz/corpus-auth/,
fuzz/corpus-setup/ and fuzz/corpus-update/, in the input formats their
sources describe.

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
          state=None, size=None, offset=None, text=None, state_text=None):
    body = struct.pack("<IIII", minimum, maximum, must, cant) + bytes([lock, 0, 0, 0])
    if state is not None:
        body += state[1].bytes_le + bytes([state[2], 0])
        body += state_text if state_text is not None else name(state[0])
    head_size = 24 + len(body)
    if text is None:
        text = name(var) if var is not None else b""
    real = head_size + len(text)
    return (struct.pack("<IHH", 0x10000, size if size is not None else real,
                        offset if offset is not None else head_size)
            + ns.bytes_le + body + text)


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
    # Entries the engine refuses, one rule each, and the duplicates.
    "register-refused": chunk(vcpc(3, entry("Zero", maximum=0)))
                        + chunk(vcpc(3, entry("Kind", lock=4)))
                        + chunk(vcpc(3, entry("Short", lock=3, state=("S", OTHER, 1), state_text=b"",
                                              text=b"")))
                        + chunk(vcpc(3, entry("Open", lock=3, state=("S", OTHER, 1),
                                              state_text=b"S\0T\0", text=b"")))
                        + chunk(vcpc(3, entry("Moved", lock=3, state=("S", OTHER, 1), offset=80)))
                        + chunk(vcpc(3, entry("Off", offset=46)))
                        + chunk(vcpc(3, entry("Unended", text=b"U\0n\0")))
                        + chunk(vcpc(3, entry("Wild", text="#".join([""] * 258).encode("utf-16-le")
                                              + b"\0\0")))
                        + chunk(vcpc(3, entry("Head", size=40)))
                        + chunk(vcpc(3, entry("Past", size=200)))
                        + chunk(vcpc(3, b"")) + chunk(vcpc(3, struct.pack("<I", 0x20000) + bytes(60))),
    "register-duplicates": chunk(vcpc(3, entry("Same"))) + chunk(vcpc(3, entry("Same", lock=1)))
                           + chunk(vcpc(3, entry("Sa#e"))) + chunk(vcpc(3, entry("S##e")))
                           + chunk(vcpc(3, entry("Sa#e", lock=2)))
                           + chunk(vcpc(3, entry(None, ns=OTHER))) + chunk(vcpc(3, entry(None, ns=OTHER)))
                           + chunk(vcpc(3, entry("Same", ns=OTHER)))
                           + chunk(vcpc(3, entry(None))) + chunk(vcpc(3, entry("Other"))),
    # Enough entries to outgrow the first page of the table.
    "register-many": b"".join(chunk(vcpc(3, entry("Grown%03d" % i + "x" * 40, lock=i % 3)))
                              for i in range(48)),
    "bad-header": chunk(struct.pack("<III", 0x43504356, 2, 2) + bytes(8))
                  + chunk(struct.pack("<III", 0x11111111, 1, 2) + bytes(8)) + chunk(b"")
                  + chunk(vcpc(9)) + chunk(vcpc(4, b"\0")) + chunk(vcpc(2)),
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


def store_item(authenticated, var, ns=VENDOR, attributes=0x7, data=b"", state=0x3F,
               start=0x55AA, name_size=None, data_size=None, text=None):
    text = name(var) if text is None else text
    ns_ = len(text) if name_size is None else name_size
    ds = len(data) if data_size is None else data_size
    if authenticated:
        header = struct.pack("<HBBIQ16sIII", start, state, 0, attributes, 0, bytes(16), 0, ns_, ds)
    else:
        header = struct.pack("<HBBIII", start, state, 0, attributes, ns_, ds)
    item = header + ns.bytes_le + text + data
    return item + bytes(-len(item) % 4)


def raw_store(authenticated, items, size=None, signature=None, fmt=0x5A, state=0xFE):
    body = b"".join(items)
    sig = signature if signature is not None else (AUTH if authenticated else PLAIN)
    return (sig.bytes_le + struct.pack("<IBB6x", size if size is not None else 28 + len(body),
                                       fmt, state) + body)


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
    # Stores the import refuses whole, one rule each.
    "store-refused": handoff(16, 0, hob(1, b"\0" * 20)),
    "store-signature": handoff(16, 0, hob(1, raw_store(False, [], signature=OTHER))),
    "store-format": handoff(16, 0, hob(1, raw_store(False, [], fmt=0x11))),
    "store-auth-signature": handoff(16, 0, hob(2, raw_store(False, [store_item(False, "PlainInAuth")]))),
    # Items the walk skips or stops at, in both formats.
    "store-items": handoff(16, 0, hob(1, raw_store(False, [
        store_item(False, "Kept", data=b"k"),
        store_item(False, "Deleted", state=0x3C, data=b"d"),
        store_item(False, "Blank", state=0xFF, data=b"b"),
        store_item(False, "AllOnes", data_size=0xFFFFFFFF),
        store_item(False, "OnesName", name_size=0xFFFFFFFF),
        store_item(False, "OnesAttr", attributes=0xFFFFFFFF),
        store_item(False, "", text=b"\0"),
        store_item(False, "", text=b"O\0d"),
        store_item(False, "", text=b"N\0o"),
        store_item(False, "Refused", attributes=0x4),
        store_item(False, "Long", data=b"x" * 8, data_size=0x4000),
    ], size=4096))),
    "store-auth-items": handoff(16, 0, hob(2, raw_store(True, [
        store_item(True, "AuthKept", data=b"a"),
        store_item(True, "AuthDeleted", state=0x3C),
        store_item(True, "Volatile", attributes=0x3, data=b"v"),
        store_item(True, "", text=b"\0\0\0"),
        store_item(True, "Stop", start=0x1234),
        store_item(True, "After"),
    ]))),
    "store-size-short": handoff(16, 0, hob(1, raw_store(False, [store_item(False, "Cut", data=b"12")],
                                                       size=40))),
    # Name records the import skips: short, longer than their block,
    # duplicates, and more than its buffer holds.
    "names-refused": handoff(16, 0, hob(0, b"\1"), hob(0, struct.pack("<H", 200) + VENDOR.bytes_le + name("X")),
                             hob(0, name_record("A")), hob(0, name_record("A", OTHER)),
                             hob(0, name_record("A")), hob(0, name_record("AB")),
                             hob(0, name_record("A", trailing=b"tail")),
                             hob(0, struct.pack("<H", 3) + VENDOR.bytes_le + b"A\0B")),
    "names-overflow": handoff(16, 0, *[hob(0, name_record("N%d" % i + "n" * 7000)) for i in range(4)]),
}
# A boot-time half that asks for its main image written back (shape bits
# 5-7: 4) or publishes no status bytes (6), over the flash's own record,
# with and without a hand-off store.
for label, bits in (("write-back", 4 << 5), ("no-status", 6 << 5)):
    HANDOFF["half-%s" % label] = handoff(16 | bits, 0)
    HANDOFF["half-%s-store" % label] = handoff(16 | bits, 0, hob(1, handoff_store(False, VARS)))
    HANDOFF["half-%s-one-area" % label] = handoff(bits, 0)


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

# One variable rewritten until the 8 KiB store must compact, with a fault
# or a cut placed at each stage of the compaction: the spare's erase, the
# programs of the new image, the switch of the areas' states, and the
# retired area's erase; then a power cycle, so that the next start-up
# finds what the fault left.
FILL = b"".join(op(0, 0, 200, i) for i in range(1, 5)) + op(0, 1, 40, 9)
COMPACT = op(0, 0, 200, 7) + op(0, 2, 8, 8)
for event in (0, 1, 2, 3, 4, 6, 9, 14, 20, 30, 45, 70, 100, 150, 220):
    for tear in (0, 0x81):
        FAULT["compaction-cut-%d-%x" % (event, tear)] = b"\1" + FILL + op(6, event, 0, tear) + COMPACT + op(7)
for nth in range(4):
    for mode in (0, 1):
        FAULT["compaction-erase-fault-%d-%d" % (nth, mode)] = (b"\1" + FILL + op(5, nth, mode) + COMPACT
                                                            + op(0, 3, 8, 3) + op(7))
for nth in (0, 1, 2, 4, 8, 16, 32):
    for mode in (0, 1):
        FAULT["compaction-program-fault-%d-%d" % (nth, mode)] = (b"\1" + FILL + op(4, nth, mode) + COMPACT
                                                              + op(0, 3, 8, 3) + op(7))
# A cut in the start-up's own recovery of a cut compaction.
FAULT["cut-in-recovery"] = b"\1" + FILL + op(6, 20, 0, 0) + COMPACT + op(6, 2, 0, 0) + op(7) + op(0, 0, 8, 1) + op(7)


# auth_fuzz: store byte, then operations. Variables: 0 PK, 1 KEK, 2 db,
# 3 dbx, 4 dbr, 5 OsRecoveryOrder, 6 OsRecovery0001, 7 OsRecovery001a,
# 8 AuthVar0 (signed by db in the user-mode store), 9 AuthVar1. Signers:
# 0 PK, 1 KEK, 2 db, 3 dbr, 4 a stranger, 5 none.
APPEND, NO_NV, FLIP, MISMATCH, TZ, NANO, ZERO_TIME = 1, 2, 4, 8, 0x20, 0x40, 0x80
SHA384, SHA512 = 0x10, 0x20
CERTS, HASHES, RAW, EMPTY = 0, 1, 2, 3


def signed(var, signer, time, kind=EMPTY, detail=0, flags=0, extra=b"", flip=0):
    return bytes([0, var, flags, signer]) + struct.pack("<H", time) + bytes([kind, detail]) \
        + extra + bytes([flip])


def raw(var, attributes, data):
    return bytes([3, var, attributes]) + struct.pack("<H", len(data)) + data


def counter(var, count, data, plain=False):
    return bytes([4 | (8 if plain else 0), var]) + struct.pack("<H", count) \
        + struct.pack("<H", len(data)) + data


READ, PREBOOT_END, REBOOT = b"\5", b"\6", b"\x0e"
X509 = uuid.UUID("A5C059A1-94E4-4AA7-87B5-AB155C2BF072").bytes_le
SHA256 = uuid.UUID("C1C41626-504C-4092-ACA9-41F936934328").bytes_le


def siglist(kind, entries, size=None, header=0, list_size=None):
    size = size if size is not None else (16 + len(entries[0]) if entries else 16)
    body = b"".join(VENDOR.bytes_le + e for e in entries)
    total = list_size if list_size is not None else 28 + len(body)
    return kind + struct.pack("<III", total, header, size) + body


def raw_payload(data):
    return RAW, len(data), data


def signed_raw(var, signer, time, data, flags=0):
    kind, detail, extra = raw_payload(data)
    return signed(var, signer, time, kind, detail, flags, extra)


HASH_A5 = b"\xa5" * 32
AUTH = {
    "setup-enroll": b"\0" + signed(2, 1, 10, CERTS, 2) + signed(1, 0, 10, CERTS, 1)
                    + signed(0, 0, 10, CERTS, 0) + signed(2, 1, 20, CERTS, 3, APPEND)
                    + signed(2, 1, 30, CERTS, 0x82, APPEND) + READ,
    "setup-key-lists": b"\0" + signed(0, 5, 5, CERTS, 0x08) + signed(0, 5, 5, CERTS, 0, APPEND)
                       + signed(1, 5, 5, CERTS, 1, NO_NV) + signed(3, 5, 5, HASHES, 1, 0, b"\1" * 64)
                       + signed(2, 5, 5, HASHES, 4 | 0x20, 0, b"\2" * 32) + signed(4, 5, 5, CERTS, 3)
                       + signed(2, 5, 5, RAW, 0) + READ,
    "user-append-merge": b"\1" + signed(2, 1, 10, CERTS, 2, APPEND) + signed(2, 1, 40, CERTS, 0x82, APPEND)
                         + signed(3, 1, 5, HASHES, 1, APPEND, HASH_A5 + b"\3" * 32)
                         + signed(3, 1, 50, HASHES, 0x81, APPEND, HASH_A5 + b"\3" * 32)
                         + signed(2, 0, 60, HASHES, 4, APPEND, b"\4" * 32) + READ,
    "user-private": b"\1" + signed_raw(8, 2, 20, b"new") + signed_raw(8, 4, 30, b"other")
                    + signed_raw(8, 2, 20, b"same time") + signed_raw(8, 2, 40, b"tail", APPEND)
                    + signed_raw(9, 4, 1, b"fresh") + signed(8, 2, 50) + signed(9, 5, 60) + READ,
    "user-key-digests": b"\1" + signed(1, 0, 20, CERTS, 1, SHA384) + signed(1, 0, 30, CERTS, 4, SHA512)
                        + signed(0, 0, 40, CERTS, 0) + signed(2, 4, 50, CERTS, 2)
                        + signed(2, 0, 60, CERTS, 3) + signed(0, 1, 70, CERTS, 1) + READ,
    "user-recovery": b"\1" + signed_raw(6, 3, 20, b"\1\0") + signed_raw(6, 1, 30, b"\2\0")
                     + signed_raw(6, 0, 40, b"\3\0") + signed_raw(6, 4, 50, b"\4\0")
                     + signed_raw(5, 3, 20, b"\1\0\2\0") + signed_raw(7, 3, 20, b"lower")
                     + signed_raw(6, 3, 60, b"", NO_NV) + READ,
    "user-time-rules": b"\1" + signed_raw(9, 2, 0, b"zero", ZERO_TIME) + signed_raw(9, 2, 0, b"again", ZERO_TIME)
                       + signed_raw(9, 2, 5, b"tz", TZ) + signed_raw(9, 2, 5, b"nano", NANO)
                       + signed_raw(9, 2, 5, b"tz-append", TZ | APPEND)
                       + signed_raw(9, 2, 0, b"zero-append", ZERO_TIME | APPEND)
                       + signed_raw(9, 2, 3, b"older-append", APPEND) + READ,
    "user-tampered": b"\1" + signed_raw(8, 2, 20, b"flipped", FLIP) [:-1] + b"\x30"
                     + signed_raw(8, 2, 21, b"mismatch", MISMATCH) + signed(1, 0, 22, CERTS, 1, FLIP, b"", 200)
                     + signed_raw(2, 1, 23, siglist(X509, [b"\x30\x03\x02\x01\x00"]))
                     + signed_raw(2, 1, 24, siglist(X509, [b"\0" * 16], size=0))
                     + signed_raw(2, 1, 25, siglist(b"\x77" * 16, [b"\0" * 16]))
                     + signed_raw(2, 1, 26, siglist(SHA256, [b"\0" * 32], header=4))
                     + signed_raw(2, 1, 27, siglist(SHA256, [b"\0" * 32], list_size=400))
                     + signed_raw(2, 1, 28, siglist(SHA256, [b"\0" * 32]) + siglist(SHA256, [b"\1" * 32], list_size=90))
                     + signed_raw(2, 1, 29, siglist(SHA256, [b"\0" * 32]) + b"\1\2\3")
                     + signed_raw(2, 1, 30, siglist(SHA256, [b"\0" * 10], size=26, list_size=40)),
    "raw-descriptors": b"\1" + raw(8, 0x27, b"") + raw(8, 0x27, b"\0" * 39) + raw(8, 0x27, b"\0" * 48)
                       + raw(8, 0x07, b"plain over an authenticated one") + raw(9, 0x17, b"\0" * 8)
                       + raw(9, 0x37, b"\0" * 16) + counter(9, 1, b"data") + counter(9, 1, b"data", True)
                       + counter(0, 1, b"key") + raw(0, 0x27, struct.pack("<HBBBBBBIhBB", 2024, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0)
                                                     + struct.pack("<IHH", 24, 0x200, 0x0EF0) + b"\0" * 16)
                       + raw(0, 0x27, b"\0" * 16 + struct.pack("<IHH", 9999, 0x200, 0x0EF1) + b"\0" * 16),
    "user-owner-access": b"\5" + signed(2, 5, 5, CERTS, 2) + signed(8, 5, 5) + signed(1, 5, 80, CERTS, 1)
                         + signed(0, 5, 80) + READ,
    "user-after-preboot": b"\3" + signed(2, 1, 20, CERTS, 3, APPEND) + REBOOT + signed(0, 0, 30)
                          + PREBOOT_END + b"\7\4" + signed(1, 5, 40, CERTS, 1) + READ,
}


# A descriptor as the caller sends it: the time's eleven fields (year,
# month, day, hour, minute, second, pad, nanosecond, zone, daylight, pad),
# dwLength, wCertificateType and the certificate type's GUID, then the
# payload.
PKCS7 = uuid.UUID("4AAFD29D-68DF-49EE-8AA9-347D375665A7").bytes_le
VALID_TIME = (2024, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0)


def descriptor(time=VALID_TIME, length=24, cert_type=0x0EF1, cert_guid=PKCS7, payload=b""):
    return (struct.pack("<HBBBBBBIhBB", *time) + struct.pack("<IHH", length, 0x200, cert_type)
            + cert_guid + payload)


def zeros_but(index):
    fields = [0] * 11
    fields[min(index, 6) if index > 1 else 0] = 13 if index > 1 else 1
    return tuple(fields)


# The header checks one by one, a time that cannot be read with its first
# non-zero byte at each of the seven places (and the same times appended,
# where they stand for zero), the padding fields, and the time rules over
# a stored variable.
AUTH["descriptor-fields"] = (
    b"\1" + raw(9, 0x27, descriptor(length=4)) + raw(9, 0x27, descriptor(cert_guid=b"\0" * 16))
    + raw(9, 0x27, descriptor(cert_type=0x0002))
    + raw(9, 0x27, descriptor(length=40, payload=b"\0" * 8))
    + raw(9, 0x27, descriptor(time=(2024, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0)))
    + raw(9, 0x27, descriptor(time=(2024, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0)))
    + raw(9, 0x27, descriptor(time=(2024, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1)))
    + raw(8, 0x27, descriptor(time=(2023, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0), payload=b"older"))
    + raw(8, 0x67, descriptor(time=(2023, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0), payload=b"older"))
    + raw(8, 0x27, descriptor(time=(2024, 13, 1, 0, 0, 0, 0, 0, 0, 0, 0), payload=b"x")) + READ)
AUTH["unreadable-times"] = b"\1" + b"".join(
    raw(9, 0x27, descriptor(time=(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)[:i] + (13,)
                            + (0,) * (10 - i), payload=b"x")) for i in range(1, 7)) + raw(
    9, 0x27, descriptor(time=(1,) + (0,) * 10, payload=b"x")) + raw(
    9, 0x67, descriptor(time=(0, 0, 0, 13) + (0,) * 7, payload=b"x"))
# The key rules: a key variable that is not non-volatile, a second list
# for the platform key, appends onto a variable absent or holding every
# entry already (the time stamp kept or moved on), and the user key's
# access with its owner deletion.
AUTH["key-rules"] = (b"\1" + signed(1, 0, 20, CERTS, 1, NO_NV) + signed(0, 0, 20, CERTS, 0x08)
                     + signed(0, 0, 21, CERTS, 0, APPEND) + signed(2, 1, 5, CERTS, 2, APPEND)
                     + signed(2, 1, 90, CERTS, 2, APPEND) + signed(2, 1, 91, CERTS, 0x12, APPEND)
                     + signed(3, 1, 92, HASHES, 0, APPEND, HASH_A5) + signed(9, 2, 5, RAW, 3, APPEND, b"new")
                     + READ)
AUTH["setup-appends"] = (b"\0" + signed(2, 5, 5, CERTS, 2, APPEND) + signed(3, 5, 5, HASHES, 0, APPEND, HASH_A5)
                         + signed(2, 5, 6, CERTS, 2, APPEND) + signed(2, 5, 4, CERTS, 3, APPEND)
                         + signed(1, 5, 5, CERTS, 1, NO_NV) + READ)
AUTH["user-key-access"] = (b"\5" + signed(2, 5, 95) + signed(2, 4, 96, CERTS, 3)
                           + signed(8, 5, 97) + signed(9, 4, 98, RAW, 2, 0, b"ab") + signed(9, 5, 99)
                           + signed(0, 5, 99, CERTS, 4) + READ)

# The Secure Boot mode switches (operation 7 with bit 4, then bit 0
# "DeployedMode", bit 1 a value of 0): from user mode deployed mode and
# back to audit mode, audit mode from user mode, and each after the
# pre-boot phase ended and in setup mode.
def mode_switch(deployed, zero=False):
    return bytes([0x17, (1 if deployed else 0) | (2 if zero else 0)])


AUTH["mode-switches-user"] = (b"\1" + mode_switch(True, True) + mode_switch(True) + mode_switch(False)
                              + mode_switch(True) + READ)
AUTH["mode-switches-user-audit"] = b"\1" + mode_switch(False) + mode_switch(True) + READ
AUTH["mode-switches-user-late"] = b"\3" + mode_switch(True) + mode_switch(False) + READ
AUTH["mode-switches-setup"] = b"\0" + mode_switch(False) + mode_switch(True) + mode_switch(False)


# setup_fuzz: shape byte, then operations.
CHECK, CHECK_ANY, INSTALL_ADMIN, INSTALL_USER = 0, 1, 2, 3
KNOWN, STORED = 0xFF, 0xFE


def pw(which, password):
    if isinstance(password, int):
        return bytes([which << 3, password])
    return bytes([which << 3, len(password)]) + password


def mailbox(attributes, value):
    return bytes([1, attributes, value])


def counter_step(step, wide=False):
    return bytes([2 | (8 if wide else 0), step])


def guarded(index, data=b"\1"):
    return bytes([3, index, len(data)]) + data


ARM, NEXT_PHASE, SUSPEND, RESUME, CLEAR_GUARD, READ_BACK = b"\4", b"\5", b"\6", b"\x0e", b"\x16", b"\7"
TEXT = "wrongpass".encode("utf-16-le")
SETUP = {
    "none-installed": b"\1" + pw(CHECK, b"\0" * 6) + pw(CHECK, b"\0" * 8) + pw(CHECK_ANY, TEXT[:6])
                      + pw(INSTALL_ADMIN, KNOWN) + pw(CHECK, b"\0" * 6) + pw(INSTALL_ADMIN, KNOWN)
                      + pw(CHECK, KNOWN) + READ_BACK,
    "user-lockout": b"\5" + pw(CHECK, TEXT) + pw(CHECK, TEXT) + pw(CHECK_ANY, TEXT) + pw(CHECK, TEXT)
                    + pw(CHECK, KNOWN) + pw(CHECK, b"\0" * 2) + READ_BACK,
    "admin-installs": b"\x09" + pw(CHECK, KNOWN) + pw(INSTALL_ADMIN, TEXT) + pw(INSTALL_USER, TEXT[:16] + b"\0" * 26)
                      + pw(INSTALL_USER, TEXT[:16] + b"x\0" + b"\0" * 22 + b"\0") + pw(INSTALL_USER, b"ab\0\0")
                      + pw(INSTALL_USER, b"a" * 44) + pw(CHECK, TEXT + b"\0\0") + pw(CHECK, STORED)
                      + pw(CHECK, TEXT[:16] + b"\0" * 24) + pw(CHECK, b"a" * 41) + READ_BACK,
    "locked-guard": b"\5" + pw(CHECK, TEXT) + ARM + counter_step(1) + counter_step(2) + counter_step(1, True)
                    + guarded(1) + guarded(0, b"\0" * 40) + guarded(3) + guarded(2) + guarded(6) + guarded(7)
                    + guarded(4, b"\0" * 8) + SUSPEND + guarded(1) + RESUME + guarded(1) + CLEAR_GUARD
                    + guarded(1) + pw(INSTALL_ADMIN, KNOWN) + READ_BACK,
    "mailbox": b"\1" + mailbox(7, 1) + mailbox(2, 1) + guarded(6) + ARM + guarded(1) + mailbox(2, 0)
               + guarded(1) + NEXT_PHASE + NEXT_PHASE + mailbox(2, 0) + pw(CHECK, b"\0" * 6) + READ_BACK
               + NEXT_PHASE + mailbox(2, 1) + pw(CHECK, b"\0" * 6) + READ_BACK,
    "protection-off": b"\2" + pw(CHECK, KNOWN) + pw(CHECK_ANY, KNOWN) + pw(INSTALL_ADMIN, KNOWN)
                      + pw(INSTALL_USER, KNOWN) + mailbox(7, 1) + guarded(6) + READ_BACK,
    "setup-unreadable": b"\3" + pw(CHECK, KNOWN) + pw(INSTALL_ADMIN, KNOWN) + READ_BACK,
    "no-setup": b"\0" + pw(CHECK, b"\0" * 6) + mailbox(2, 1) + guarded(6) + READ_BACK,
    "browser-absent": b"\x0d" + pw(CHECK, KNOWN) + pw(INSTALL_USER, KNOWN) + READ_BACK,
    "browser-short": b"\x15" + pw(CHECK, KNOWN) + pw(INSTALL_USER, KNOWN) + READ_BACK,
}

# Every shape of "Setup" and "ZORUIBSetup" through one sequence that
# touches each request kind before and after the runtime latch: locked and
# unlocked, guard armed, enforcement suspended, the guard's enable cleared.
SWEEP_BEFORE = (mailbox(2, 1) + pw(CHECK, TEXT) + ARM + guarded(1) + guarded(5) + counter_step(1)
                + pw(CHECK_ANY, KNOWN) + guarded(1) + pw(INSTALL_USER, KNOWN) + SUSPEND + guarded(1)
                + RESUME + NEXT_PHASE)
SWEEP_AFTER = (NEXT_PHASE + NEXT_PHASE + pw(CHECK, TEXT) + guarded(1) + pw(CHECK, KNOWN)
               + pw(INSTALL_ADMIN, STORED) + CLEAR_GUARD + guarded(1) + mailbox(7, 0) + READ_BACK)
for shape in (0x01, 0x02, 0x05, 0x09, 0x0d, 0x15, 0x1d):
    SETUP["sweep-%02x" % shape] = bytes([shape]) + SWEEP_BEFORE + SWEEP_AFTER
    SETUP["sweep-runtime-%02x" % shape] = (bytes([shape]) + NEXT_PHASE * 3 + pw(CHECK, KNOWN)
                                           + ARM + guarded(1) + pw(CHECK, TEXT) + guarded(1)
                                           + guarded(0, b"\0" * 40) + pw(INSTALL_USER, TEXT) + READ_BACK)


# update_fuzz: shape byte (1 install, 2 write-back, 4 framed, 8 cut,
# 16 twice), then the migration's size or the install's areas, the cut,
# the bytes laid over the image.
INSTALL, WRITE_BACK, FRAMED, CUT, TWICE = 1, 2, 4, 8, 16


def migrate(shape, units=0, cut=None, overlay=b""):
    out = bytes([shape]) + struct.pack("<H", units)
    if cut is not None:
        out += struct.pack("<HB", cut - 1, cut & 0xFF)
    return out + overlay


def install(shape, main, spare, blocks, cut=None, overlay=b""):
    out = bytes([shape | INSTALL, main, spare, blocks - 1])
    if cut is not None:
        out += struct.pack("<HB", cut - 1, cut & 0xFF)
    return out + overlay


UPDATE = {
    "migrate": migrate(FRAMED),
    "migrate-write-back": migrate(FRAMED | WRITE_BACK),
    "migrate-write-back-twice": migrate(FRAMED | WRITE_BACK | TWICE),
    "migrate-erased": migrate(0),
    "migrate-tiny": migrate(FRAMED, 1),
    "migrate-short": migrate(FRAMED, 10),
    "migrate-other-size": migrate(FRAMED | WRITE_BACK, 256),
    "migrate-bad-header": migrate(FRAMED | WRITE_BACK, 0, None, b"\0" * 16 + b"\x11" * 16),
    "install": install(FRAMED, 8, 12, 4),
    "install-twice": install(FRAMED | TWICE, 8, 12, 4),
    "install-no-spare": install(FRAMED, 4, 0xFF, 2),
    "install-same-size": install(FRAMED, 4, 6, 2),
    "install-outside": install(FRAMED, 15, 12, 8),
    "install-unframed": install(0, 8, 12, 4),
    "install-spare-used": install(FRAMED, 8, 8, 4),
    "install-over-store": install(FRAMED, 0, 12, 2),
}
for event in (1, 3, 9, 40, 150, 400):
    UPDATE["migrate-write-back-cut-%d" % event] = migrate(FRAMED | WRITE_BACK, 0, event)
    UPDATE["install-cut-%d" % event] = install(FRAMED, 8, 12, 4, event)
UPDATE["install-cut-twice"] = install(FRAMED | TWICE, 8, 12, 4, 20)
# Images framed but too small for the preserved variables, from the
# smallest volume that takes the new records up.
for units in range(16, 72, 4):
    UPDATE["migrate-full-%d" % units] = migrate(FRAMED, units)
# Areas that grow, shrink or keep the store's size, with and without a
# spare, framed or left erased, taken once or twice.
for main_block, spare_block, blocks in ((4, 0xFF, 1), (4, 8, 3), (6, 12, 6), (10, 4, 6), (12, 3, 2),
                                        (8, 8, 1), (14, 2, 2), (4, 10, 6)):
    for shape in (FRAMED, 0, FRAMED | TWICE, TWICE):
        UPDATE["install-%d-%d-%d-%d" % (main_block, spare_block, blocks, shape)] = install(
            shape, main_block, spare_block, blocks)

# The store with the password state and user mode (shape bits 5-7: 4), the
# new firmware's "Setup" with the switch off, a platform key and setup mode
# (5), or a "Setup" too short for the switch (6).
PASSWORD_SHAPES = {"board": 4 << 5, "switch-off": 5 << 5, "short": 6 << 5}
for label, bits in PASSWORD_SHAPES.items():
    UPDATE["password-%s-migrate" % label] = migrate(bits | FRAMED)
    UPDATE["password-%s-migrate-write-back" % label] = migrate(bits | FRAMED | WRITE_BACK)
    UPDATE["password-%s-install" % label] = install(bits | FRAMED, 8, 12, 4)
    UPDATE["password-%s-install-unframed" % label] = install(bits, 8, 12, 4)
    for event in (5, 60):
        UPDATE["password-%s-install-cut-%d" % (label, event)] = install(bits | FRAMED, 8, 12, 4,
                                                                         event)


def main():
    write("corpus-update", UPDATE)
    write("corpus-setup", SETUP)
    write("corpus-auth", AUTH)
    write("corpus-policy", POLICY)
    write("corpus-handoff", HANDOFF)
    write("corpus-fault", FAULT)


if __name__ == "__main__":
    main()
