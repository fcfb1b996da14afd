/*
 * Implements the three entries of a crypto protocol on OpenSSL: an RSA check of a digest,
 * operations on a PKCS#7 SignedData, and a hash over scattered pieces. Pkcs7 takes the SignedData
 * from a cache or parses it, then either reports the signer's digest algorithm or checks the
 * signature against the caller's digest. Only after that check does it test the chain to a trusted
 * certificate or extract the signer's key or identity. Results are returned as pointers into the
 * service object, so a caller must use or copy them before a later call overwrites them.
 */
#include "platform/crypto_service.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "uefi/guids.h"

namespace platform {
namespace {

// The free function is a template argument, so each alias is tied to the right one and stores no
// function pointer.
template <typename T, void (*Free)(T *)>
struct Deleter {
  void operator()(T *p) const { Free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// Null stands for both a missing and an unknown algorithm; the callers turn it into
// EFI_UNSUPPORTED.
const EVP_MD *DigestOfGuid(const EFI_GUID *guid) {
  if (guid == nullptr) return nullptr;
  if (SameGuid(*guid, gEfiHashAlgorithmSha256Guid)) return EVP_sha256();
  if (SameGuid(*guid, gEfiHashAlgorithmSha384Guid)) return EVP_sha384();
  if (SameGuid(*guid, gEfiHashAlgorithmSha512Guid)) return EVP_sha512();
  return nullptr;
}

// Lengths below 0x80 take one byte. Longer ones take 0x80 plus the byte count, then the length
// with its high byte first: 300 is 0x12C and becomes 82 01 2C. The loop collects the low byte
// first, so the bytes are appended in reverse.
void AppendDerLength(std::vector<uint8_t> &out, size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
    return;
  }
  uint8_t bytes[sizeof(size_t)];
  int count = 0;
  for (size_t rest = length; rest != 0; rest >>= 8) bytes[count++] = static_cast<uint8_t>(rest);
  out.push_back(static_cast<uint8_t>(0x80 | count));
  while (count > 0) out.push_back(bytes[--count]);
}

// SignedData inside a ContentInfo, or bare: then it is wrapped in one.
// A ContentInfo's SEQUENCE begins with its content type, an OBJECT
// IDENTIFIER; a bare SignedData's with its version, an INTEGER.
bool StartsWithContentInfo(const uint8_t *der, size_t size) {
  // Input that is too short or not a SEQUENCE also answers true, so it is first tried as it
  // stands.
  if (size < 2 || der[0] != 0x30) return true;
  size_t header = 2;
  // Skips the extra length bytes of the long form: for 30 82 05 10 the header is 2 + 2 = 4 bytes,
  // and der[4] is the first tag inside.
  if (der[1] & 0x80) header += der[1] & 0x7F;
  return header >= size || der[header] != 0x02;
}

Pkcs7Ptr ParseSignedData(const void *data, size_t size) {
  // d2i takes a long, which is 32 bits wide on some platforms, so larger sizes are refused before
  // the cast.
  if (data == nullptr || size == 0 || size > 0x7FFFFFFF) return nullptr;
  const unsigned char *p = static_cast<const unsigned char *>(data);
  Pkcs7Ptr p7;
  if (StartsWithContentInfo(p, size)) p7.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(size)));
  // Reached for a bare SignedData, and also when the first attempt failed to parse.
  if (p7 == nullptr) {
    static const uint8_t kSignedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                             0xF7, 0x0D, 0x01, 0x07, 0x02};
    std::vector<uint8_t> explicit_tag = {0xA0};
    AppendDerLength(explicit_tag, size);
    std::vector<uint8_t> wrapped = {0x30};
    // The outer length covers the OID, the explicit tag with its length, and the data. For 1000
    // bytes the tag part is A0 82 03 E8, so the sum is 11 + 4 + 1000 = 1015 and the outer header
    // is 30 82 03 F7.
    AppendDerLength(wrapped, sizeof(kSignedDataOid) + explicit_tag.size() + size);
    wrapped.insert(wrapped.end(), kSignedDataOid, kSignedDataOid + sizeof(kSignedDataOid));
    wrapped.insert(wrapped.end(), explicit_tag.begin(), explicit_tag.end());
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    wrapped.insert(wrapped.end(), bytes, bytes + size);
    // The first attempt may have moved p, so it is set afresh. The parsed object keeps no pointer
    // into wrapped, which dies with this block.
    p = wrapped.data();
    p7.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(wrapped.size())));
  }
  // The helpers below dereference d.sign without a test of their own and rely on this check.
  if (p7 == nullptr || !PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr) return nullptr;
  return p7;
}

