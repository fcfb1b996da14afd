#!/usr/bin/env python3
"""Writes the fuzz harness's seed corpus: valid requests of each of the nine
commands. Byte 0 of each seed picks the phase the service runs in; then
each request is a u16 length and a shape byte that picks the request's own
command code (bits 4-7), an 8-byte aligned buffer and no size fitting,
then the request. Some requests are also sent after ready-to-lock and at
runtime, and a few sequences step through the phases between requests.

    fuzz/make_corpus.py            # rewrites fuzz/corpus/
"""
import os
import struct
import subprocess
import tempfile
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


PASSWORD = uuid.UUID("5855CE1B-FB8E-47E4-BC1A-39ECAA0C96CF")
NV_LOCK = uuid.UUID("504AF431-3025-4D32-9FBF-E9F31855551D")
COUNTER = uuid.UUID("01368881-C4AD-4B1D-B631-D57A8EC8DB6B")
SETUP = uuid.UUID("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9")
BROWSER_STATE = uuid.UUID("C811FA38-42C8-4579-A9BB-60E94EDDFB34")
SA_SETUP = uuid.UUID("72C5E28C-7783-43A1-8767-FAD73FCCAFA4")
ITEM_CONTROL = uuid.UUID("0024FD50-3BC1-436C-BDDD-2C92515C1285")
FLAG_TABLE = uuid.UUID("4229A693-587D-45D7-BDC6-41ABBF4956F5")
BOOT_FLOW = uuid.UUID("EF152FB4-7B2F-427D-BDB4-7E0A05826E64")
SAVED_FLAG = uuid.UUID("D53AB180-EACD-4C2B-BA2C-7BDCA97F517B")
SAVED_STATE = uuid.UUID("7517573A-796D-4856-9E1C-86F033B506FA")


def board_seeds():
    """Password requests, the lock mailbox and the variables the board's
    hooks answer for."""
    setup = bytearray(3388)
    setup[3208] = 1
    return {
        "pw-install": access("set", PASSWORD, 0x7, "$SETADMINPASSWD", name("fuzz-pw")),
        "pw-user": access("set", PASSWORD, 0x7, "$SETUSERPASSWD", name("user-pw")),
        "pw-check": access("set", PASSWORD, 0x7, "$SETUPPASSWD", name("fuzz-pw")),
        "pw-check-any": access("set", PASSWORD, 0x7, "$SETUPPASSWDANY", name("wrong")),
        "pw-none": access("set", PASSWORD, 0x7, "$SETUPPASSWD", bytes(6)),
        "nvlock-lock": access("set", NV_LOCK, 0x2, "NvLockMailbox", struct.pack("<Q", 1)),
        "nvlock-unlock": access("set", NV_LOCK, 0x2, "NvLockMailbox", struct.pack("<Q", 0)),
        "counter": access("set", COUNTER, 0x7, "MonotonicCounter", struct.pack("<I", 1)),
        "set-setup": access("set", SETUP, 0x7, "Setup", bytes(setup)),
        "get-setup": access("get", SETUP, 0, "Setup", bytes(3388)),
        "get-mt86": access("get", SETUP, 0, "Mt86Report1", bytes(180)),
        "set-sasetup": access("set", SA_SETUP, 0x7, "SaSetup", bytes(range(256)) * 4),
        "set-item-control": access("set", ITEM_CONTROL, 0x7, "SIBoardItemControl",
                                   b"\x01\x00" + bytes(29)),
        "set-boot-flow": access("set", BOOT_FLOW, 0x7, "BootFlow", struct.pack("<I", 6)),
        "set-flag-table": access("set", FLAG_TABLE, 0x7, "SIBoardFlagTable",
                                 b"\x00\x01" + bytes(range(31))),
        "get-item-control": access("get", ITEM_CONTROL, 0, "SIBoardItemControl", bytes(31)),
        "set-saved-flag": access("set", SAVED_FLAG, 0x7, "KOVAPSWFlagTable", b"\x01\x00"),
        "set-saved-state": access("set", SAVED_STATE, 0x7, "SaveZORUIBSetup", bytes(range(163))),
        "get-browser-state": access("get", BROWSER_STATE, 0, "ZORUIBSetup", bytes(81)),
    }


SECURITY_DB = uuid.UUID("D719B2CB-3D3A-4596-A3BC-DAD00E67656F")
CERT_X509 = uuid.UUID("A5C059A1-94E4-4AA7-87B5-AB155C2BF072")
CERT_SHA256 = uuid.UUID("C1C41626-504C-4092-ACA9-41F936934328")
CERT_PKCS7 = uuid.UUID("4AAFD29D-68DF-49EE-8AA9-347D375665A7")
CERT_RSA2048_SHA256 = uuid.UUID("A7717414-C616-4977-9420-844712A735BF")
OWNER = uuid.UUID("77FA9ABD-0359-4D32-BD60-28F4E78F784B")
KEYS = os.path.join(HERE, "..", "cli", "keys", "microsoft")


