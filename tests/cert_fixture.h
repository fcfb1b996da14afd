// Shared pieces of the certificate tests: a fixture with the small-block
// heap bound, the CA bundle, and certificates made with OpenSSL for what the
// bundle lacks.
#pragma once

#include <string>
#include <vector>

#include "auth/certificate.h"
#include "support/heap.h"
#include "tests/fixture/der.h"
#include "tests/support/support_fixture.h"

namespace certs {

using der::Bytes;

class CertTest : public SupportTest {
 protected:
  void SetUp() override {
    SupportTest::SetUp();
    Start();
  }
  void TearDown() override {
    HeapReset();
    SupportTest::TearDown();
  }
};

struct Named {
  std::string label;
  Bytes der;
};

// Every certificate of the system's CA bundle (read once).
const std::vector<Bytes> &Bundle();

// Self-signed certificates made with OpenSSL's library: v1, v2 and v3,
// UTCTime and GeneralizedTime (before 1970, past 2038 and past 2106),
// serials of 1 to 20 octets with and without a leading zero, key usage,
// basic constraints with and without a CA flag and a path length, e-mail
// addresses, names with many attributes, RSA and EC keys. The keys are
// made afresh in each run; everything else is fixed.
const std::vector<Named> &Generated();

// The SubjectPublicKeyInfo of a real P-256 key, for hand-made certificates.
const Bytes &EcKeyInfo();

}  // namespace certs
