// The outside SMM cryptographic service: RSA and PKCS #7 verification and
// hashing. The driver locates it by its protocol GUID at start-up, or through
// a protocol notification when it is installed later, and never looks
// inside it.
#pragma once

#include "uefi/base.h"

// 91ABC830-16FC-4D9E-A189-5FC8BB411402
extern const EFI_GUID gCryptoServiceProtocolGuid;

// A key or digest handed to the service (32 bytes).
typedef struct {
  EFI_GUID Algorithm;
  UINT32 Size;
  UINT32 Reserved;
  UINT64 Data;  // address of Size bytes
} CRYPTO_BLOB;
static_assert(sizeof(CRYPTO_BLOB) == 32, "CRYPTO_BLOB layout");

// Operation codes of CryptoPkcs7.
#define CRYPTO_PKCS7_VERIFY_DIGEST 1  // the signature over the digest leads to the trusted cert
#define CRYPTO_PKCS7_DIGEST_ALGORITHM \
  6  // which hash the signer used: 1 SHA-256, 2 SHA-384, 3 SHA-512
#define CRYPTO_PKCS7_VERIFY_TOP_CERT 8  // as 1; hands back the trusted certificate reached
#define CRYPTO_PKCS7_SIGNER_IDENTITY 9  // hands back the signer's 32-byte identity
#define CRYPTO_PKCS7_SIGNER_RSA_KEY 11  // hands back the signer's 256-byte RSA modulus

#define CRYPTO_DIGEST_SHA256 1
#define CRYPTO_DIGEST_SHA384 2
#define CRYPTO_DIGEST_SHA512 3

typedef struct CRYPTO_SERVICE_PROTOCOL CRYPTO_SERVICE_PROTOCOL;

// Slot 0: a PKCS #1 v1.5 signature over Digest, checked with Key.
typedef EFI_STATUS(EFIAPI *CRYPTO_VERIFY_RSA)(const CRYPTO_SERVICE_PROTOCOL *This,
                                              const CRYPTO_BLOB *Key, const CRYPTO_BLOB *Digest,
                                              const VOID *Signature, UINT64 SignatureSize,
                                              UINT32 Flags);
// Slot 1: PKCS #7 SignedData, with or without its ContentInfo. *Data and
// *DataSize carry the operation's input and, on success, its output.
typedef EFI_STATUS(EFIAPI *CRYPTO_PKCS7)(const CRYPTO_SERVICE_PROTOCOL *This, const VOID *P7Data,
                                         UINTN P7Size, const VOID *TrustedCert,
                                         UINTN TrustedCertSize, VOID **Data, UINTN *DataSize,
                                         UINT8 Operation, UINT32 Flags);
// Slot 2: the digest of the concatenated elements, into Digest (large
// enough for the algorithm).
typedef EFI_STATUS(EFIAPI *CRYPTO_HASH)(const CRYPTO_SERVICE_PROTOCOL *This,
                                        const EFI_GUID *Algorithm, UINTN Count,
                                        const VOID *const *Elements, const UINT64 *Sizes,
                                        VOID *Digest);

struct CRYPTO_SERVICE_PROTOCOL {
  CRYPTO_VERIFY_RSA CryptoVerifyRsa;
  CRYPTO_PKCS7 CryptoPkcs7;
  CRYPTO_HASH CryptoHash;
};
