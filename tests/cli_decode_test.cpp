// The tool's decoding of the variables people read most: device paths as
// text, load options, boot order and the small ones, signature lists with
// a certificate made here.
#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/picture/decode.h"
#include "cli/picture/device_path.h"
#include "cli/tool/guids.h"
#include "uefi/guids.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Emits the lowest byte first, so Le(0x800, 8) gives 00 08 and six zeros. Bytes above the width
// are dropped, and the width must not exceed 8 because the shift would then reach the size of the
// value.
Bytes Le(uint64_t value, size_t width) {
  Bytes out;
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}

Bytes Utf16(const std::u16string &text) {
  Bytes out;
  for (char16_t unit : text) {
    out.push_back(static_cast<uint8_t>(unit));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  }
  // UEFI strings end with a 16-bit zero, so the terminator takes two bytes.
  return Cat({out, {0, 0}});
}

Bytes GuidBytes(const char *text) {
  // The text must be a valid GUID, as the result is dereferenced without a check. The copied bytes
  // have the in-memory layout of EFI_GUID, which is also the one used inside device paths and
  // signature lists.
  EFI_GUID guid = *cli::ParseGuid(text);
  Bytes out(sizeof guid);
  std::memcpy(out.data(), &guid, sizeof guid);
  return out;
}

// The length field of a node counts its own 4-byte header, so a body of 8 bytes is stored with
// length 12.
Bytes NodeOf(uint8_t type, uint8_t subtype, const Bytes &body) {
  return Cat({{type, subtype}, Le(body.size() + 4, 2), body});
}

// The node that ends a whole device path: type 0x7F, subtype 0xFF and a length of 4, with no body.
const Bytes kEnd = {0x7F, 0xFF, 4, 0};
const char kPartition[] = "0c7c3a4e-1a2b-4c3d-8e9f-a0b1c2d3e4f5";

Bytes PartitionNode() {
  // A hard drive node: partition number, first block, number of blocks, partition GUID, and two
  // bytes that mark a GPT disk and a GUID signature. The body has 4 + 8 + 8 + 16 + 2 = 38 bytes.
  return NodeOf(4, 1,
                Cat({Le(1, 4), Le(0x800, 8), Le(0x100000, 8), GuidBytes(kPartition), {2, 2}}));
}

TEST(CliDevicePath, NodesAsText) {
  // The PCI body stores the function before the device, while the text prints the device first:
  // {0x0, 0x1F} becomes Pci(0x1f,0x0). A node of type 0x7F and subtype 1 ends one instance only
  // and prints as a comma. An unknown node falls back to type, subtype and hex bytes. In the first
  // malformed path a good node of 6 bytes comes before one claiming 0x40 bytes, so the text keeps
  // the good part and names byte 6.
  struct Case {
    Bytes path;
    std::string text;
  } cases[] = {
      {Cat({NodeOf(2, 1, Cat({Le(0x0A0341D0, 4), Le(0, 4)})), NodeOf(1, 1, {0x0, 0x1F}),
            NodeOf(2, 1, Cat({Le(0x050141D0, 4), Le(0, 4)})),
            NodeOf(3, 14, Cat({Le(0, 4), Le(115200, 8), {8, 1, 1}})),
            NodeOf(3, 10, GuidBytes("e0c14753-f9be-11d2-9a0c-0090273fc14d")), kEnd}),
       "PciRoot(0x0)/Pci(0x1f,0x0)/Serial(0x0)/Uart(115200,8,N,1)/VenPcAnsi()"},
      {Cat({PartitionNode(), NodeOf(4, 4, Utf16(u"\\EFI\\BOOT\\BOOTX64.EFI")), kEnd}),
       std::string("HD(1,GPT,") + kPartition + ",0x800,0x100000)/File(\\EFI\\BOOT\\BOOTX64.EFI)"},
      // Flash-card nodes, as efibootmgr -v prints them (tests/cli_peers.sh
      // compares network nodes with efibootmgr -v itself).
      {Cat({NodeOf(3, 26, {1}), kEnd}), "SD(1)"},
      {Cat({NodeOf(3, 29, {0}), kEnd}), "eMMC(0)"},
      {Cat({NodeOf(2, 1, Cat({Le(0x0A0341D0, 4), Le(0, 4)})), NodeOf(1, 1, {0x0, 0x2}),
            NodeOf(3, 23, Cat({Le(1, 4), Bytes(8, 0xAB)})), kEnd}),
       "PciRoot(0x0)/Pci(0x2,0x0)/NVMe(0x1,AB-AB-AB-AB-AB-AB-AB-AB)"},
      {Cat({NodeOf(3, 5, {3, 0}),
            {0x7F, 0x01, 4, 0},
            NodeOf(3, 18, Cat({Le(0, 2), Le(0xFFFF, 2), Le(0, 2)})),
            kEnd}),
       "USB(3,0),Sata(0,65535,0)"},  // two instances
      {Cat({NodeOf(9, 9, {1, 2}), kEnd}), "Path(9,9,0102)"},
      {Cat({NodeOf(1, 1, {0, 1}), {4, 4, 0x40, 0}}), "Pci(0x1,0x0)/<malformed at byte 6>"},
      {{4, 4, 2, 0}, "<malformed at byte 0>"},  // shorter than its header
  };
  for (const Case &c : cases) EXPECT_EQ(cli::DevicePathText(c.path), c.text);
}

