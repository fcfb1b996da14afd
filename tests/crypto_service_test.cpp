// The host's cryptographic service, with keys and signatures made here.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/crypto_service.h"
#include "tests/support/test_keys.h"
#include "uefi/guids.h"

namespace {

using test_keys::KeyPair;

// Checks the host's cryptographic service by comparing its answers with values computed through
// OpenSSL. Keys, certificates and signatures come from test_keys and cli::SignDetached, and the
// service is given digests rather than the signed content. The tests go from plain hashes through
// RSA signatures to PKCS #7, where one entry point, CryptoPkcs7, both verifies and hands values
// back depending on the operation code. Its data and size arguments serve as input and output,
// which the fixture's Pkcs7 helper wraps.
std::vector<uint8_t> Sha(const EVP_MD *md, const std::vector<uint8_t> &data) {
  std::vector<uint8_t> out(EVP_MD_get_size(md));
  EVP_Digest(data.data(), data.size(), out.data(), nullptr, md, nullptr);
  return out;
}

// Signatures cover these bytes, but verification sees just their SHA-256, so signer and verifier
// must hash exactly the same content.
const std::vector<uint8_t> kContent = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 'd', 'a', 't', 'a'};

class CryptoServiceTest : public ::testing::Test {
 protected:
  CRYPTO_SERVICE_PROTOCOL *Service() { return service_.Protocol(); }

  // Runs a PKCS #7 operation over the digest; the output in `out`.
  EFI_STATUS Pkcs7(const std::vector<uint8_t> &p7, const std::vector<uint8_t> *trusted,
                   std::vector<uint8_t> digest, UINT8 operation, std::vector<uint8_t> *out) {
    // Both variables go in describing the digest and come back describing the result. The digest
    // is taken by value, so the service gets a writable buffer and the caller's copy stays intact.
    VOID *data = digest.data();
    UINTN size = digest.size();
    EFI_STATUS status = Service()->CryptoPkcs7(
        Service(), p7.data(), p7.size(), trusted != nullptr ? trusted->data() : nullptr,
        trusted != nullptr ? trusted->size() : 0, &data, &size, operation, 2);
    // The result is copied out before returning because data may still point into the local
    // digest. After an error, out keeps what it held before.
    if (out != nullptr && !EFI_ERROR(status)) {
      const uint8_t *bytes = static_cast<const uint8_t *>(data);
      out->assign(bytes, bytes + size);
    }
    return status;
  }

  platform::CryptoService service_;
};

TEST_F(CryptoServiceTest, HashOfElementsIsTheHashOfTheirConcatenation) {
  // The empty element in the middle may have a null data pointer; with size 0 it must add nothing
  // to the hash.
  const std::vector<uint8_t> a = {1, 2, 3}, b = {}, c = {4, 5};
  const VOID *elements[] = {a.data(), b.data(), c.data()};
  const UINT64 sizes[] = {a.size(), b.size(), c.size()};
  struct Case {
    const EFI_GUID *guid;
    const EVP_MD *md;
  } cases[] = {{&gEfiHashAlgorithmSha256Guid, EVP_sha256()},
               {&gEfiHashAlgorithmSha384Guid, EVP_sha384()},
               {&gEfiHashAlgorithmSha512Guid, EVP_sha512()}};
  for (const Case &c : cases) {
    // 64 bytes hold the largest digest, SHA-512. The vector is then cut to 32, 48 or 64 bytes,
    // because the unused tail would break the comparison.
    std::vector<uint8_t> digest(64);
    ASSERT_EQ(Service()->CryptoHash(Service(), c.guid, 3, elements, sizes, digest.data()),
              EFI_SUCCESS);
    digest.resize(EVP_MD_get_size(c.md));
    EXPECT_EQ(digest, Sha(c.md, {1, 2, 3, 4, 5}));
  }
  std::vector<uint8_t> digest(64);
  // A GUID that names a certificate type is not a hash algorithm, so the call must refuse it even
  // though the other arguments are good.
  EXPECT_EQ(Service()->CryptoHash(Service(), &gEfiCertX509Guid, 3, elements, sizes, digest.data()),
            EFI_UNSUPPORTED);
}

