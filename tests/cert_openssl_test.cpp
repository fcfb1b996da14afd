// The parser against OpenSSL: every certificate of the CA bundle and of the
// generated set parses, and its fields agree with OpenSSL's reading of the
// same bytes.
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "tests/cert_fixture.h"
#include "tests/fixture/cert_bundle.h"

namespace {

using certs::Bytes;

Bytes Of(const unsigned char *data, int length) { return Bytes(data, data + length); }
Bytes Of(const UINT8 *data, UINT64 length) { return Bytes(data, data + length); }

std::string Dotted(const ASN1_OBJECT *object) {
  char text[256];
  OBJ_obj2txt(text, sizeof(text), object, 1);
  return text;
}
std::string Dotted(const OidArcs &oid) {
  std::string text;
  for (UINT64 i = 0; i < oid.Count; i++) text += (i ? "." : "") + std::to_string(oid.Arcs[i]);
  return text;
}

// A name as (code, text) pairs plus the last e-mail address: OpenSSL's
// entries reduced to what the parser keeps (the first pair of each SET, the
// kept attributes, the value's octets without zero octets).
struct NameView {
  std::vector<std::pair<UINT32, std::string>> attributes;
  std::string email;
  bool operator==(const NameView &) const = default;
};

NameView View(const X509_NAME *name) {
  const std::pair<int, UINT32> codes[] = {
      {NID_domainComponent, CERT_ATTRIBUTE_DOMAIN_COMPONENT},
      {NID_commonName, CERT_ATTRIBUTE_COMMON_NAME},
      {NID_countryName, CERT_ATTRIBUTE_COUNTRY},
      {NID_localityName, CERT_ATTRIBUTE_LOCALITY},
      {NID_stateOrProvinceName, CERT_ATTRIBUTE_STATE_OR_PROVINCE},
      {NID_organizationName, CERT_ATTRIBUTE_ORGANIZATION},
      {NID_organizationalUnitName, CERT_ATTRIBUTE_ORGANIZATIONAL_UNIT}};
  NameView view;
  int last_set = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); i++) {
    const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
    int set = X509_NAME_ENTRY_set(entry);
    if (set == last_set) continue;
    last_set = set;
    int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    const ASN1_STRING *value = X509_NAME_ENTRY_get_data(entry);
    std::string octets(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)),
                       ASN1_STRING_length(value));
    if (nid == NID_pkcs9_emailAddress) {
      view.email = octets;
      continue;
    }
    for (const auto &[code_nid, code] : codes) {
      if (nid != code_nid) continue;
      std::erase(octets, '\0');
      view.attributes.emplace_back(code, octets);
    }
  }
  return view;
}

NameView View(const CertName &name) {
  NameView view;
  for (UINT64 i = 0; i < name.Count; i++) {
    view.attributes.emplace_back(name.Attributes[i].Code, name.Attributes[i].Text);
  }
  if (name.Email != nullptr) view.email = name.Email;
  return view;
}

// OpenSSL's time as the parser's INT32. The parser sums seconds in 32 bits,
// so the result is the true count modulo 2^32 read as signed: times from
// 2038-01-19 03:14:08 read negative, and from 2106-02-07 06:28:16 the count
// starts again from 0. Times before 1970 read as 0.
INT32 Expected(const ASN1_TIME *time) {
  struct tm fields {};
  EXPECT_EQ(ASN1_TIME_to_tm(time, &fields), 1);
  if (fields.tm_year + 1900 < 1970) return 0;
  int64_t seconds = timegm(&fields);
  return static_cast<INT32>(static_cast<uint32_t>(seconds));
}

// The serial's content octets as encoded, without leading zero octets.
Bytes SerialOctets(const ASN1_INTEGER *serial) {
  unsigned char *encoded = nullptr;
  int length = i2d_ASN1_INTEGER(serial, &encoded);
  const unsigned char *at = encoded;
  long content = 0;
  int tag = 0, cls = 0;
  ASN1_get_object(&at, &content, &tag, &cls, length);
  Bytes octets(at, at + content);
  OPENSSL_free(encoded);
  while (!octets.empty() && octets.front() == 0) octets.erase(octets.begin());
  return octets;
}

// Each octet with its bit order reversed, so that the first named bit is
// bit 0, the first octet in bits 0-7.
UINT32 KeyUsageBits(const ASN1_BIT_STRING *bits) {
  UINT32 value = 0;
  for (int i = 0; i < ASN1_STRING_length(bits) && i < 4; i++) {
    uint8_t octet = ASN1_STRING_get0_data(bits)[i], reversed = 0;
    for (int bit = 0; bit < 8; bit++) reversed |= ((octet >> bit) & 1) << (7 - bit);
    value |= (UINT32)reversed << (8 * i);
  }
  return value;
}

