// Signing of time-based authenticated variable writes on the host, with
// OpenSSL: the data UEFI signs for a write (name, vendor GUID, attributes,
// time stamp, payload), a detached PKCS #7 signature over it, and the
// EFI_VARIABLE_AUTHENTICATION_2 descriptor in front of the payload.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/base.h"

namespace cli {

struct EvpKeyFree {
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509 *cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, EvpKeyFree>;
using CertPtr = std::unique_ptr<X509, X509Free>;

// A signer: its private key, its certificate, and certificates between it
// and the key that the firmware trusts (carried in the signature).
struct Signer {
  EVP_PKEY *key = nullptr;
  X509 *cert = nullptr;
  std::vector<X509 *> chain;
};

// A private key or a certificate from a PEM or DER file; nullptr with *error.
KeyPtr LoadPrivateKey(const std::string &path, std::string *error);
CertPtr LoadCertificate(const std::string &path, std::string *error);
// A certificate from PEM or DER bytes.
CertPtr ParseCertificateBytes(const std::vector<uint8_t> &bytes);
std::vector<uint8_t> CertificateDer(X509 *cert);

// The current time as UEFI writes it in a descriptor: UTC, Pad1,
// Nanosecond, TimeZone, Daylight and Pad2 zero.
EFI_TIME CurrentTime();
// An EFI_TIME's date and time as seconds since 1970 (UTC), and back.
uint64_t SecondsOf(const EFI_TIME &time);
EFI_TIME TimeOfSeconds(uint64_t seconds);

// What the signature of a time-based write covers.
std::vector<uint8_t> SignedContent(std::u16string_view name, const EFI_GUID &guid,
                                   uint32_t attributes, const EFI_TIME &time,
                                   const std::vector<uint8_t> &payload);
// A detached PKCS #7 SignedData (SHA-256, no signed attributes) over
// Content, without its ContentInfo wrapper; nullopt on an OpenSSL failure.
std::optional<std::vector<uint8_t>> SignDetached(const Signer &signer,
                                                 const std::vector<uint8_t> &content);
// The EFI_VARIABLE_AUTHENTICATION_2 descriptor followed by the payload.
// Without a signer, CertData is empty (the service accepts that only where
// it does not verify).
std::optional<std::vector<uint8_t>> TimeBasedWrite(std::u16string_view name, const EFI_GUID &guid,
                                                   uint32_t attributes, const EFI_TIME &time,
                                                   const std::vector<uint8_t> &payload,
                                                   const Signer *signer);

}  // namespace cli
