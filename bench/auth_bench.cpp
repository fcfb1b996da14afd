// The cost of an authenticated write against the cryptography it needs:
//   BM_SignedDbAppend     one db append signed with the KEK key, sent
//                         through the communication buffer of a board in
//                         user mode (verification, merge, record write)
//   BM_OpensslPkcs7Verify the same kind of blob's PKCS #7 signature checked
//                         by OpenSSL alone (parse, signature, chain to KEK)
// The signing itself happens outside the timed part.
#include <benchmark/benchmark.h>
#include <openssl/pkcs7.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <memory>

#include "bench/factory_board.h"
#include "cli/formats/signing.h"
#include "platform/host_boot.h"
#include "platform/variable_ids.h"
#include "tests/support/test_keys.h"
#include "uefi/guids.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Non-volatile, boot-service and runtime access (0x07) plus time-based authentication (0x20), so
// each write must carry a time stamp and a signature.
constexpr UINT32 kAuth = 0x27;
constexpr UINT32 kAppend = EFI_VARIABLE_APPEND_WRITE;
// Bounds how far the db grows. It is reset whenever n is a multiple of 32, so an append finds
// between 1 and 32 hashes already there.
constexpr size_t kAppendsPerReset = 32;

const test_keys::KeyPair &Pk() { return test_keys::Shared("bench PK"); }
const test_keys::KeyPair &Kek() { return test_keys::Shared("bench KEK"); }

// Builds an EFI_SIGNATURE_LIST with one entry: type GUID, three sizes, a 16-byte owner and the
// certificate.
Bytes CertList(const Bytes &der) {
  Bytes out;
  const uint8_t *type = reinterpret_cast<const uint8_t *>(&gEfiCertX509Guid);
  out.insert(out.end(), type, type + 16);
  // List size, header size and entry size. An 800-byte certificate gives 844, 0 and 816: the entry
  // counts the owner, the list also its own 28-byte header.
  const uint32_t sizes[3] = {static_cast<uint32_t>(28 + 16 + der.size()), 0,
                             static_cast<uint32_t>(16 + der.size())};
  const uint8_t *s = reinterpret_cast<const uint8_t *>(sizes);
  out.insert(out.end(), s, s + 12);
  out.insert(out.end(), 16, 0x11);
  out.insert(out.end(), der.begin(), der.end());
  return out;
}

Bytes HashList(uint32_t n) {
  Bytes out;
  const uint8_t *type = reinterpret_cast<const uint8_t *>(&gEfiCertSha256Guid);
  out.insert(out.end(), type, type + 16);
  const uint32_t sizes[3] = {28 + 48, 0, 48};
  const uint8_t *s = reinterpret_cast<const uint8_t *>(sizes);
  out.insert(out.end(), s, s + 12);
  out.insert(out.end(), 16, 0x22);
  Bytes hash(32, 0);
  // The number fills the first four bytes of the digest, so different n give different entries and
  // an append has something new to merge.
  std::memcpy(hash.data(), &n, sizeof(n));
  out.insert(out.end(), hash.begin(), hash.end());
  return out;
}

// Spreads n seconds over January 2024: 100 becomes 00:01:40 on day 1, 90061 becomes 01:01:01 on
// day 2. The day is not carried into the next month, so n must stay below 31 * 86400.
EFI_TIME Time(uint32_t n) {
  EFI_TIME t{};
  t.Year = 2024, t.Month = 1, t.Day = 1 + n / 86400, t.Hour = (n / 3600) % 24;
  t.Minute = (n / 60) % 60, t.Second = n % 60;
  return t;
}

Bytes Signed(std::u16string_view name, const EFI_GUID &guid, UINT32 attributes,
             const Bytes &payload, const test_keys::KeyPair &key, uint32_t n) {
  cli::Signer signer = key.AsSigner();
  return *cli::TimeBasedWrite(name, guid, attributes, Time(n), payload, &signer);
}

// A board provisioned as the factory leaves it, with db, KEK and PK enrolled.
struct Board {
  platform::Machine machine;
  platform::NvramFlash flash{0x40000, true};
  // Declared after the machine and the flash it is built on, so it is destroyed before them.
  std::unique_ptr<platform::HostBoot> boot;
  // Each signed write takes the next second. A time-based write that replaces a variable must be
  // later than the stored stamp, so the clock is not set back when the db is reset.
  uint32_t clock = 100;

