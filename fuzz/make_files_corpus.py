#!/usr/bin/env python3
"""Writes the seed corpus of files_fuzz into fuzz/corpus-files/: byte 0
picks the parser (0 firmware JSON, 1 board file, 2 efivarfs entry, 3 key
file, 4 signature lists, 5 certificate), the file follows. The
certificates are the smallest of cli/keys/microsoft/.

    fuzz/make_files_corpus.py
"""
import base64
import os
import struct
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
KEYS = os.path.join(HERE, "..", "cli", "keys", "microsoft")
VENDOR = uuid.UUID("7D2C1A4E-5F60-4B7A-9C3D-2E1F0A9B8C7D")
X509 = uuid.UUID("A5C059A1-94E4-4AA7-87B5-AB155C2BF072")
SHA256 = uuid.UUID("C1C41626-504C-4092-ACA9-41F936934328")
PKCS7 = uuid.UUID("4AAFD29D-68DF-49EE-8AA9-347D375665A7")
GLOBAL = "8be4df61-93ca-11d2-aa0d-00e098032b8c"

der = min((open(os.path.join(KEYS, f), "rb").read() for f in os.listdir(KEYS)), key=len)
pem = (b"-----BEGIN CERTIFICATE-----\n" + base64.encodebytes(der)
       + b"-----END CERTIFICATE-----\n")


def siglist(kind, entries, size=None, header=b"", total=None):
    size = size if size is not None else 16 + len(entries[0])
    body = b"".join(VENDOR.bytes_le + e for e in entries)
    total = total if total is not None else 28 + len(header) + len(body)
    return kind.bytes_le + struct.pack("<III", total, len(header), size) + header + body


def auth(payload, length=None):
    time = struct.pack("<HBBBBBBIhBB", 2024, 5, 6, 7, 8, 9, 0, 0, 0, 0, 0)
    signature = b"\x30\x03\x02\x01\x00"
    length = length if length is not None else 24 + len(signature)
    return (time + struct.pack("<IHH", length, 0x200, 0x0EF1) + PKCS7.bytes_le + signature
            + payload)


def var(name, attr=7, data="0102", guid=GLOBAL, **more):
    fields = ['"name": "%s"' % name, '"guid": "%s"' % guid, '"attr": %s' % attr,
              '"data": "%s"' % data] + ['"%s": %s' % (k, v) for k, v in more.items()]
    return "{" + ", ".join(fields) + "}"


def doc(*variables, version=2):
    return '{"version": %s, "variables": [%s]}' % (version, ", ".join(variables))


JSON = {
    "json-store": doc(var("Timeout", data="0500"), var("Lang", attr=3, data="656e67"),
                      var("db", attr=0x27, data="00", guid="d719b2cb-3d3a-4596-a3bc-dad00e67656f",
                          time='"e8070506070809000000000000000000"', digest='"' + "ab" * 32 + '"'),
                      var("Zero", attr=0x27, time='"00000000000000000000000000000000"'),
                      var("Empty", data=""), var("Uni\u00e9", data="00")),
    "json-refused": doc(var("A", attr='"7"')),
    "json-version": doc(version=1),
    "json-no-array": '{"version": 2, "variables": {}}',
    "json-not-object": doc('"text"'),
    "json-entries": doc(var("A", attr=0x100000000), var("B", attr=0x80000000),
                        var("C", data="0g"), var("", data="00"), var("D", guid="not-a-guid"),
                        var("E", time='"00"'), var("F", digest='"00"'), '{"name": "G"}',
                        '{"name": 1, "guid": "%s", "attr": 7, "data": "00"}' % GLOBAL),
    "json-broken": '{"version": 2, "variables": [',
}
BOARD = {
    "board": '{"items": {"0x800000000000700B": "01", "0x800000000000700D": "00ff"}, '
             '"refused": ["0x8000000000007001", "12"]}',
    "board-unknown": '{"items": {}, "other": 1}',
    "board-bad-id": '{"items": {"zz": "01"}}',
    "board-bad-value": '{"items": {"0x1": "0x"}, "refused": "0x1"}',
    "board-bad-refused": '{"refused": [1, "0x2"]}',
    "board-items-array": '{"items": []}',
    "board-empty": '{}',
    "board-not-object": '[1]',
}


def entry(name, contents=b"\x07\x00\x00\x00\x01"):
    raw = name.encode("utf-8")
    return bytes([len(raw)]) + raw + contents


EFIVARFS = {
    "efivarfs-boot": entry("Boot0001-" + GLOBAL),
    "efivarfs-upper": entry("Boot0001-" + GLOBAL.upper()),
    "efivarfs-dash-name": entry("My-Var-" + GLOBAL),
    "efivarfs-short": entry("-" + GLOBAL),
    "efivarfs-no-dash": entry("Boot0001_" + GLOBAL),
    "efivarfs-utf8": entry("Vari\u00e9t\u00e9\U0001F600-" + GLOBAL),
    "efivarfs-bad-utf8": bytes([39]) + b"\xff\xfe-" + GLOBAL.encode(),
    "efivarfs-nul": bytes([39]) + b"A\0-" + GLOBAL.encode(),
}
KEYFILES = {
    "key-der": der,
    "key-pem": pem,
    "key-esl": siglist(X509, [der]),
    "key-hash-list": siglist(SHA256, [b"\1" * 32, b"\2" * 32]),
    "key-auth": auth(siglist(SHA256, [b"\1" * 32])),
    "key-auth-short": auth(b"", length=200),
    "key-empty": b"",
    "key-text": b"not a key\n",
}
LISTS = {
    "lists-two": siglist(X509, [der]) + siglist(SHA256, [b"\3" * 32]),
    "lists-header": siglist(SHA256, [b"\4" * 32], header=b"hdr!"),
    "lists-past-end": siglist(SHA256, [b"\5" * 32], total=400),
    "lists-ragged": siglist(SHA256, [b"\6" * 32], size=40),
    "lists-unknown-type": siglist(VENDOR, [b"\7" * 20]),
    "lists-short": b"\0" * 20,
    "lists-zero-size": siglist(SHA256, [b"\0" * 32], size=0),
}
CERTS = {"cert-der": der, "cert-pem": pem, "cert-cut": der[: len(der) // 2]}


def main():
    out = os.path.join(HERE, "corpus-files")
    os.makedirs(out, exist_ok=True)
    for old in os.listdir(out):
        os.remove(os.path.join(out, old))
    for kind, seeds in enumerate([JSON, BOARD, EFIVARFS, KEYFILES, LISTS, CERTS]):
        for label, data in seeds.items():
            if isinstance(data, str):
                data = data.encode("utf-8")
            with open(os.path.join(out, label + ".bin"), "wb") as f:
                f.write(bytes([kind]) + data)


if __name__ == "__main__":
    main()