cli::DecodedValue Decode(const char16_t *name, const Bytes &data,
                         const EFI_GUID &guid = gEfiGlobalVariableGuid) {
  std::optional<cli::DecodedValue> decoded = cli::DecodeValue({name, guid}, data);
  // The helper returns a value, so it cannot use ASSERT, which returns void; a failed decode is
  // recorded here and a default value handed back.
  EXPECT_TRUE(decoded) << "not decoded";
  return decoded.value_or(cli::DecodedValue{});
}

TEST(CliDecode, SmallGlobalVariables) {
  // A value of the wrong size or form still yields one line, which says why it does not decode.
  // Boot numbers are 16-bit little-endian and print as four upper-case hex digits: 0A 00 becomes
  // Boot000A.
  struct Case {
    const char16_t *name;
    Bytes data;
    std::string line;
  } cases[] = {
      {u"BootOrder", {1, 0, 0x0A, 0}, "Boot0001, Boot000A"},
      {u"BootOrder", {}, "(empty)"},
      {u"DriverOrder", {2, 0}, "Driver0002"},
      {u"BootNext", {0x10, 0}, "Boot0010"},
      {u"BootCurrent", {0x10}, "does not decode as a boot option number: not 2 bytes"},
      {u"Timeout", {5, 0}, "5 seconds"},
      {u"Timeout", {0xFF, 0xFF}, "wait for a key"},
      {u"PlatformLang", {'e', 'n', '-', 'U', 'S', 0}, "\"en-US\""},
      {u"Lang", {'e', 'n', 'g'}, "does not decode as a language: not one zero-terminated text"},
      {u"SecureBoot", {1}, "enabled"},
      {u"SetupMode", {0}, "user mode"},
      {u"SetupMode", {7}, "unknown value"},
  };
  for (const auto &c : cases) {
    cli::DecodedValue value = Decode(c.name, c.data);
    // The size must be asserted before the first line is read.
    ASSERT_EQ(value.lines.size(), 1u);
    EXPECT_EQ(value.lines[0], c.line);
  }
  // The lines are for people; the same content is also kept as JSON in value.
  EXPECT_EQ(Decode(u"BootOrder", {1, 0}).value["entries"], cli::json::array({"Boot0001"}));
  // Nothing is returned for a variable the decoder does not know. Name and GUID must both match,
  // and the number in a boot option name must be hexadecimal, which rules out the G.
  EXPECT_FALSE(cli::DecodeValue({u"Setup", gEfiGlobalVariableGuid}, {1}));
  EXPECT_FALSE(cli::DecodeValue({u"BootOrder", gEfiImageSecurityDatabaseGuid}, {1, 0}));
  EXPECT_FALSE(cli::DecodeValue({u"Boot00G1", gEfiGlobalVariableGuid}, {1, 0}));
}

