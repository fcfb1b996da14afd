/*
 * Loads keys and certificates through OpenSSL and builds signed variable writes. TimeBasedWrite
 * ties the steps together: SignedContent serialises what is signed, SignDetached signs it, and the
 * descriptor goes in front of the payload. The name and attributes enter the signature but not the
 * returned bytes, so the caller must submit the write with the same values. The time conversions
 * work in whole UTC seconds.
 */
#include "cli/formats/signing.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>

#include <cstring>
#include <ctime>
#include <iterator>

#include "cli/image/image_file.h"
#include "cli/image/input_files.h"
#include "uefi/guids.h"

namespace cli {
namespace {

std::optional<std::vector<uint8_t>> ReadAll(const std::string &path, std::string *error) {
  FileError file_error;
  std::optional<std::vector<uint8_t>> bytes =
      ReadWholeFile(path, &file_error, SmallFileLimits("key or certificate"));
  if (!bytes && error != nullptr) *error = file_error.message;
  return bytes;
}

struct BioFree {
  void operator()(BIO *bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// BIO_new_mem_buf does not copy, so the vector must stay alive and unchanged for as long as the
// BIO is read.
BioPtr MemoryBio(const std::vector<uint8_t> &bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

void AppendLe(std::vector<uint8_t> &out, uint64_t value, int width) {
  for (int i = 0; i < width; i++) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

KeyPtr LoadPrivateKey(const std::string &path, std::string *error) {
  auto bytes = ReadAll(path, error);
  if (!bytes) return nullptr;
  BioPtr bio = MemoryBio(*bytes);
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (key == nullptr) {
    // The PEM attempt has consumed the first BIO, so the DER attempt starts again on a fresh one.
    bio = MemoryBio(*bytes);
    key.reset(d2i_PrivateKey_bio(bio.get(), nullptr));
  }
  if (key == nullptr && error != nullptr) *error = path + ": not a PEM or DER private key";
  return key;
}

CertPtr ParseCertificateBytes(const std::vector<uint8_t> &bytes) {
  BioPtr bio = MemoryBio(bytes);
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (cert == nullptr) {
    const unsigned char *p = bytes.data();
    // d2i_X509 advances the pointer it is given, hence the separate variable.
    cert.reset(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
  }
  return cert;
}

CertPtr LoadCertificate(const std::string &path, std::string *error) {
  auto bytes = ReadAll(path, error);
  if (!bytes) return nullptr;
  CertPtr cert = ParseCertificateBytes(*bytes);
  if (cert == nullptr && error != nullptr) *error = path + ": not a PEM or DER certificate";
  return cert;
}

std::vector<uint8_t> CertificateDer(X509 *cert) {
  unsigned char *der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, and the caller frees it with
  // OPENSSL_free.
  int length = i2d_X509(cert, &der);
  if (length <= 0) return {};
  std::vector<uint8_t> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

EFI_TIME CurrentTime() { return TimeOfSeconds(static_cast<uint64_t>(std::time(nullptr))); }

uint64_t SecondsOf(const EFI_TIME &time) {
  // An all-zero time stamp has year 0 and so counts as 0 seconds.
  if (time.Year < 1970) return 0;
  std::tm t{};
  // A tm counts years from 1900 and months from 0, so May 2024 becomes 124 and 4.
  t.tm_year = time.Year - 1900;
  t.tm_mon = time.Month - 1;
  t.tm_mday = time.Day;
  t.tm_hour = time.Hour;
  t.tm_min = time.Minute;
  t.tm_sec = time.Second;
  // timegm reads the fields as UTC where mktime would apply the host's time zone; the stamp's own
  // TimeZone and Nanosecond are not considered.
  return static_cast<uint64_t>(timegm(&t));
}

EFI_TIME TimeOfSeconds(uint64_t seconds) {
  std::time_t at = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&at, &utc);
  // The zeroed fields matter: all 16 bytes of the structure go into both the signed content and
  // the descriptor.
  EFI_TIME time{};
  time.Year = static_cast<UINT16>(utc.tm_year + 1900);
  time.Month = static_cast<UINT8>(utc.tm_mon + 1);
  time.Day = static_cast<UINT8>(utc.tm_mday);
  time.Hour = static_cast<UINT8>(utc.tm_hour);
  time.Minute = static_cast<UINT8>(utc.tm_min);
  time.Second = static_cast<UINT8>(utc.tm_sec);
  return time;
}

std::vector<uint8_t> SignedContent(std::u16string_view name, const EFI_GUID &guid,
                                   uint32_t attributes, const EFI_TIME &time,
                                   const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> out;
  // Two bytes per unit, low byte first, without a terminator: "PK" becomes 50 00 4B 00. A
  // terminator would change the digest and the signature would not verify.
  for (char16_t unit : name) AppendLe(out, unit, 2);
  const uint8_t *g = reinterpret_cast<const uint8_t *>(&guid);
  out.insert(out.end(), g, g + sizeof(guid));
  AppendLe(out, attributes, 4);
  const uint8_t *t = reinterpret_cast<const uint8_t *>(&time);
  out.insert(out.end(), t, t + sizeof(time));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<std::vector<uint8_t>> SignDetached(const Signer &signer,
                                                 const std::vector<uint8_t> &content) {
  if (signer.key == nullptr || signer.cert == nullptr) return std::nullopt;
  STACK_OF(X509) *chain = sk_X509_new_null();
  for (X509 *cert : signer.chain) sk_X509_push(chain, cert);
  BioPtr data = MemoryBio(content);
  // PKCS7_BINARY keeps OpenSSL from translating line endings in the content, and PKCS7_NOATTR
  // makes the signature cover the content's digest directly.
  PKCS7 *p7 = PKCS7_sign(signer.cert, signer.key, chain, data.get(),
                         PKCS7_BINARY | PKCS7_DETACHED | PKCS7_NOATTR | PKCS7_NOSMIMECAP);
  // Frees the stack but not the certificates on it, which still belong to the caller.
  sk_X509_free(chain);
  if (p7 == nullptr) return std::nullopt;
  unsigned char *der = nullptr;
  // Encoding the inner SignedData leaves out the ContentInfo wrapper. It belongs to p7, so it is
  // encoded before p7 is freed.
  int length = i2d_PKCS7_SIGNED(p7->d.sign, &der);
  PKCS7_free(p7);
  if (length <= 0) return std::nullopt;
  std::vector<uint8_t> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

std::optional<std::vector<uint8_t>> TimeBasedWrite(std::u16string_view name, const EFI_GUID &guid,
                                                   uint32_t attributes, const EFI_TIME &time,
                                                   const std::vector<uint8_t> &payload,
                                                   const Signer *signer) {
  std::vector<uint8_t> signature;
  if (signer != nullptr) {
    // The time given here must be the one written below, since the signature covers it.
    auto signed_data = SignDetached(*signer, SignedContent(name, guid, attributes, time, payload));
    if (!signed_data) return std::nullopt;
    signature = std::move(*signed_data);
  }
  std::vector<uint8_t> out;
  const uint8_t *t = reinterpret_cast<const uint8_t *>(&time);
  out.insert(out.end(), t, t + sizeof(time));
  // The length leaves out the 16-byte time stamp: a 1200-byte signature gives 1224, and the
  // payload starts at 16 + 1224 = 1240.
  AppendLe(out, 24 + signature.size(), 4);  // dwLength: the WIN_CERTIFICATE_UEFI_GUID
  AppendLe(out, 0x0200, 2);                 // wRevision
  AppendLe(out, 0x0EF1, 2);                 // WIN_CERT_TYPE_EFI_GUID
  const uint8_t *g = reinterpret_cast<const uint8_t *>(&gEfiCertPkcs7Guid);
  out.insert(out.end(), g, g + sizeof(EFI_GUID));
  out.insert(out.end(), signature.begin(), signature.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace cli
