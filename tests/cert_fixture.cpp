/*
 * Builds X.509 certificates with OpenSSL and hands them to tests as DER bytes. A table of recipes
 * describes the variations, and one function turns each recipe into a certificate signed with its
 * own key. Keys and results are made on first use and then kept for the life of the process, so
 * repeated calls return the same bytes, while keys and signatures differ from one run to the next.
 * OpenSSL failures in the checked steps are thrown as runtime_error, naming the recipe or the
 * value concerned where there is one.
 */
#include "tests/cert_fixture.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "tests/fixture/cert_bundle.h"

namespace certs {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The first call generates all three keys, whichever is asked for, and later calls reuse them. The
// static pointers own the keys, so callers must not free the result. A name other than "rsa" or
// "p384" gives the P-256 key.
EVP_PKEY *Key(const char *kind) {
  // The RSA size is a variadic argument that OpenSSL reads as size_t, so a plain int would have
  // the wrong width; hence the cast.
  static KeyPtr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)2048), EVP_PKEY_free);
  static KeyPtr p256(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  static KeyPtr p384(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"), EVP_PKEY_free);
  std::string name(kind);
  EVP_PKEY *key = name == "rsa" ? rsa.get() : name == "p384" ? p384.get() : p256.get();
  if (key == nullptr) throw std::runtime_error("key generation failed");
  return key;
}

// The field is a short name or a dotted identifier. The value is passed with its length and may
// contain zero bytes, as the BMPString entry does.
struct Rdn {
  std::string field;
  std::string value;
  int type = MBSTRING_UTF8;
  bool joins_previous = false;  // a further pair in the previous SET
};

// The defaults alone give a self-issued version 3 certificate on P-256. Recipes use designated
// initializers, which must follow the order of these fields, so reordering them breaks the table.
struct Recipe {
  std::string label;
  long version = X509_VERSION_3;
  Bytes serial{0x01};  // the value's octets, big-endian
  // The form of the text chooses the encoding: a two-digit year becomes UTCTime, a four-digit one
  // GeneralizedTime. UTCTime years 50 to 99 mean 19xx and 00 to 49 mean 20xx.
  std::string not_before = "240101000000Z", not_after = "340101000000Z";
  std::vector<Rdn> subject{{"CN", "Test"}};
  std::vector<Rdn> issuer;  // empty: the subject
  std::vector<std::pair<int, std::string>> extensions;
  const char *key = "p256";
};

void AddNames(X509_NAME *name, const std::vector<Rdn> &rdns) {
  for (const Rdn &rdn : rdns) {
    // Position -1 appends. The last argument is 0 to open a new SET and -1 to put the pair into
    // the SET of the entry before it.
    if (!X509_NAME_add_entry_by_txt(name, rdn.field.c_str(), rdn.type,
                                    reinterpret_cast<const unsigned char *>(rdn.value.data()),
                                    (int)rdn.value.size(), -1, rdn.joins_previous ? -1 : 0)) {
      throw std::runtime_error("name attribute " + rdn.field);
    }
  }
}

void SetTime(X509 *x, const std::string &text, bool after) {
  ASN1_TIME *time = ASN1_TIME_new();
  if (!ASN1_TIME_set_string(time, text.c_str())) throw std::runtime_error("time " + text);
  // The set1 functions store a copy, so the local time is still owned here and freed below.
  if (!(after ? X509_set1_notAfter(x, time) : X509_set1_notBefore(x, time))) {
    throw std::runtime_error("time " + text);
  }
  ASN1_TIME_free(time);
}

Bytes Make(const Recipe &recipe) {
  X509 *x = X509_new();
  X509_set_version(x, recipe.version);
  // The octets go through a number, so leading zeros would be lost, and the encoder itself puts a
  // zero octet before a value whose top bit is set.
  BIGNUM *serial = BN_bin2bn(recipe.serial.data(), (int)recipe.serial.size(), nullptr);
  ASN1_INTEGER *integer = BN_to_ASN1_INTEGER(serial, nullptr);
  X509_set_serialNumber(x, integer);
  ASN1_INTEGER_free(integer);
  BN_free(serial);
  SetTime(x, recipe.not_before, false);
  SetTime(x, recipe.not_after, true);
  AddNames(X509_get_subject_name(x), recipe.subject);
  AddNames(X509_get_issuer_name(x), recipe.issuer.empty() ? recipe.subject : recipe.issuer);
  EVP_PKEY *key = Key(recipe.key);
  // The public key has to be in place before the extensions, because the "hash" subject key
  // identifier is computed from it.
  X509_set_pubkey(x, key);
  X509V3_CTX context;
  X509V3_set_ctx(&context, x, x, nullptr, nullptr, 0);
  for (const auto &[nid, value] : recipe.extensions) {
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr || !X509_add_ext(x, extension, -1)) {
      throw std::runtime_error(recipe.label + ": extension " + value);
    }
    // X509_add_ext adds a duplicate, so this one is released here.
    X509_EXTENSION_free(extension);
  }
  const EVP_MD *digest = std::string(recipe.key) == "p384" ? EVP_sha384() : EVP_sha256();
  // Signing comes last since the signature covers all fields set above. The certificate's own key
  // signs even when the recipe names another issuer, so such a certificate does not verify against
  // the certificate of that name.
  if (!X509_sign(x, key, digest)) throw std::runtime_error(recipe.label + ": signing");
  unsigned char *out = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, which is why it is copied and
  // then given back with OPENSSL_free.
  int length = i2d_X509(x, &out);
  Bytes bytes(out, out + length);
  OPENSSL_free(out);
  X509_free(x);
  return bytes;
}