TEST_F(CryptoServiceTest, RsaVerificationOverADigest) {
  const KeyPair &key = test_keys::Shared("rsa signer");
  const KeyPair &other = test_keys::Shared("other signer");
  std::vector<uint8_t> digest = Sha(EVP_sha256(), kContent);
  const std::vector<uint8_t> signature = test_keys::SignDigest(key, digest);
  std::vector<uint8_t> modulus = test_keys::Modulus(key);
  std::vector<uint8_t> other_modulus = test_keys::Modulus(other);
  std::vector<uint8_t> torn = signature;
  // One flipped bit is enough to spoil the signature, while its length stays valid, so the failure
  // comes from the verification itself.
  torn[100] ^= 1;
  struct Case {
    const char *what;
    std::vector<uint8_t> *key;
    const std::vector<uint8_t> *signature;
    EFI_STATUS expected;
  } cases[] = {{"valid", &modulus, &signature, EFI_SUCCESS},
               {"changed signature", &modulus, &torn, EFI_SECURITY_VIOLATION},
               {"other key", &other_modulus, &signature, EFI_SECURITY_VIOLATION}};
  for (const Case &c : cases) {
    // A blob holds the address of its data as a 64-bit integer, not a copy, so the modulus and
    // digest vectors must live until the call returns. 256 bytes is the length of a 2048-bit
    // modulus.
    CRYPTO_BLOB key_blob = {gEfiCertRsa2048Guid, 256, 0, (UINT64)(UINTN)c.key->data()};
    CRYPTO_BLOB digest_blob = {gEfiHashAlgorithmSha256Guid, 32, 0, (UINT64)(UINTN)digest.data()};
    EXPECT_EQ(Service()->CryptoVerifyRsa(Service(), &key_blob, &digest_blob, c.signature->data(),
                                         c.signature->size(), 1),
              c.expected)
        << c.what;
  }
}

// SignedData as efitools writes it (bare) and inside its ContentInfo, with
// and without signed attributes: each verifies against the digest alone.
TEST_F(CryptoServiceTest, SignedDataFormsVerifyAgainstTheContentDigest) {
  const KeyPair &signer = test_keys::Shared("pkcs7 signer");
  const cli::Signer s = signer.AsSigner();
  std::vector<uint8_t> bare = *cli::SignDetached(s, kContent);

  BIO *bio = BIO_new_mem_buf(kContent.data(), static_cast<int>(kContent.size()));
  PKCS7 *with_attributes =
      PKCS7_sign(signer.cert.get(), signer.key.get(), nullptr, bio, PKCS7_BINARY | PKCS7_DETACHED);
  BIO_free(bio);
  ASSERT_NE(with_attributes, nullptr);
  unsigned char *der = nullptr;
  int length = i2d_PKCS7(with_attributes, &der);
  std::vector<uint8_t> wrapped(der, der + length);
  OPENSSL_free(der);
  PKCS7_free(with_attributes);

  const std::vector<uint8_t> digest = Sha(EVP_sha256(), kContent);
  std::vector<uint8_t> wrong = digest;
  wrong[0] ^= 1;
  for (const std::vector<uint8_t> *p7 : {&bare, &wrapped}) {
    UINT8 algorithm = 0;
    VOID *data = &algorithm;
    ASSERT_EQ(Service()->CryptoPkcs7(Service(), p7->data(), p7->size(), nullptr, 0, &data, nullptr,
                                     CRYPTO_PKCS7_DIGEST_ALGORITHM, 1),
              EFI_SUCCESS);
    EXPECT_EQ(*static_cast<UINT8 *>(data), CRYPTO_DIGEST_SHA256);
    EXPECT_EQ(Pkcs7(*p7, &signer.der, digest, CRYPTO_PKCS7_VERIFY_DIGEST, nullptr), EFI_SUCCESS);
    EXPECT_EQ(Pkcs7(*p7, &signer.der, wrong, CRYPTO_PKCS7_VERIFY_DIGEST, nullptr),
              EFI_SECURITY_VIOLATION);
  }
  std::vector<uint8_t> garbage = bare;
  garbage.resize(garbage.size() / 2);
  EXPECT_EQ(Pkcs7(garbage, &signer.der, digest, CRYPTO_PKCS7_VERIFY_DIGEST, nullptr),
            EFI_SECURITY_VIOLATION);
}

