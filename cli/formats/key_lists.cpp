/*
 * Turns key files and embedded certificates into signature lists, and words a likely reason when
 * the service refuses a signed write. CertificateList lays out one certificate as a list that
 * ParseSignatureLists can read back, and LoadKeyFile uses it when a file is neither a signed write
 * nor a list already. HasTimeBasedDescriptor recognises the descriptor that TimeBasedWrite
 * produces; LoadKeyFile and ExplainRefusal both depend on it. ExplainRefusal verifies no signature
 * itself: it looks at the time stamp, the stored stamp, the presence of a signature and the
 * variable's name, and reports the first reason that fits.
 */
#include "cli/formats/key_lists.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "cli/tool/guids.h"
#include "cli/image/image_file.h"
#include "cli/image/input_files.h"
#include "cli/formats/signature_lists.h"
#include "cli/formats/signing.h"
#include "cli/service/store_reader.h"
#include "uefi/guids.h"

namespace cli {

// Generated from cli/keys/microsoft (file name, DER).
const std::vector<std::pair<std::string, std::vector<unsigned char>>> &EmbeddedMicrosoftKeys();

const EFI_GUID kMicrosoftOwnerGuid = {
    0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};

namespace {

// The type GUID takes 16 bytes and the three 32-bit sizes after it take 12.
constexpr size_t kListHeader = 28;
constexpr size_t kOwnerSize = 16;
// A 16-byte time stamp, then 24 bytes of certificate header: length 4, revision 2, type 2, GUID
// 16.
constexpr size_t kTimeAuthHeader = 40;

// The field that makes a time stamp no date the service can count from
// 1970 ("month 0"), or empty. A day past its month's end still counts.
std::string InvalidDateField(const EFI_TIME &time) {
  if (time.Year < 1970) return "year " + std::to_string(time.Year);
  if (time.Month < 1 || time.Month > 12) return "month " + std::to_string(time.Month);
  // 31 February 2023 passes here, and timegm in SecondsOf carries it over to 3 March.
  if (time.Day < 1 || time.Day > 31) return "day " + std::to_string(time.Day);
  if (time.Hour > 23) return "hour " + std::to_string(time.Hour);
  if (time.Minute > 59) return "minute " + std::to_string(time.Minute);
  if (time.Second > 60) return "second " + std::to_string(time.Second);
  return {};
}

uint32_t Le32(const uint8_t *p) {
  // The top byte is widened first: as a promoted int, a value of 0x80 or more would be shifted
  // into the sign bit.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void PutLe32(std::vector<uint8_t> &out, uint32_t value) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

std::vector<std::vector<uint8_t>> MicrosoftKeys(bool kek) {
  std::vector<std::vector<uint8_t>> keys;
  for (const auto &[name, der] : EmbeddedMicrosoftKeys()) {
    // The file name alone sorts the certificates: KEK or kek in it means KEK, and every other name
    // lands in the db set.
    const bool is_kek =
        name.find("KEK") != std::string::npos || name.find("kek") != std::string::npos;
    if (is_kek == kek) keys.emplace_back(der.begin(), der.end());
  }
  return keys;
}

bool IsStoredVariable(Session &session, const VariableId &id) {
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  return session.Get(id.name, id.guid, &attributes, &data) == EFI_SUCCESS;
}

}  // namespace

std::vector<uint8_t> CertificateList(const std::vector<uint8_t> &der, const EFI_GUID &owner) {
  std::vector<uint8_t> out;
  const uint8_t *type = reinterpret_cast<const uint8_t *>(&gEfiCertX509Guid);
  out.insert(out.end(), type, type + sizeof(EFI_GUID));
  // A 1000-byte certificate gives a list size of 28 + 16 + 1000 = 1044, a header size of 0 and an
  // entry size of 1016, so exactly one entry fills the list.
  PutLe32(out, static_cast<uint32_t>(kListHeader + kOwnerSize + der.size()));
  PutLe32(out, 0);
  PutLe32(out, static_cast<uint32_t>(kOwnerSize + der.size()));
  const uint8_t *o = reinterpret_cast<const uint8_t *>(&owner);
  out.insert(out.end(), o, o + sizeof(EFI_GUID));
  out.insert(out.end(), der.begin(), der.end());
  return out;
}

std::vector<std::vector<uint8_t>> MicrosoftKekCertificates() { return MicrosoftKeys(true); }
std::vector<std::vector<uint8_t>> MicrosoftDbCertificates() { return MicrosoftKeys(false); }

bool HasTimeBasedDescriptor(const std::vector<uint8_t> &data) {
  if (data.size() < kTimeAuthHeader) return false;
  const uint32_t length = Le32(data.data() + 16);
  // The length counts from its own field at offset 16, so it is at least the 24-byte certificate
  // header and must end within the data. Bytes 22 and 23 are the type 0x0EF1, low byte first.
  return length >= 24 && length <= data.size() - 16 && data[22] == 0xF1 && data[23] == 0x0E &&
         std::memcmp(data.data() + 24, &gEfiCertPkcs7Guid, sizeof(EFI_GUID)) == 0;
}

std::optional<std::vector<uint8_t>> LoadKeyFile(const std::string &path, const EFI_GUID &owner,
                                                bool *is_auth, std::string *error) {
  *is_auth = false;
  FileError file_error;
  std::optional<std::vector<uint8_t>> read =
      ReadWholeFile(path, &file_error, SmallFileLimits("key file"));
  if (!read) {
    *error = file_error.message;
    return std::nullopt;
  }
  std::vector<uint8_t> bytes = std::move(*read);
  if (HasTimeBasedDescriptor(bytes)) {
    *is_auth = true;
    return bytes;
  }
  size_t bad = 0;
  // An empty file parses as zero lists without an error, so emptiness is tested separately and
  // ends in the error below.
  if (ParseSignatureLists(bytes, &bad) && !bytes.empty()) return bytes;
  if (CertPtr cert = ParseCertificateBytes(bytes))
    return CertificateList(CertificateDer(cert.get()), owner);
  *error = path + ": not a certificate (PEM or DER), a signature list or an .auth file";
  return std::nullopt;
}

std::string ExplainRefusal(Session &session, const VariableId &id, uint32_t attributes,
                           const std::vector<uint8_t> &data) {
  if (!HasTimeBasedDescriptor(data)) return {};
  const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  EFI_TIME time;
  std::memcpy(&time, data.data(), sizeof(time));
  // Only an append may carry a time stamp that is no date; all zeroes is
  // "no time" and passes.
  const bool no_time = std::all_of(data.begin(), data.begin() + 7, [](uint8_t b) { return b == 0; });
  if (!append && !no_time)
    if (std::string field = InvalidDateField(time); !field.empty())
      return "the time stamp is not a valid date (" + field + ")";
  if (std::optional<uint64_t> stored = StoreReader(session).AuthStamp(id.name, id.guid);
      stored && !append) {
    // An equal stamp is refused too; appends are exempt from this comparison.
    if (SecondsOf(time) <= *stored) return "time stamp not later than the stored one";
  }
  // 24 is the bare certificate header, which is what TimeBasedWrite emits without a signer.
  if (Le32(data.data() + 16) == 24) return "the write is not signed";
  const bool global = SameGuid(id.guid, gEfiGlobalVariableGuid);
  if (SameGuid(id.guid, gEfiImageSecurityDatabaseGuid)) return "not signed by a key in KEK or PK";
  if (global && (id.name == u"PK" || id.name == u"KEK")) return "not signed by the key in PK";
  // The prefix has 10 characters and four more make 14, as in OsRecovery0001; OsRecoveryOrder has
  // 15 and needs its own test.
  if ((global && id.name == u"OsRecoveryOrder") ||
      (id.name.size() == 14 && id.name.starts_with(u"OsRecovery")))
    return "not signed by a key in dbr, KEK or PK";
  if (IsStoredVariable(session, id))
    return "not signed by the variable's signer, or a changed value";
  return "signature not valid for the name, GUID, attributes, time stamp and payload";
}

}  // namespace cli
