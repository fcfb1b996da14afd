// EFI_SIGNATURE_LIST arrays, as PK, KEK, db, dbx, dbt and dbr hold them:
// each list's type and each entry's owner, with certificates' names and
// digests and hashes in hex.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cli {

struct SignatureEntry {
  std::string owner;    // registry form
  std::string hash;     // hex of the hash, for hash types
  std::string subject;  // for certificates: the subject's common name (or whole name)
  std::string issuer;   // ... and the issuer's
  std::string sha256;   // hex SHA-256 of the certificate
  size_t size = 0;      // bytes of the signature data
};

struct SignatureList {
  std::string type;       // "X509", "SHA256", ... or the type GUID
  std::string type_guid;  // registry form
  std::vector<SignatureEntry> entries;
};

// The lists of Data, or nullopt and the byte offset where the layout does
// not hold (a list size that runs past the data, entries that do not fill
// it exactly).
std::optional<std::vector<SignatureList>> ParseSignatureLists(std::span<const uint8_t> data,
                                                              size_t *bad_offset);

}  // namespace cli