// A leaf issued by a CA: the signature leads to the leaf and to the CA, not
// to an unrelated certificate. The operations that hand something back.
TEST_F(CryptoServiceTest, TrustedCertificatesAndHandedBackValues) {
  const KeyPair &ca = test_keys::Shared("issuing ca");
  static const KeyPair leaf = test_keys::MakeKeyPair("leaf signer", &ca, false);
  const KeyPair &stranger = test_keys::Shared("stranger");
  const std::vector<uint8_t> p7 = *cli::SignDetached(leaf.AsSigner(), kContent);
  const std::vector<uint8_t> digest = Sha(EVP_sha256(), kContent);

  EXPECT_EQ(Pkcs7(p7, &leaf.der, digest, CRYPTO_PKCS7_VERIFY_DIGEST, nullptr), EFI_SUCCESS);
  // The CA certificate was not added to this SignedData, so the trusted argument itself must
  // supply the issuer of the leaf.
  EXPECT_EQ(Pkcs7(p7, &ca.der, digest, CRYPTO_PKCS7_VERIFY_DIGEST, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Pkcs7(p7, &stranger.der, digest, CRYPTO_PKCS7_VERIFY_DIGEST, nullptr),
            EFI_SECURITY_VIOLATION);

  std::vector<uint8_t> out;
  // Hands back the certificate that the signature was traced to, here the trusted CA in DER form.
  ASSERT_EQ(Pkcs7(p7, &ca.der, digest, CRYPTO_PKCS7_VERIFY_TOP_CERT, &out), EFI_SUCCESS);
  EXPECT_EQ(out, ca.der);
  // No trusted certificate is needed to read the signer's key; the result is the bare modulus of
  // the leaf, not of the CA.
  ASSERT_EQ(Pkcs7(p7, nullptr, digest, CRYPTO_PKCS7_SIGNER_RSA_KEY, &out), EFI_SUCCESS);
  EXPECT_EQ(out, test_keys::Modulus(leaf));

  // The signer identity: SHA-256 over the signer's common name and the
  // to-be-signed part of the top certificate the SignedData carries.
  cli::Signer with_chain = leaf.AsSigner();
  // Adding the CA to the chain puts it into the SignedData, which makes it the top certificate
  // there.
  with_chain.chain.push_back(ca.cert.get());
  const std::vector<uint8_t> chained = *cli::SignDetached(with_chain, kContent);
  unsigned char *tbs = nullptr;
  int tbs_length = i2d_re_X509_tbs(ca.cert.get(), &tbs);
  // The 11 characters of the common name go in as single bytes without a terminator, directly
  // followed by the encoded certificate part.
  std::vector<uint8_t> identity_input = {'l', 'e', 'a', 'f', ' ', 's', 'i', 'g', 'n', 'e', 'r'};
  identity_input.insert(identity_input.end(), tbs, tbs + tbs_length);
  OPENSSL_free(tbs);
  ASSERT_EQ(Pkcs7(chained, nullptr, digest, CRYPTO_PKCS7_SIGNER_IDENTITY, &out), EFI_SUCCESS);
  EXPECT_EQ(out, Sha(EVP_sha256(), identity_input));
  std::vector<uint8_t> alone;
  ASSERT_EQ(Pkcs7(p7, nullptr, digest, CRYPTO_PKCS7_SIGNER_IDENTITY, &alone), EFI_SUCCESS);
  // Same signer and content, but without the CA the top certificate differs, so the identity
  // changes with the certificates that are enclosed.
  EXPECT_NE(alone, out);
}

// The service keeps the last SignedData and the last trusted certificates
// it decoded: bytes that differ in one place, at the same size, are
// decoded afresh and judged on their own, and a certificate evicted from
// the cache verifies as before.
TEST_F(CryptoServiceTest, DecodedInputsAreReusedOnlyForTheSameBytes) {
  const KeyPair &ca = test_keys::Shared("issuing ca");
  static const KeyPair leaf = test_keys::MakeKeyPair("leaf signer", &ca, false);
  const std::vector<uint8_t> p7 = *cli::SignDetached(leaf.AsSigner(), kContent);
  const std::vector<uint8_t> digest = Sha(EVP_sha256(), kContent);
  ASSERT_EQ(Pkcs7(p7, &ca.der, digest, CRYPTO_PKCS7_VERIFY_DIGEST, nullptr), EFI_SUCCESS);

  std::vector<uint8_t> forged_signature = p7;
  forged_signature[forged_signature.size() - 5] ^= 0x01;  // inside the RSA signature
  EXPECT_EQ(Pkcs7(forged_signature, &ca.der, digest, CRYPTO_PKCS7_VERIFY_DIGEST, nullptr),
            EFI_SECURITY_VIOLATION);
  // The same certificate with one bit of its public key's modulus changed.
  std::vector<uint8_t> other_ca = ca.der;
  const std::vector<uint8_t> modulus = test_keys::Modulus(ca);
  auto at = std::search(other_ca.begin(), other_ca.end(), modulus.begin(), modulus.end());
  ASSERT_NE(at, other_ca.end());
  at[128] ^= 0x01;
  EXPECT_EQ(Pkcs7(p7, &other_ca, digest, CRYPTO_PKCS7_VERIFY_DIGEST, nullptr),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Pkcs7(p7, &ca.der, digest, CRYPTO_PKCS7_VERIFY_DIGEST, nullptr), EFI_SUCCESS);

  // More trusted certificates than the cache holds, then the first again.
  for (int i = 0; i < 9; i++) {
    const KeyPair &other = test_keys::Shared("cache filler " + std::to_string(i));
    EXPECT_EQ(Pkcs7(p7, &other.der, digest, CRYPTO_PKCS7_VERIFY_DIGEST, nullptr),
              EFI_SECURITY_VIOLATION);
  }
  EXPECT_EQ(Pkcs7(p7, &ca.der, digest, CRYPTO_PKCS7_VERIFY_DIGEST, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Pkcs7(p7, &leaf.der, digest, CRYPTO_PKCS7_VERIFY_DIGEST, nullptr), EFI_SUCCESS);
}

// The forgery of a signer identity: a leaf with the vendor signer's name,
// "issued" by a self-signed certificate that carries the vendor root's
// name, with the vendor's real root first in the bag. Names lead from the
// leaf to the real root; only signatures tell that they do not.
TEST_F(CryptoServiceTest, SignerIdentityFollowsVerifiedSignaturesNotNames) {
  const KeyPair &root = test_keys::Shared("vendor root");
  static const KeyPair leaf = test_keys::MakeKeyPair("vendor signer", &root, false);
  static const KeyPair fake_root = test_keys::MakeKeyPair("vendor root");
  static const KeyPair fake_leaf = test_keys::MakeKeyPair("vendor signer", &fake_root, false);
  const std::vector<uint8_t> digest = Sha(EVP_sha256(), kContent);
  auto identity = [&](const KeyPair &signer, std::vector<X509 *> bag, std::vector<uint8_t> *out) {
    cli::Signer s = signer.AsSigner();
    s.chain = std::move(bag);
    return Pkcs7(*cli::SignDetached(s, kContent), nullptr, digest, CRYPTO_PKCS7_SIGNER_IDENTITY,
                 out);
  };
  std::vector<uint8_t> vendor, forged, forged_alone, forged_bare;
  ASSERT_EQ(identity(leaf, {root.cert.get()}, &vendor), EFI_SUCCESS);
  ASSERT_EQ(identity(fake_leaf, {root.cert.get(), fake_root.cert.get()}, &forged), EFI_SUCCESS);
  ASSERT_EQ(identity(fake_leaf, {root.cert.get()}, &forged_alone), EFI_SUCCESS);
  ASSERT_EQ(identity(fake_leaf, {}, &forged_bare), EFI_SUCCESS);
  EXPECT_NE(forged, vendor);
  EXPECT_NE(forged_alone, vendor);
  // The real root in the bag adds nothing the forger's leaf can lean on.
  EXPECT_EQ(forged_alone, forged_bare);
  // The real chain keeps the identity it always had, whatever else the bag holds.
  std::vector<uint8_t> again;
  ASSERT_EQ(identity(leaf, {fake_root.cert.get(), root.cert.get()}, &again), EFI_SUCCESS);
  EXPECT_EQ(again, vendor);
}

}  // namespace
