// Keys and certificates made in the test with OpenSSL: RSA-2048 key pairs
// and X.509 certificates, self-signed or issued by another. Key generation
// is slow, so a test takes the shared ones by name.
#pragma once

#include <string>
#include <vector>

#include "cli/formats/signing.h"

namespace test_keys {

struct KeyPair {
  cli::KeyPtr key;
  cli::CertPtr cert;
  std::vector<uint8_t> der;  // the certificate's DER
  cli::Signer AsSigner() const { return cli::Signer{key.get(), cert.get(), {}}; }
};

// A fresh RSA-2048 key with a certificate for `common_name`, self-signed,
// or issued by `issuer` when given; `ca` marks it as a CA.
KeyPair MakeKeyPair(const std::string &common_name, const KeyPair *issuer = nullptr,
                    bool ca = true);
// One shared key pair per name, made on first use (self-signed CAs).
const KeyPair &Shared(const std::string &common_name);

// The modulus of a key pair's RSA key, 256 bytes big-endian.
std::vector<uint8_t> Modulus(const KeyPair &pair);
// A PKCS #1 v1.5 SHA-256 signature of `digest` (32 bytes) with the key.
std::vector<uint8_t> SignDigest(const KeyPair &pair, const std::vector<uint8_t> &digest);

}  // namespace test_keys