// The one signer of the SignedData, and its certificate among those the
// SignedData carries.
PKCS7_SIGNER_INFO *FirstSigner(PKCS7 *p7, X509 **cert) {
  STACK_OF(PKCS7_SIGNER_INFO) *signers = PKCS7_get_signer_info(p7);
  if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) < 1) return nullptr;
  PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(signers, 0);
  // A caller that needs only the signer info passes null and does not depend on the certificate
  // being present. Both results belong to p7 and must not be freed.
  if (cert != nullptr) {
    *cert = PKCS7_cert_from_signer_info(p7, si);
    if (*cert == nullptr) return nullptr;
  }
  return si;
}

// The signer's signature over the content whose digest is given: over the
// digest itself, or over the signed attributes whose messageDigest it is.
bool SignatureMatchesDigest(PKCS7_SIGNER_INFO *si, X509 *signer, const uint8_t *digest,
                            size_t digest_size) {
  // The algorithm comes from the signer info, and the caller's digest must have exactly its
  // length.
  const EVP_MD *md = EVP_get_digestbyobj(si->digest_alg->algorithm);
  if (md == nullptr || digest == nullptr || static_cast<size_t>(EVP_MD_get_size(md)) != digest_size)
    return false;
  uint8_t attributes_digest[EVP_MAX_MD_SIZE];
  const uint8_t *signed_digest = digest;
  if (si->auth_attr != nullptr && sk_X509_ATTRIBUTE_num(si->auth_attr) > 0) {
    // With signed attributes the signature covers the attributes and not the content. This
    // comparison is what ties them to the content; without it, a valid signature made for other
    // content would pass.
    ASN1_OCTET_STRING *message_digest = PKCS7_digest_from_attributes(si->auth_attr);
    if (message_digest == nullptr ||
        static_cast<size_t>(ASN1_STRING_length(message_digest)) != digest_size ||
        std::memcmp(ASN1_STRING_get0_data(message_digest), digest, digest_size) != 0)
      return false;
    unsigned char *encoded = nullptr;
    // In the message the attributes carry a context tag, but the signature is made over their
    // encoding as a SET. This template writes that form.
    int length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE *>(si->auth_attr), &encoded,
                               ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    if (length <= 0) return false;
    unsigned int out = 0;
    bool hashed =
        EVP_Digest(encoded, static_cast<size_t>(length), attributes_digest, &out, md, nullptr) == 1;
    // Released before the result is tested, so both outcomes free it.
    OPENSSL_free(encoded);
    if (!hashed) return false;
    signed_digest = attributes_digest;
  }
  EVP_PKEY *key = X509_get0_pubkey(signer);
  if (key == nullptr) return false;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (ctx == nullptr || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1)
    return false;
  // Only RSA has a padding mode to choose; setting one on another key type would fail.
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA &&
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    return false;
  // digest_size fits either value of signed_digest, because the attributes were hashed with the
  // same algorithm as the content.
  return EVP_PKEY_verify(ctx.get(), ASN1_STRING_get0_data(si->enc_digest),
                         static_cast<size_t>(ASN1_STRING_length(si->enc_digest)), signed_digest,
                         digest_size) == 1;
}

// Whether a chain leads from the signer, through the SignedData's other
// certificates, to `trusted` (which may be the signer itself or any
// certificate above it).
bool ChainReaches(PKCS7 *p7, X509 *signer, X509 *trusted) {
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  // The store holds this one certificate, so nothing from the system or from the SignedData can
  // serve as an anchor.
  if (store == nullptr || ctx == nullptr || X509_STORE_add_cert(store.get(), trusted) != 1)
    return false;
  // The SignedData's certificates go in as untrusted: they may fill gaps in the chain but cannot
  // end it.
  if (X509_STORE_CTX_init(ctx.get(), store.get(), signer, p7->d.sign->cert) != 1) return false;
  // PARTIAL_CHAIN lets the chain stop at the trusted certificate even when that is not
  // self-signed, as with an intermediate or the signer itself. NO_CHECK_TIME ignores validity
  // dates, so an expired certificate still passes.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  return X509_verify_cert(ctx.get()) == 1;
}

// Whether `subject`'s signature verifies with `issuer`'s public key.
bool SignedBy(X509 *subject, X509 *issuer) {
  EVP_PKEY *key = X509_get0_pubkey(issuer);
  return key != nullptr && X509_verify(subject, key) == 1;
}