def signature_list(kind, entries):
    size = 16 + len(entries[0])
    return (guid(kind) + struct.pack("<III", 28 + size * len(entries), 0, size)
            + b"".join(guid(OWNER) + e for e in entries))


def timestamp(second):
    return struct.pack("<HBBBBBBIhBB", 2024, 1, 1, 0, 0, second, 0, 0, 0, 0, 0)


def time_based(p7, payload, second=1):
    return (timestamp(second) + struct.pack("<IHH", 24 + len(p7), 0x0200, 0x0EF1)
            + guid(CERT_PKCS7) + p7 + payload)


def signed_private(var, vendor, attributes, payload):
    """A time-based write signed with a key made here (openssl cms)."""
    with tempfile.TemporaryDirectory() as work:
        key, cert, content = (os.path.join(work, f) for f in ("k.pem", "c.pem", "content"))
        subprocess.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-subj", "/CN=fuzz signer/", "-keyout", key, "-out", cert, "-days", "3650"],
                       check=True, capture_output=True)
        with open(content, "wb") as f:
            f.write(var.encode("utf-16-le") + guid(vendor) + struct.pack("<I", attributes)
                    + timestamp(1) + payload)
        p7 = subprocess.run(["openssl", "cms", "-sign", "-binary", "-noattr", "-md", "sha256",
                             "-outform", "DER", "-signer", cert, "-inkey", key, "-in", content],
                            check=True, capture_output=True).stdout
    return time_based(p7, payload)


def auth_seeds():
    with open(os.path.join(KEYS, "MicCorKEKCA2011_2011-06-24.der"), "rb") as f:
        kek = f.read()
    with open(os.path.join(KEYS, "MicWinProPCA2011_2011-10-19.der"), "rb") as f:
        db = f.read()
    counter = (struct.pack("<QIHH", 2, 560 - 8, 0x0200, 0x0EF1) + guid(CERT_RSA2048_SHA256)
               + bytes(16) + bytes(256) + bytes(256) + b"\x01")
    return {
        "auth-db": access("set", SECURITY_DB, 0x27, "db", time_based(b"", signature_list(CERT_X509, [db]))),
        "auth-dbx-append": access("set", SECURITY_DB, 0x67, "dbx",
                                  time_based(b"", signature_list(CERT_SHA256, [bytes(32), bytes(range(32))]), 2)),
        "auth-kek": access("set", GLOBAL, 0x27, "KEK", time_based(b"", signature_list(CERT_X509, [kek]))),
        "auth-pk": access("set", GLOBAL, 0x27, "PK", time_based(b"", signature_list(CERT_X509, [kek]))),
        "auth-private": access("set", VENDOR, 0x27, "FuzzAuth",
                               signed_private("FuzzAuth", VENDOR, 0x27, b"\x01\x02")),
        "auth-counter": access("set", VENDOR, 0x17, "FuzzCounted", counter),
    }


def main():
    SEEDS.update(auth_seeds())
    SEEDS.update(board_seeds())
    os.makedirs(OUT, exist_ok=True)
    for old in os.listdir(OUT):
        os.remove(os.path.join(OUT, old))
    for label, request in SEEDS.items():
        write(label, framed(OPEN, shaped(request)))
        if label in LATER_PHASES:
            write(label + "-locked", framed(LOCKED, shaped(request)))
            write(label + "-runtime", framed(RUNTIME, shaped(request)))
    # A 12-byte buffer at an address ending in 4: the request starts 4 bytes
    # in and is 8 bytes long.
    write("runtime-at-4", framed(OPEN, bytes([(5 << 4) | 4]) + bytes(4)
                                 + struct.pack("<Q", CODES["runtime"])))
    # Buffers the handler cannot take: none at all, and one too short for a
    # command word.
    write("no-buffer", framed(OPEN, b"\xf0"))
    write("short-buffer", framed(OPEN, b"\xf0\1\2\3"))
    # The phases taken between requests (a shape byte of 0xF0 alone): the
    # MOR lock taken, then the lock and runtime rules seen by the writes.
    write("sequence-mor", framed(STEPS, shaped(SEEDS["set-mor-lock"]), STEP, shaped(SEEDS["set-mor"]),
                                 shaped(SEEDS["get-mor"]), STEP, STEP, STEP, shaped(SEEDS["set-mor"])))
    write("sequence-runtime", framed(STEPS, shaped(SEEDS["set-nv"]), shaped(SEEDS["lock"]),
                                     shaped(SEEDS["runtime"]), shaped(SEEDS["set-nv"]),
                                     shaped(SEEDS["set-volatile"]), shaped(SEEDS["next-first"])))
    write("sequence-empty-store", framed(STEPS | EMPTY, shaped(SEEDS["set-nv"]), STEP,
                                         shaped(SEEDS["set-delete"]), shaped(SEEDS["query-nv"])))
    sequence_seeds()


