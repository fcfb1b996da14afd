/*
 * Makes RSA-2048 keys and X.509 certificates in memory with OpenSSL and signs digests with them.
 * MakeKeyPair fills in a certificate, adds its extensions through AddExtension, signs it, and
 * encodes it to DER last, so that the DER holds the signature. Shared keeps finished pairs in a
 * static map, while Modulus and SignDigest work from a pair's key alone.
 */
#include "tests/support/test_keys.h"

#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <map>
#include <stdexcept>

namespace test_keys {
namespace {

void AddExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The value "hash" is computed from the subject's public key, so the context must carry the
  // certificate and its key must already be set.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

KeyPair MakeKeyPair(const std::string &common_name, const KeyPair *issuer, bool ca) {
  KeyPair pair;
  pair.key.reset(EVP_RSA_gen(2048));
  if (pair.key == nullptr) throw std::runtime_error("RSA key generation");
  pair.cert.reset(X509_new());
  X509 *cert = pair.cert.get();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3650L * 86400);
  X509_set_pubkey(cert, pair.key.get());
  X509_NAME *name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>(common_name.c_str()), -1, -1,
                             0);
  // A self-signed certificate is its own issuer, so its subject name must be filled in before it
  // is copied below.
  X509 *issuer_cert = issuer != nullptr ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  AddExtension(cert, issuer_cert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  AddExtension(cert, issuer_cert, NID_subject_key_identifier, "hash");
  EVP_PKEY *signing_key = issuer != nullptr ? issuer->key.get() : pair.key.get();
  if (X509_sign(cert, signing_key, EVP_sha256()) <= 0) throw std::runtime_error("X509_sign");
  pair.der = cli::CertificateDer(cert);
  return pair;
}

const KeyPair &Shared(const std::string &common_name) {
  static std::map<std::string, KeyPair> pairs;
  auto it = pairs.find(common_name);
  // References into a std::map survive later insertions, so a pair handed out earlier stays valid.
  if (it == pairs.end()) it = pairs.emplace(common_name, MakeKeyPair(common_name)).first;
  return it->second;
}

std::vector<uint8_t> Modulus(const KeyPair &pair) {
  BIGNUM *n = nullptr;
  EVP_PKEY_get_bn_param(pair.key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
  std::vector<uint8_t> out(256);
  BN_bn2binpad(n, out.data(), 256);
  BN_free(n);
  return out;
}

std::vector<uint8_t> SignDigest(const KeyPair &pair, const std::vector<uint8_t> &digest) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pair.key.get(), nullptr);
  size_t size = 256;
  std::vector<uint8_t> out(size);
  // With SHA-256 set, signing wraps a ready-made digest and refuses one that is not 32 bytes long.
  if (ctx == nullptr || EVP_PKEY_sign_init(ctx) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) != 1 ||
      EVP_PKEY_sign(ctx, out.data(), &size, digest.data(), digest.size()) != 1) {
    EVP_PKEY_CTX_free(ctx);
    throw std::runtime_error("RSA signature");
  }
  EVP_PKEY_CTX_free(ctx);
  out.resize(size);
  return out;
}

}  // namespace test_keys