// The top of the chain that leads from the signer through the SignedData's
// certificates, each step a certificate whose subject names the issuer of
// the one below and whose key verifies its signature. A self-issued top
// must verify its own signature. A name alone never makes a step: a bag may
// hold a certificate that carries the right name but never signed anything
// below it. None when the chain does not end within its bound or its
// self-issued top does not verify.
X509 *VerifiedTopCertificate(PKCS7 *p7, X509 *signer) {
  STACK_OF(X509) *certs = p7->d.sign->cert;
  X509 *current = signer;
  // The bound ends the walk when certificates issue each other in a circle.
  for (int steps = 0; steps < 16; steps++) {
    // A self-issued certificate has nothing above it, so the walk ends here either way.
    if (X509_NAME_cmp(X509_get_issuer_name(current), X509_get_subject_name(current)) == 0) {
      return SignedBy(current, current) ? current : nullptr;
    }
    X509 *issuer = nullptr;
    for (int i = 0; i < sk_X509_num(certs); i++) {
      X509 *candidate = sk_X509_value(certs, i);
      if (candidate != current &&
          X509_NAME_cmp(X509_get_subject_name(candidate), X509_get_issuer_name(current)) == 0 &&
          SignedBy(current, candidate)) {
        issuer = candidate;
        break;
      }
    }
    if (issuer == nullptr) return current;  // its issuer is not in the bag
    current = issuer;
  }
  return nullptr;
}

// The identity is SHA-256 over the signer's common name followed by the to-be-signed part of the
// top certificate. A renewed signer certificate with the same common name under the same top
// therefore yields the same identity, while another top changes it.
bool SignerIdentity(PKCS7 *p7, X509 *signer, std::vector<uint8_t> &out) {
  X509_NAME *subject = X509_get_subject_name(signer);
  // Starting from -1 finds the first common name; a subject without one has no identity.
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return false;
  ASN1_STRING *cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  X509 *top = VerifiedTopCertificate(p7, signer);
  if (top == nullptr) return false;
  unsigned char *tbs = nullptr;
  // OpenSSL allocates tbs, which is why the steps below are joined into one expression: whichever
  // fails, control still reaches the free.
  int tbs_length = i2d_re_X509_tbs(top, &tbs);
  if (tbs_length <= 0) return false;
  MdCtxPtr md(EVP_MD_CTX_new());
  out.assign(32, 0);
  unsigned int size = 0;
  bool ok = md != nullptr && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(md.get(), ASN1_STRING_get0_data(cn),
                             static_cast<size_t>(ASN1_STRING_length(cn))) == 1 &&
            EVP_DigestUpdate(md.get(), tbs, static_cast<size_t>(tbs_length)) == 1 &&
            EVP_DigestFinal_ex(md.get(), out.data(), &size) == 1;
  OPENSSL_free(tbs);
  return ok;
}

bool RsaModulus(X509 *signer, std::vector<uint8_t> &out) {
  EVP_PKEY *key = X509_get0_pubkey(signer);
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return false;
  BIGNUM *raw = nullptr;
  // With raw null the call allocates the number, and n takes ownership of it.
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &raw) != 1) return false;
  BnPtr n(raw);
  // Only moduli that fill 256 bytes, as 2048-bit keys do, are accepted, so the output has a fixed
  // length.
  if (BN_num_bytes(n.get()) != 256) return false;
  out.assign(256, 0);
  return BN_bn2binpad(n.get(), out.data(), 256) == 256;
}

}  // namespace

CryptoService::CryptoService() : protocol_{VerifyRsa, Pkcs7, Hash} {}

// Keeps the last SignedData parsed, so asking for the digest algorithm and then verifying the same
// blob parses it once. The whole content is compared and not the address, since a caller may reuse
// its buffer. The result belongs to the service and lasts until a call with other data.
PKCS7 *CryptoService::SignedDataOf(const VOID *data, UINTN size) {
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  if (signed_data_ != nullptr && bytes != nullptr && signed_bytes_.size() == size &&
      std::memcmp(signed_bytes_.data(), bytes, size) == 0)
    return signed_data_.get();
  // Emptied before parsing, so a failure leaves no old object paired with new bytes.
  signed_data_.reset();
  signed_bytes_.clear();
  Pkcs7Ptr p7 = ParseSignedData(data, size);
  if (p7 == nullptr) return nullptr;
  signed_bytes_.assign(bytes, bytes + size);
  signed_data_.reset(p7.release());
  return signed_data_.get();
}

