// The SMM cryptographic service of the host platform, over OpenSSL's
// libcrypto: SHA-256/384/512, RSA PKCS #1 v1.5 verification over a digest,
// and PKCS #7 SignedData verification over a digest of detached content.
//
// SignedData is taken inside its ContentInfo or bare (as signing tools write
// it for authenticated variables). Certificate validity periods are never
// checked: firmware has no trusted clock. A signer's identity is its common
// name and the top certificate of the chain whose every step verifies.
#pragma once

#include <cstdint>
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

  CRYPTO_SERVICE_PROTOCOL protocol_;  // first member: This is the service
  uint8_t algorithm_ = 0;             // the answer of the digest-algorithm operation
  std::vector<uint8_t> output_;       // what the last operation handed back
};

}  // namespace platform