// The length of the first element of [der, der + size), header included,
// and where its content starts, by OpenSSL's reader.
std::pair<long, long> Element(const UINT8 *der, long size) {
  const unsigned char *at = der;
  long content = 0;
  int tag = 0, cls = 0;
  ASN1_get_object(&at, &content, &tag, &cls, size);
  return {at - der + content, at - der};
}

class CertOpenSslTest : public certs::CertTest {
 protected:
  void ExpectAgreement(const Bytes &der) {
    const unsigned char *in = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &in, (long)der.size()),
                                                  X509_free);
    ASSERT_NE(x, nullptr) << "OpenSSL refuses it";
    const ParsedCertificate *c = ParseCertificate(der.data(), der.size());
    ASSERT_NE(c, nullptr);

    EXPECT_EQ(c->Version, (UINT32)X509_get_version(x.get()));
    EXPECT_EQ(Of(c->Serial, c->SerialLength), SerialOctets(X509_get0_serialNumber(x.get())));
    EXPECT_EQ(View(c->Issuer), View(X509_get_issuer_name(x.get())));
    EXPECT_EQ(View(c->Subject), View(X509_get_subject_name(x.get())));
    EXPECT_EQ(c->NotBefore, Expected(X509_get0_notBefore(x.get())));
    EXPECT_EQ(c->NotAfter, Expected(X509_get0_notAfter(x.get())));

    const ASN1_BIT_STRING *signature = nullptr;
    const X509_ALGOR *outer = nullptr;
    X509_get0_signature(&signature, &outer, x.get());
    EXPECT_EQ(Of(c->Signature, c->SignatureLength),
              Of(ASN1_STRING_get0_data(signature), ASN1_STRING_length(signature)));
    const ASN1_OBJECT *algorithm = nullptr;
    X509_ALGOR_get0(&algorithm, nullptr, nullptr, outer);
    EXPECT_EQ(Dotted(c->SignatureAlgorithm), Dotted(algorithm));
    X509_ALGOR_get0(&algorithm, nullptr, nullptr, X509_get0_tbs_sigalg(x.get()));
    EXPECT_EQ(Dotted(c->TbsSignatureAlgorithm), Dotted(algorithm));

    const ASN1_BIT_STRING *key = X509_get0_pubkey_bitstr(x.get());
    EXPECT_EQ(Of(c->PublicKey, c->PublicKeyLength),
              Of(ASN1_STRING_get0_data(key), ASN1_STRING_length(key)));
    X509_PUBKEY_get0_param(const_cast<ASN1_OBJECT **>(&algorithm), nullptr, nullptr, nullptr,
                           X509_get_X509_PUBKEY(x.get()));
    EXPECT_EQ(Dotted(c->PublicKeyAlgorithm), Dotted(algorithm));

    UINT32 flags = 0;
    auto *usage =
        static_cast<ASN1_BIT_STRING *>(X509_get_ext_d2i(x.get(), NID_key_usage, nullptr, nullptr));
    if (usage != nullptr) {
      flags |= CERT_EXTENSION_KEY_USAGE;
      EXPECT_EQ(c->KeyUsage, KeyUsageBits(usage));
      ASN1_BIT_STRING_free(usage);
    }
    auto *constraints = static_cast<BASIC_CONSTRAINTS *>(
        X509_get_ext_d2i(x.get(), NID_basic_constraints, nullptr, nullptr));
    if (constraints != nullptr) {
      flags |= CERT_EXTENSION_BASIC_CONSTRAINTS;
      EXPECT_EQ(c->CaFlag != 0, constraints->ca != 0);
      if (constraints->pathlen != nullptr) {
        flags |= CERT_EXTENSION_PATH_LENGTH;
        EXPECT_EQ(c->PathLength, ASN1_INTEGER_get(constraints->pathlen));
      }
      BASIC_CONSTRAINTS_free(constraints);
    }
    EXPECT_EQ(c->ExtensionFlags, flags);

    EXPECT_EQ(c->Der, der.data());
    EXPECT_EQ(c->DerLength, der.size());
    auto [outer_length, outer_header] = Element(der.data(), (long)der.size());
    EXPECT_EQ(c->TbsDer, der.data() + outer_header);
    EXPECT_EQ((long)c->TbsDerLength,
              Element(der.data() + outer_header, outer_length - outer_header).first);
  }
};

TEST_F(CertOpenSslTest, EveryCertificateOfTheCaBundle) {
  const auto &bundle = certs::Bundle();
  ASSERT_GT(bundle.size(), 100u) << "no CA bundle at " << fixture::kCaBundlePath;
  for (size_t i = 0; i < bundle.size(); i++) {
    SCOPED_TRACE("bundle certificate " + std::to_string(i));
    ExpectAgreement(bundle[i]);
  }
}

TEST_F(CertOpenSslTest, GeneratedCertificates) {
  for (const auto &[label, der] : certs::Generated()) {
    SCOPED_TRACE(label);
    ExpectAgreement(der);
  }
}

}  // namespace
