/*
 * Decodes a byte array of signature lists into owners, hashes and certificate details.
 * ParseSignatureLists steps from list to list by their size fields and checks each header before
 * it reads the entries. The type GUID, looked up in kTypes, decides how an entry is decoded:
 * certificates go through DescribeCertificate, other data is kept as hex. One bad header fails the
 * whole parse, while a certificate that OpenSSL cannot read only gets a placeholder subject.
 */
#include "cli/formats/signature_lists.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>

#include "cli/tool/guids.h"
#include "cli/tool/values.h"
#include "uefi/base.h"

namespace cli {
namespace {

struct SignatureType {
  // Compared as text with the output of FormatGuid, so a new row must be spelled in exactly that
  // form.
  const char *guid;
  const char *name;
  bool certificate;
};

// The signature types UEFI defines.
const SignatureType kTypes[] = {
    {"a5c059a1-94e4-4aa7-87b5-ab155c2bf072", "X509", true},
    {"c1c41626-504c-4092-aca9-41f936934328", "SHA256", false},
    {"826ca512-cf10-4ac9-b187-be01496631bd", "SHA1", false},
    {"0b6e5233-a65c-44c9-9407-d9ab83bfc8bd", "SHA224", false},
    {"ff3e5307-9fd0-48c9-85f1-8ad56c701e01", "SHA384", false},
    {"093e0fae-a6c4-4f50-9f1b-d41e2b89c19a", "SHA512", false},
    {"3c5766e8-269c-4e34-aa14-ed776e85b3b6", "RSA2048", false},
    {"e2b36190-879b-4a3d-ad8d-f2e7bba32784", "RSA2048_SHA256", false},
    {"67f8444f-8743-48f1-a328-1eaab8736080", "RSA2048_SHA1", false},
    {"3bd2a492-96c0-4079-b420-fcf98ef103ed", "X509_SHA256", false},
    {"7076876e-80c2-4ee6-aad2-28b349a6865b", "X509_SHA384", false},
    {"446dbf63-2502-4cda-bcfa-2465d2b0fe9d", "X509_SHA512", false},
};

uint32_t Le32(const uint8_t *bytes) {
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
         uint32_t(bytes[3]) << 24;
}

std::string GuidAt(const uint8_t *bytes) {
  EFI_GUID guid;
  std::memcpy(&guid, bytes, sizeof guid);
  return FormatGuid(guid);
}

// The common name of Name, or its one-line form when it has none.
std::string NameText(X509_NAME *name) {
  if (name == nullptr) return {};
  int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index >= 0) {
    ASN1_STRING *value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char *utf8 = nullptr;
    // OpenSSL allocates the buffer, so it is freed once copied; a negative length means the
    // conversion failed, and the one-line form below is used instead.
    int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length >= 0) {
      std::string text(reinterpret_cast<char *>(utf8), static_cast<size_t>(length));
      OPENSSL_free(utf8);
      return text;
    }
  }
  // X509_NAME_oneline cuts a longer name to fit this buffer and terminates it.
  char line[256];
  X509_NAME_oneline(name, line, sizeof line);
  return line;
}

void DescribeCertificate(std::span<const uint8_t> der, SignatureEntry *entry) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Hashed before parsing, so data that is no certificate still gets its digest.
  if (EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr) == 1)
    entry->sha256 = HexString(std::vector<uint8_t>(digest, digest + length));
  const unsigned char *cursor = der.data();
  X509 *certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  if (certificate == nullptr) {
    entry->subject = "(not a DER certificate)";
    return;
  }
  // Both names point into the certificate and must be turned into text before it is freed.
  entry->subject = NameText(X509_get_subject_name(certificate));
  entry->issuer = NameText(X509_get_issuer_name(certificate));
  X509_free(certificate);
}

}  // namespace

std::optional<std::vector<SignatureList>> ParseSignatureLists(std::span<const uint8_t> data,
                                                              size_t *bad_offset) {
  std::vector<SignatureList> lists;
  size_t at = 0;
  while (at < data.size()) {
    *bad_offset = at;
    if (data.size() - at < 28) return std::nullopt;
    const uint8_t *header = data.data() + at;
    // Held in 64 bits so that 28 + header_size cannot wrap for a header size near the 32-bit
    // limit.
    uint64_t list_size = Le32(header + 16), header_size = Le32(header + 20),
             entry_size = Le32(header + 24);
    // An entry needs 16 bytes for its owner GUID, a test that also keeps zero away from the
    // modulo. With 48-byte entries, a list size of 124 leaves 96 bytes and two entries; 100 leaves
    // 72 and is refused.
    if (list_size < 28 + header_size || list_size > data.size() - at || entry_size < 16 ||
        (list_size - 28 - header_size) % entry_size != 0)
      return std::nullopt;
    SignatureList list;
    list.type_guid = GuidAt(header);
    list.type = list.type_guid;
    bool certificate = false;
    for (const SignatureType &type : kTypes) {
      if (list.type_guid == type.guid) {
        list.type = type.name;
        certificate = type.certificate;
      }
    }
    for (uint64_t entry_at = at + 28 + header_size; entry_at < at + list_size;
         entry_at += entry_size) {
      SignatureEntry entry;
      entry.owner = GuidAt(data.data() + entry_at);
      std::span<const uint8_t> signature = data.subspan(entry_at + 16, entry_size - 16);
      entry.size = signature.size();
      if (certificate)
        DescribeCertificate(signature, &entry);
      else
        entry.hash = HexString(std::vector<uint8_t>(signature.begin(), signature.end()));
      list.entries.push_back(entry);
    }
    lists.push_back(list);
    // The check above makes list_size at least 28, so the loop always moves forward.
    at += list_size;
  }
  return lists;
}

}  // namespace cli
