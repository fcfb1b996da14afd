// Hostile certificates: every truncation and thousands of seeded byte
// mutations of real ones are parsed or refused, never read past. Each input
// ends right before an inaccessible page, so a read one byte past it faults
// in every build; the sanitizer build catches the rest.
#include <random>

#include "tests/cert_fixture.h"
#include "tests/fixture/guarded_buffer.h"

namespace {

using certs::Bytes;

// A dozen certificates: bundle ones spread over the file, and generated
// ones with many names, extensions and long serials.
std::vector<Bytes> Dozen() {
  std::vector<Bytes> chosen;
  const auto &bundle = certs::Bundle();
  for (size_t i = 0; i < 8 && !bundle.empty(); i++) {
    chosen.push_back(bundle[i * bundle.size() / 8]);
  }
  for (const auto &[label, der] : certs::Generated()) {
    if (label == "rsa-ca" || label == "ec-leaf-other-issuer" || label == "many-attributes" ||
        label == "serial-20") {
      chosen.push_back(der);
    }
  }
  return chosen;
}

class CertHostileTest : public certs::CertTest {
 protected:
  // Parses the input placed against the guard page; a parsed certificate's
  // pointers must lie inside it.
  bool Parse(const Bytes &input) {
    const UINT8 *data = guard_.PlaceAtEnd(input.data(), input.size());
    const UINT8 *end = data + input.size();
    const ParsedCertificate *c = ParseCertificate(data, input.size());
    if (c == nullptr) return false;
    auto inside = [&](const UINT8 *at, UINT64 length) {
      return at >= data && at <= end && length <= (UINT64)(end - at);
    };
    EXPECT_TRUE(inside(c->Der, c->DerLength));
    EXPECT_TRUE(inside(c->TbsDer, c->TbsDerLength));
    EXPECT_TRUE(inside(c->Serial, c->SerialLength));
    EXPECT_TRUE(inside(c->PublicKey, c->PublicKeyLength));
    EXPECT_TRUE(inside(c->Signature, c->SignatureLength));
    EXPECT_LE(c->SerialLength, CERT_SERIAL_MAX_LENGTH);
    EXPECT_LE(c->Issuer.Count, CERT_NAME_MAX_ATTRIBUTES);
    EXPECT_LE(c->Subject.Count, CERT_NAME_MAX_ATTRIBUTES);
    return true;
  }

  fixture::GuardedBuffer guard_{0x4000};
};

TEST_F(CertHostileTest, EveryTruncationIsRefused) {
  for (const Bytes &der : Dozen()) {
    ASSERT_TRUE(Parse(der));
    for (size_t length = 0; length < der.size(); length++) {
      ASSERT_FALSE(Parse(Bytes(der.begin(), der.begin() + length))) << length;
    }
  }
}

TEST_F(CertHostileTest, SeededMutationsAreParsedOrRefused) {
  std::mt19937 random(20240613);
  size_t parsed = 0, refused = 0;
  for (const Bytes &der : Dozen()) {
    for (int round = 0; round < 2500; round++) {
      Bytes mutant = der;
      // One to four bytes set at random, or a length octet near the front
      // (where the headers are) stepped by a small amount.
      int changes = 1 + random() % 4;
      for (int i = 0; i < changes; i++) {
        size_t span = random() % 2 ? mutant.size() : std::min<size_t>(mutant.size(), 64);
        size_t at = random() % span;
        mutant[at] = random() % 3 ? (uint8_t)random() : (uint8_t)(mutant[at] + random() % 5 - 2);
      }
      if (random() % 8 == 0) mutant.resize(random() % mutant.size());
      (Parse(mutant) ? parsed : refused)++;
    }
  }
  // Both outcomes are common, so the mutations reach past the first header.
  EXPECT_GT(parsed, 1000u);
  EXPECT_GT(refused, 1000u);
}

}  // namespace
