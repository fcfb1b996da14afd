// The SMM cryptographic service of the host platform, over OpenSSL's
// libcrypto: SHA-256/384/512, RSA PKCS #1 v1.5 verification over a digest,
// and PKCS #7 SignedData verification over a digest of detached content.
//
// SignedData is taken inside its ContentInfo or bare (as signing tools write
// it for authenticated variables). Certificate validity periods are never
// checked: firmware has no trusted clock. A signer's identity is its common
// name and the top certificate of the chain whose every step verifies.
#pragma once

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "auth/crypto_service.h"

namespace platform {

class CryptoService {
 public:
  CryptoService();
  CryptoService(const CryptoService &) = delete;
  CryptoService &operator=(const CryptoService &) = delete;

  // The protocol interface to install; its address is the service's `This`.
  CRYPTO_SERVICE_PROTOCOL *Protocol() { return &protocol_; }

 private:
  static EFI_STATUS EFIAPI VerifyRsa(const CRYPTO_SERVICE_PROTOCOL *This, const CRYPTO_BLOB *Key,
                                     const CRYPTO_BLOB *Digest, const VOID *Signature,
                                     UINT64 SignatureSize, UINT32 Flags);
  static EFI_STATUS EFIAPI Pkcs7(const CRYPTO_SERVICE_PROTOCOL *This, const VOID *P7Data,
                                 UINTN P7Size, const VOID *TrustedCert, UINTN TrustedCertSize,
                                 VOID **Data, UINTN *DataSize, UINT8 Operation, UINT32 Flags);
  static EFI_STATUS EFIAPI Hash(const CRYPTO_SERVICE_PROTOCOL *This, const EFI_GUID *Algorithm,
                                UINTN Count, const VOID *const *Elements, const UINT64 *Sizes,
                                VOID *Digest);

  struct Pkcs7Free {
    void operator()(PKCS7 *p7) const { PKCS7_free(p7); }
  };
  struct X509Free {
    void operator()(X509 *cert) const { X509_free(cert); }
  };
  // A trusted certificate as decoded once, with the DER bytes it came
  // from: it is reused only for the very same bytes.
  struct TrustedEntry {
    std::vector<uint8_t> der;
    std::unique_ptr<X509, X509Free> cert;
  };
  static constexpr size_t kTrustedEntries = 8;

  // The SignedData of these bytes, decoded at most once while the same
  // bytes come back (the service asks for the digest algorithm and then
  // verifies the same signature); null when they do not decode.
  PKCS7 *SignedDataOf(const VOID *data, UINTN size);
  // The trusted certificate of these DER bytes, decoded once among the
  // last kTrustedEntries; null when they do not decode.
  X509 *TrustedOf(const VOID *der, UINTN size);

  CRYPTO_SERVICE_PROTOCOL protocol_;   // first member: This is the service
  uint8_t algorithm_ = 0;              // the answer of the digest-algorithm operation
  std::vector<uint8_t> output_;        // what the last operation handed back
  std::vector<uint8_t> signed_bytes_;  // the bytes signed_data_ was decoded from
  std::unique_ptr<PKCS7, Pkcs7Free> signed_data_;
  std::vector<TrustedEntry> trusted_;  // most recently used last
};

}  // namespace platform