TEST(CliDecode, LoadOptions) {
  Bytes path = Cat({PartitionNode(), NodeOf(4, 4, Utf16(u"\\EFI\\debian\\shimx64.efi")), kEnd});
  // A load option consists of 4 bytes of attributes, the 2-byte length of the device path, the
  // description, the path itself, and whatever is left as optional data. The attributes 0x9 are
  // the active bit 0x1 and the hidden bit 0x8.
  Bytes option = Cat({Le(0x9, 4), Le(path.size(), 2), Utf16(u"Debian"), path, {0xDE, 0xAD}});
  cli::DecodedValue value = Decode(u"Boot0003", option);
  EXPECT_EQ(value.kind, "load option");
  EXPECT_EQ(value.lines, (std::vector<std::string>{
                             "description: Debian", "attributes: 0x9 (active, hidden, boot)",
                             std::string("device path: HD(1,GPT,") + kPartition +
                                 ",0x800,0x100000)/File(\\EFI\\debian\\shimx64.efi)",
                             "optional data: 2 bytes dead"}));
  EXPECT_EQ(value.value["description"], "Debian");
  EXPECT_EQ(value.value["optional_data"], "dead");
  EXPECT_EQ(Decode(u"PlatformRecovery0000", option).kind, "load option");

  Bytes long_path = option;
  // The path takes 42 + 52 + 4 = 98 bytes, so the low length byte was 0x62. With 0xFF the path
  // claims 255 bytes where only 100 follow the description.
  long_path[4] = 0xFF;  // FilePathListLength past the value
  EXPECT_EQ(Decode(u"Driver0001", long_path).lines[0],
            "does not decode as a load option: the device path runs past the value");
  // Six bytes of attributes and length are followed by a single character, and the value ends
  // before a zero unit.
  EXPECT_EQ(Decode(u"Boot0001", {1, 0, 0, 0, 0, 0, 'A', 0}).lines[0],
            "does not decode as a load option: the description has no terminator");
}

// A self-signed certificate with the common name CN, in DER.
Bytes Certificate(const char *cn) {
  EVP_PKEY *key = EVP_EC_gen("P-256");
  X509 *certificate = X509_new();
  // The version field counts from zero, so 2 means X.509 version 3.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  // The name belongs to the certificate and must not be freed separately. Setting it as issuer too
  // makes the certificate self-signed.
  X509_NAME *name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(certificate, name);
  X509_set_pubkey(certificate, key);
  // Signing comes last because the signature covers the names, dates and key set above.
  X509_sign(certificate, key, EVP_sha256());
  // With a null pointer i2d_X509 allocates the buffer itself, and the caller has to release it
  // with OPENSSL_free.
  unsigned char *der = nullptr;
  int length = i2d_X509(certificate, &der);
  Bytes out(der, der + length);
  OPENSSL_free(der);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return out;
}

Bytes SignatureList(const char *type, const Bytes &owner, const std::vector<Bytes> &entries) {
  // Every entry is a 16-byte owner GUID and its data. A list has one size for all entries, so they
  // must be equally long, and at least one is needed for front().
  size_t entry_size = 16 + entries.front().size();
  Bytes list =
      Cat({GuidBytes(type), Le(28 + entry_size * entries.size(), 4), Le(0, 4), Le(entry_size, 4)});
  for (const Bytes &entry : entries) list = Cat({list, owner, entry});
  return list;
}

TEST(CliDecode, SignatureLists) {
  const char *kX509 = "a5c059a1-94e4-4aa7-87b5-ab155c2bf072";
  const char *kSha256 = "c1c41626-504c-4092-aca9-41f936934328";
  const char *kOwner = "77fa9abd-0359-4d32-bd60-28f4e78f784b";
  Bytes lists =
      Cat({SignatureList(kX509, GuidBytes(kOwner), {Certificate("Platform Key")}),
           SignatureList(kSha256, GuidBytes(kOwner), {Bytes(32, 0x11), Bytes(32, 0x22)})});
  cli::DecodedValue value = Decode(u"db", lists, gEfiImageSecurityDatabaseGuid);
  // Two heading lines and one line per entry: 1 + 1 for the certificate list, 1 + 2 for the
  // hashes.
  ASSERT_EQ(value.lines.size(), 5u);
  EXPECT_EQ(value.lines[0], "X509 list, 1 entry");
  // Searching from position 0 for a match at 0 is a prefix test. The digest behind it is left open
  // because each run makes a new key.
  EXPECT_EQ(
      value.lines[1].rfind(std::string("  owner ") + kOwner +
                               ": subject \"Platform Key\", issuer \"Platform Key\", SHA-256 ",
                           0),
      0u)
      << value.lines[1];
  EXPECT_EQ(value.lines[2], "SHA256 list, 2 entries");
  EXPECT_EQ(value.lines[3], std::string("  owner ") + kOwner + ": " + std::string(64, '1'));
  EXPECT_EQ(value.value["signature_lists"][0]["entries"][0]["sha256"].get<std::string>().size(),
            64u);
  EXPECT_EQ(Decode(u"PK", lists).kind, "signature lists");

  // Without its last byte the second list is shorter than its size field says, 28 + 2 * 48 = 124
  // bytes.
  Bytes truncated(lists.begin(), lists.end() - 1);
  EXPECT_EQ(Decode(u"KEK", truncated).lines[0].find("does not decode as a signature list"), 0u);
}

}  // namespace