def sequence_seeds():
    """Requests whose effect shows only in a later one of the same input."""
    # After ready-to-lock, the lock variable's key: taken, then spent by the right key, a wrong
    # key, a one-byte value and a key after a keyless lock.
    key = bytes(range(1, 9))
    def mor_lock(data):
        return shaped(access("set", MOR_LOCK, 0x7, "MemoryOverwriteRequestControlLock", data))
    mor = shaped(access("set", MOR, 0x7, "MemoryOverwriteRequestControl", b"\x01"))
    write("sequence-mor-key-right", framed(LOCKED, mor_lock(key), mor, mor_lock(key), mor))
    write("sequence-mor-key-wrong", framed(LOCKED, mor_lock(key), mor_lock(bytes(8)), mor_lock(key)))
    write("sequence-mor-key-short", framed(LOCKED, mor_lock(key), mor_lock(b"\x00")))
    write("sequence-mor-keyless", framed(LOCKED, mor_lock(b"\x01"), mor_lock(key), mor_lock(b"\x02")))
    # Properties set before ready-to-lock and judged after it: read-only,
    # fixed attributes, a size range, one set twice (the second replaces
    # the first), read back, and the boot-option pattern.
    def set_var(var, attributes, data, vendor=VENDOR):
        return shaped(access("set", vendor, attributes, var, data))
    write("sequence-properties", framed(
        STEPS,
        shaped(prop("pset", VENDOR, "FuzzRo", flags=1)),
        shaped(prop("pset", VENDOR, "FuzzAttr", attributes=0x3, minimum=2, maximum=4)),
        shaped(prop("pset", VENDOR, "FuzzSize", minimum=2, maximum=4)),
        shaped(prop("pset", VENDOR, "FuzzSize", minimum=1, maximum=8)),
        shaped(prop("pget", VENDOR, "FuzzSize", revision=0, minimum=0, maximum=0)),
        shaped(prop("pget", GLOBAL, "Boot0001", revision=0, minimum=0, maximum=0)),
        STEP,
        set_var("FuzzRo", 0x7, b"\x01"),
        set_var("FuzzAttr", 0x7, b"\x01\x02"),
        set_var("FuzzAttr", 0x3, b"\x01\x02\x03"),
        set_var("FuzzAttr", 0x3, b"\x01"),
        set_var("FuzzSize", 0x7, bytes(9)),
        set_var("FuzzSize", 0x7, bytes(8)),
        set_var("FuzzSize", 0x7, b""),
        set_var("Boot0001", 0x7, bytes(8), GLOBAL),
        set_var("Boot00g1", 0x7, bytes(8), GLOBAL),
        set_var("Boot", 0x7, bytes(8), GLOBAL)))
    # The board's redirects answer from variables written earlier: the item
    # control read from the flag table, the browser state from its saved
    # copy (each into a buffer too small as well), and a boot flow the item
    # control swallows.
    board = board_seeds()
    def get_var(vendor, var, room):
        return shaped(access("get", vendor, 0, var, bytes(room)))
    write("sequence-board-redirects", framed(
        OPEN,
        shaped(board["set-flag-table"]),
        get_var(ITEM_CONTROL, "SIBoardItemControl", 31),
        get_var(ITEM_CONTROL, "SIBoardItemControl", 1),
        shaped(board["set-saved-flag"]),
        shaped(board["set-saved-state"]),
        get_var(BROWSER_STATE, "ZORUIBSetup", 81),
        get_var(BROWSER_STATE, "ZORUIBSetup", 1),
        shaped(board["set-item-control"]),
        shaped(board["set-boot-flow"]),
        set_var("BootFlow", 0x7, struct.pack("<I", 5), BOOT_FLOW),
        set_var("BootFlow", 0x7, b"\x06", BOOT_FLOW)))
    # Writes that would leave a boot-services-only access grant: "0" made,
    # appended to one that is there and to none, and the other grant, in
    # each phase.
    access_guid = uuid.UUID("40312829-7891-4ABD-B200-0C541B061939")
    system_guid = uuid.UUID("E770BB69-BCB4-4D04-9E97-23FF9456FEAC")
    grants = [
        set_var("SystemAccess", 0x2, b"\x00", system_guid),
        set_var("SystemAccess", 0x42, b"\x00", system_guid),
        set_var("SystemAccess", 0x2, b"", system_guid),
        set_var("SystemAccess", 0x42, b"\x00", system_guid),
        set_var("SystemAccess", 0x2, b"\x01", system_guid),
        set_var("SystemAccess", 0x7, b"\x00", system_guid),
        set_var("ZorSecureBootAccess", 0x2, b"\x01", access_guid),
        set_var("ZorSecureBootAccess", 0x42, b"\x01", access_guid),
    ]
    for label, start in (("open", OPEN), ("locked", LOCKED), ("runtime", RUNTIME)):
        write("sequence-access-grants-" + label, framed(start, *grants))
    # The Secure Boot mode switches from setup mode: refused shapes, audit
    # mode taken, deployed mode refused from it, audit mode again; and the
    # mode's own variables, which only the service writes.
    deployment_guid = uuid.UUID("97E8965F-C761-4F48-B6E4-9FFA9CB2A2D6")
    vendor_keys_guid = uuid.UUID("550E42E1-B6FA-4E99-BBD9-1A901F001D7A")
    secure_boot_setup_guid = uuid.UUID("7B59104A-C00D-4158-87FF-F04D6396A915")
    modes = [
        set_var("AuditMode", 0x7, b"\x01", GLOBAL),
        set_var("AuditMode", 0x6, b"\x02", GLOBAL),
        set_var("DeployedMode", 0x6, b"\x01", GLOBAL),
        set_var("AuditMode", 0x6, b"\x01", GLOBAL),
        set_var("DeployedMode", 0x6, b"\x01", GLOBAL),
        set_var("AuditMode", 0x6, b"\x01", GLOBAL),
        set_var("SetupMode", 0x6, b"\x00", GLOBAL),
        set_var("DeploymentModeNv", 0x7, b"\x00", deployment_guid),
        set_var("VendorKeysNv", 0x7, b"\x00", vendor_keys_guid),
        set_var("AuthVarPreBootPhase", 0x7, b"\x00", secure_boot_setup_guid),
    ]
    for label, start in (("open", OPEN), ("locked", LOCKED), ("runtime", RUNTIME)):
        write("sequence-modes-" + label, framed(start, *modes))
    write("sequence-modes-steps", framed(STEPS, modes[3], STEP, modes[4], STEP, modes[5]))
    # Requests that find one of their SMRAM allocations refused (a chunk
    # 0xFE N before each: the (N+1)th fails), from the first on.
    for label in ("set-nv", "set-append", "set-delete", "get-room-16", "next-first", "pset",
                  "lock", "query-nv", "set-setup", "set-mor-key"):
        request = shaped(SEEDS[label] if label in SEEDS else board_seeds()[label])
        chunks = []
        for n in (0, 1, 2, 3, 5, 8):
            chunks += [bytes([0xFE, n]), request]
        write("sequence-refused-" + label, framed(STEPS, *chunks, request))
    # The authenticated writes with the cryptographic service installed
    # after start-up (bits 5-7 of byte 0: 4) and never (5).
    for label in ("auth-pk.bin", "auth-db.bin", "auth-private.bin", "auth-counter.bin"):
        with open(os.path.join(OUT, label), "rb") as f:
            seed = f.read()
        for name_part, bits in (("late", 4 << 5), ("none", 5 << 5)):
            write(label[:-4] + "-crypto-" + name_part, bytes([seed[0] | bits]) + seed[1:])


OPEN, LOCKED, RUNTIME, STEPS, EMPTY = 0, 1, 2, 3, 4
STEP = b"\xf0"
LATER_PHASES = {"set-mor", "set-mor-lock", "set-mor-key", "get-mor", "set-nv", "set-volatile",
                "set-delete", "set-append", "lock", "pset", "guard", "pw-check", "pw-install",
                "set-setup", "auth-db", "auth-private", "runtime", "nvlock-lock", "set-boot-flow"}


def shaped(request):
    """A request with the shape byte that keeps its own command code."""
    code = struct.unpack_from("<Q", request)[0] - 0xC000000000000000
    return bytes([code << 4]) + request


def framed(start, *requests):
    return bytes([start]) + b"".join(struct.pack("<H", len(r)) + r for r in requests)


def write(label, data):
    with open(os.path.join(OUT, label + ".bin"), "wb") as f:
        f.write(data)

if __name__ == "__main__":
    main()