  bool Start() {
    if (!bench::StartFactoryBoard(machine, flash, boot)) return false;
    // PK comes last because enrolling it ends setup mode. From then on, db writes are checked
    // against KEK, which must already be in place.
    return ResetDb() && Set(u"KEK", gEfiGlobalVariableGuid, kAuth, CertList(Kek().der), Pk()) &&
           Set(u"PK", gEfiGlobalVariableGuid, kAuth, CertList(Pk().der), Pk());
  }
  bool Set(std::u16string_view name, const EFI_GUID &guid, UINT32 attributes, const Bytes &payload,
           const test_keys::KeyPair &key) {
    const Bytes data = Signed(name, guid, attributes, payload, key, clock++);
    return boot->Client().SetVariable(name, guid, attributes, data.size(), data.data()) ==
           EFI_SUCCESS;
  }
  bool ResetDb() { return Set(u"db", gEfiImageSecurityDatabaseGuid, kAuth, HashList(0), Kek()); }
};

void BM_SignedDbAppend(benchmark::State &state) {
  Board board;
  if (!board.Start()) {
    state.SkipWithError("the board did not reach user mode");
    return;
  }
  // Starts at 1 because the reset db already holds the hash of 0.
  uint32_t n = 1;
  for (auto _ : state) {
    state.PauseTiming();
    // Untimed, like the signing below. The first reset comes at n = 32, after 31 appends to the db
    // that Start wrote.
    if (n % kAppendsPerReset == 0 && !board.ResetDb()) state.SkipWithError("db reset refused");
    const Bytes data = Signed(u"db", gEfiImageSecurityDatabaseGuid, kAuth | kAppend, HashList(n++),
                              Kek(), board.clock++);
    state.ResumeTiming();
    if (board.boot->Client().SetVariable(u"db", gEfiImageSecurityDatabaseGuid, kAuth | kAppend,
                                         data.size(), data.data()) != EFI_SUCCESS) {
      state.SkipWithError("append refused");
      break;
    }
  }
}
BENCHMARK(BM_SignedDbAppend)->Unit(benchmark::kMicrosecond);

void BM_OpensslPkcs7Verify(benchmark::State &state) {
  const Bytes payload = HashList(1);
  const EFI_TIME time = Time(5);
  // The signature is detached, so the signed bytes are rebuilt here. Name, GUID, attributes, time
  // and payload must equal those given to Signed below, whose 5 becomes the same Time(5).
  const Bytes content =
      cli::SignedContent(u"db", gEfiImageSecurityDatabaseGuid, kAuth | kAppend, time, payload);
  const Bytes write =
      Signed(u"db", gEfiImageSecurityDatabaseGuid, kAuth | kAppend, payload, Kek(), 5);
  uint32_t length;
  // The write starts with a 16-byte EFI_TIME, then a certificate header whose first field is its
  // length. That length includes the 24 header bytes, so the signature runs from 40 to 16 +
  // length: a length of 1500 leaves 1476 bytes.
  std::memcpy(&length, write.data() + 16, 4);
  // The bare SignedData, wrapped in its ContentInfo as OpenSSL reads it.
  const Bytes bare(write.begin() + 40, write.begin() + 16 + length);
  PKCS7_SIGNED *sd = nullptr;
  const unsigned char *p = bare.data();
  sd = d2i_PKCS7_SIGNED(nullptr, &p, static_cast<long>(bare.size()));
  PKCS7 *whole = PKCS7_new();
  PKCS7_set_type(whole, NID_pkcs7_signed);
  // PKCS7_set_type has allocated an empty SignedData. It is freed before the parsed one takes its
  // place, which whole then owns and releases.
  PKCS7_SIGNED_free(whole->d.sign);
  whole->d.sign = sd;
  unsigned char *der = nullptr;
  // With a null output pointer OpenSSL allocates the encoding itself, hence the OPENSSL_free once
  // it is copied.
  const int der_length = i2d_PKCS7(whole, &der);
  const Bytes blob(der, der + der_length);
  OPENSSL_free(der);
  PKCS7_free(whole);

  X509_STORE *store = X509_STORE_new();
  X509_STORE_add_cert(store, Kek().cert.get());
  // Partial chains let the KEK certificate serve as trust anchor even if it is not self-signed,
  // and validity dates are ignored so the result does not depend on the day of the run.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  for (auto _ : state) {
    // d2i_PKCS7 advances the pointer it is given, and verification reads the BIO to its end, so
    // both are made anew in each iteration.
    const unsigned char *q = blob.data();
    PKCS7 *p7 = d2i_PKCS7(nullptr, &q, static_cast<long>(blob.size()));
    BIO *in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    const int ok = PKCS7_verify(p7, nullptr, store, in, nullptr, PKCS7_BINARY);
    BIO_free(in);
    PKCS7_free(p7);
    if (ok != 1) {
      state.SkipWithError("OpenSSL refused the signature");
      break;
    }
  }
  X509_STORE_free(store);
}
BENCHMARK(BM_OpensslPkcs7Verify)->Unit(benchmark::kMicrosecond);

}  // namespace