// A small cache of parsed certificates, ordered from least to most recently used. The result
// belongs to the cache and lasts until its entry is evicted.
X509 *CryptoService::TrustedOf(const VOID *der, UINTN size) {
  const uint8_t *bytes = static_cast<const uint8_t *>(der);
  if (bytes == nullptr || size == 0 || size > 0x7FFFFFFF) return nullptr;
  for (size_t i = 0; i < trusted_.size(); i++) {
    if (trusted_[i].der.size() == size && std::memcmp(trusted_[i].der.data(), bytes, size) == 0) {
      // Moves the hit to the back and keeps the order of the others: a hit on A in A, B, C leaves
      // B, C, A.
      std::rotate(trusted_.begin() + i, trusted_.begin() + i + 1, trusted_.end());
      return trusted_.back().cert.get();
    }
  }
  const unsigned char *p = bytes;
  X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(size));
  if (cert == nullptr) return nullptr;
  // The front entry is the one unused for longest, so it makes room for the new one.
  if (trusted_.size() == kTrustedEntries) trusted_.erase(trusted_.begin());
  trusted_.push_back(
      {std::vector<uint8_t>(bytes, bytes + size), std::unique_ptr<X509, X509Free>(cert)});
  return cert;
}

EFI_STATUS EFIAPI CryptoService::VerifyRsa(const CRYPTO_SERVICE_PROTOCOL *This,
                                           const CRYPTO_BLOB *Key, const CRYPTO_BLOB *Digest,
                                           const VOID *Signature, UINT64 SignatureSize,
                                           UINT32 Flags) {
  if (This == nullptr || Key == nullptr || Digest == nullptr || Signature == nullptr ||
      Key->Data == 0 || Digest->Data == 0 || Key->Size == 0 || SignatureSize == 0)
    return EFI_INVALID_PARAMETER;
  const EVP_MD *md = DigestOfGuid(&Digest->Algorithm);
  // A digest whose length does not fit its algorithm is answered like an unknown algorithm.
  if (md == nullptr || static_cast<UINT32>(EVP_MD_get_size(md)) != Digest->Size)
    return EFI_UNSUPPORTED;
  // The key is the modulus alone; UEFI's RSA keys use the exponent 65537.
  BnPtr n(BN_bin2bn(reinterpret_cast<const unsigned char *>(Key->Data), static_cast<int>(Key->Size),
                    nullptr));
  BnPtr e(BN_new());
  OSSL_PARAM_BLD *build = OSSL_PARAM_BLD_new();
  if (n == nullptr || e == nullptr || build == nullptr || BN_set_word(e.get(), 65537) != 1 ||
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    // Freeing accepts null, so this one exit serves whichever step failed.
    OSSL_PARAM_BLD_free(build);
    return EFI_OUT_OF_RESOURCES;
  }
  // The parameter array holds its own copies of the numbers, so the builder can go at once; n and
  // e had to live until here.
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(build);
  OSSL_PARAM_BLD_free(build);
  PkeyCtxPtr from(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY *raw = nullptr;
  bool built = params != nullptr && from != nullptr && EVP_PKEY_fromdata_init(from.get()) == 1 &&
               EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) == 1;
  // Freed before the outcome is tested. The key does not need the array any more, and key takes
  // over raw even when it is null.
  OSSL_PARAM_free(params);
  PkeyPtr key(raw);
  // A modulus that OpenSSL will not turn into a key is answered like a bad signature.
  if (!built) return EFI_SECURITY_VIOLATION;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  bool valid =
      ctx != nullptr && EVP_PKEY_verify_init(ctx.get()) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
      EVP_PKEY_verify(ctx.get(), static_cast<const unsigned char *>(Signature), SignatureSize,
                      reinterpret_cast<const unsigned char *>(Digest->Data), Digest->Size) == 1;
  return valid ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

EFI_STATUS EFIAPI CryptoService::Pkcs7(const CRYPTO_SERVICE_PROTOCOL *This, const VOID *P7Data,
                                       UINTN P7Size, const VOID *TrustedCert, UINTN TrustedCertSize,
                                       VOID **Data, UINTN *DataSize, UINT8 Operation,
                                       UINT32 Flags) {
  if (This == nullptr || Data == nullptr) return EFI_INVALID_PARAMETER;
  // The protocol is the service's first member.
  CryptoService *self =
      reinterpret_cast<CryptoService *>(const_cast<CRYPTO_SERVICE_PROTOCOL *>(This));
  PKCS7 *p7 = self->SignedDataOf(P7Data, P7Size);
  if (p7 == nullptr) return EFI_SECURITY_VIOLATION;

  // Handled before the signature check, because the caller needs the algorithm to compute the
  // digest that the other operations take in through Data.
  if (Operation == CRYPTO_PKCS7_DIGEST_ALGORITHM) {
    PKCS7_SIGNER_INFO *si = FirstSigner(p7, nullptr);
    if (si == nullptr) return EFI_SECURITY_VIOLATION;
    // The answer is one byte stored in the service, which is why the size reported is 1.
    switch (OBJ_obj2nid(si->digest_alg->algorithm)) {
      case NID_sha256:
        self->algorithm_ = CRYPTO_DIGEST_SHA256;
        break;
      case NID_sha384:
        self->algorithm_ = CRYPTO_DIGEST_SHA384;
        break;
      case NID_sha512:
        self->algorithm_ = CRYPTO_DIGEST_SHA512;
        break;
      default:
        return EFI_UNSUPPORTED;
    }
    *Data = &self->algorithm_;
    if (DataSize != nullptr) *DataSize = 1;
    return EFI_SUCCESS;
  }

  // From here on Data and DataSize carry the digest in and, for most operations, the result out,
  // so neither may be null.
  if (DataSize == nullptr || *Data == nullptr) return EFI_INVALID_PARAMETER;
  X509 *signer = nullptr;
  PKCS7_SIGNER_INFO *si = FirstSigner(p7, &signer);
  // Each remaining operation depends on this check: a key or identity is extracted only from a
  // signer whose signature matches the digest.
  if (si == nullptr ||
      !SignatureMatchesDigest(si, signer, static_cast<const uint8_t *>(*Data), *DataSize))
    return EFI_SECURITY_VIOLATION;

  switch (Operation) {
    case CRYPTO_PKCS7_VERIFY_DIGEST:
    case CRYPTO_PKCS7_VERIFY_TOP_CERT: {
      if (TrustedCert == nullptr || TrustedCertSize == 0 || TrustedCertSize > 0x7FFFFFFF)
        return EFI_INVALID_PARAMETER;
      X509 *trusted = self->TrustedOf(TrustedCert, TrustedCertSize);
      if (trusted == nullptr || !ChainReaches(p7, signer, trusted)) return EFI_SECURITY_VIOLATION;
      // Only this variant replaces the caller's Data, with a copy of the trusted certificate; a
      // plain digest check leaves both outputs as they were.
      if (Operation == CRYPTO_PKCS7_VERIFY_TOP_CERT) {
        self->output_.assign(static_cast<const uint8_t *>(TrustedCert),
                             static_cast<const uint8_t *>(TrustedCert) + TrustedCertSize);
        *Data = self->output_.data();
        *DataSize = self->output_.size();
      }
      return EFI_SUCCESS;
    }
    case CRYPTO_PKCS7_SIGNER_RSA_KEY:
      // On failure the outputs still hold the caller's digest, since they are set only after the
      // switch.
      if (!RsaModulus(signer, self->output_)) return EFI_SECURITY_VIOLATION;
      break;
    case CRYPTO_PKCS7_SIGNER_IDENTITY:
      if (!SignerIdentity(p7, signer, self->output_)) return EFI_SECURITY_VIOLATION;
      break;
    default:
      return EFI_UNSUPPORTED;
  }
  *Data = self->output_.data();
  *DataSize = self->output_.size();
  return EFI_SUCCESS;
}

// The pieces are hashed as one run of bytes, so "ab" and "c" give the same digest as "abc", and a
// count of 0 gives the digest of empty input. Digest carries no size, so its buffer must hold the
// full result: 32, 48 or 64 bytes.
EFI_STATUS EFIAPI CryptoService::Hash(const CRYPTO_SERVICE_PROTOCOL *This,
                                      const EFI_GUID *Algorithm, UINTN Count,
                                      const VOID *const *Elements, const UINT64 *Sizes,
                                      VOID *Digest) {
  const EVP_MD *md = DigestOfGuid(Algorithm);
  if (This == nullptr || Digest == nullptr ||
      (Count != 0 && (Elements == nullptr || Sizes == nullptr)))
    return EFI_INVALID_PARAMETER;
  if (md == nullptr) return EFI_UNSUPPORTED;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (ctx == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return EFI_DEVICE_ERROR;
  for (UINTN i = 0; i < Count; i++) {
    // An empty element is skipped before its pointer is looked at, so it may be null.
    if (Sizes[i] != 0 &&
        (Elements[i] == nullptr || EVP_DigestUpdate(ctx.get(), Elements[i], Sizes[i]) != 1))
      return EFI_INVALID_PARAMETER;
  }
  unsigned int size = 0;
  return EVP_DigestFinal_ex(ctx.get(), static_cast<unsigned char *>(Digest), &size) == 1
             ? EFI_SUCCESS
             : EFI_DEVICE_ERROR;
}

}  // namespace platform