std::vector<Recipe> Recipes() {
  const std::vector<Rdn> full{{"C", "DE"},
                              {"ST", "Bayern"},
                              {"L", "München"},
                              {"O", "Example Org"},
                              {"OU", "Firmware"},
                              {"CN", "Example Root"},
                              {"emailAddress", "root@example.org"}};
  // Several rows sit on edges. decipherOnly is bit 8 of the key usage, so it alone needs the
  // second octet. 380119031407Z is 2^31 - 1 seconds, 21060207062815Z is 2^32 - 1, and
  // 19691231235959Z is one second before 0. The BMPString is given with its length of 6 because
  // its characters start with a zero byte that would end a C string.
  std::vector<Recipe> recipes = {
      {.label = "rsa-ca",
       .subject = full,
       .extensions = {{NID_basic_constraints, "critical,CA:TRUE,pathlen:1"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                      {NID_subject_key_identifier, "hash"}},
       .key = "rsa"},
      {.label = "ec-leaf-other-issuer",
       .subject = {{"CN", "leaf.example.org"}, {"O", "Example Org"}},
       .issuer = full,
       .extensions = {{NID_basic_constraints, "critical,CA:FALSE"},
                      {NID_key_usage, "digitalSignature,keyAgreement"},
                      {NID_ext_key_usage, "serverAuth"},
                      {NID_subject_alt_name, "DNS:leaf.example.org,email:leaf@example.org"}}},
      {.label = "p384-ca-without-path-length",
       .extensions = {{NID_basic_constraints, "CA:TRUE"}},
       .key = "p384"},
      {.label = "path-length-without-ca-flag",
       .extensions = {{NID_basic_constraints, "CA:FALSE,pathlen:7"}}},
      {.label = "path-length-0", .extensions = {{NID_basic_constraints, "CA:TRUE,pathlen:0"}}},
      {.label = "key-usage-all-nine",
       .extensions = {{NID_key_usage,
                       "digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,"
                       "keyAgreement,keyCertSign,cRLSign,encipherOnly,decipherOnly"}}},
      {.label = "key-usage-second-octet-only", .extensions = {{NID_key_usage, "decipherOnly"}}},
      {.label = "v1", .version = X509_VERSION_1, .subject = full, .key = "rsa"},
      {.label = "v2-without-extensions", .version = X509_VERSION_2},
      {.label = "generalized-times",
       .not_before = "20240101000000Z",
       .not_after = "20371231235959Z"},
      {.label = "utc-past-2038", .not_before = "380119031407Z", .not_after = "491231235959Z"},
      {.label = "generalized-past-2106",
       .not_before = "21060207062815Z",
       .not_after = "99991231235959Z"},
      {.label = "utc-before-1970", .not_before = "500101000000Z", .not_after = "691231235959Z"},
      {.label = "generalized-1970-edge",
       .not_before = "19691231235959Z",
       .not_after = "19700101000000Z"},
      {.label = "two-email-addresses",
       .subject = {{"emailAddress", "first@example.org"},
                   {"CN", "Mail"},
                   {"emailAddress", "second@example.org"}}},
      {.label = "many-attributes",
       .subject = {{"DC", "org"},
                   {"DC", "example"},
                   {"DC", "firmware"},
                   {"C", "FR"},
                   {"ST", "Île-de-France"},
                   {"L", "Paris"},
                   {"O", "Org One"},
                   {"O", "Org Two"},
                   {"OU", "Unit One"},
                   {"OU", "Unit Two"},
                   {"OU", "Unit Three"},
                   {"serialNumber", "not kept"},
                   {"title", "not kept"},
                   {"1.2.3.4.5", "not kept"},
                   {"CN", "Common One"},
                   {"CN", "Common Two", MBSTRING_UTF8, true},
                   {"CN", std::string("\0B\0M\0P", 6), V_ASN1_BMPSTRING},
                   {"L", "Lyon"},
                   {"ST", "Rhône"},
                   {"O", "Org Three"},
                   {"OU", "Unit Four"},
                   {"L", "Nice"},
                   {"O", "Org Four"},
                   {"CN", "Twentieth kept attribute"},
                   {"givenName", "not kept"},
                   {"OU", "joins a set", MBSTRING_UTF8, true}}},
  };
  // Serials of 1 to 20 octets: a value with its top bit clear is written as
  // it is, one with its top bit set after a zero octet (so 1 to 19 value
  // octets fit in 20).
  for (size_t octets = 1; octets <= 20; octets++) {
    // For two octets the values are 12 5C, written as it is, and 9A 5C, written as 00 9A 5C.
    // Twenty octets starting with 0x9A would need 21 and are skipped, which leaves 39 serial
    // recipes.
    for (uint8_t top : {0x12, 0x9A}) {
      if (top == 0x9A && octets == 20) continue;
      Bytes serial(octets, 0x5C);
      serial[0] = top;
      recipes.push_back(
          {.label = "serial-" + std::to_string(octets) + (top & 0x80 ? "-after-zero" : ""),
           .serial = serial});
    }
  }
  return recipes;
}

}  // namespace

const std::vector<Bytes> &Bundle() {
  static const std::vector<Bytes> bundle = fixture::ReadPemCertificates();
  return bundle;
}

const std::vector<Named> &Generated() {
  // Entries keep the order of the recipes. If one recipe throws, the static stays uninitialized
  // and the next call builds the whole list again.
  static const std::vector<Named> generated = [] {
    std::vector<Named> out;
    for (const Recipe &recipe : Recipes()) out.push_back({recipe.label, Make(recipe)});
    return out;
  }();
  return generated;
}

const Bytes &EcKeyInfo() {
  static const Bytes info = [] {
    unsigned char *out = nullptr;
    // Encodes the SubjectPublicKeyInfo of the same cached key that the P-256 recipes use, so these
    // bytes match the key info inside those certificates.
    int length = i2d_PUBKEY(Key("p256"), &out);
    Bytes bytes(out, out + length);
    OPENSSL_free(out);
    return bytes;
  }();
  return info;
}

}  // namespace certs
