// Instruction counts of a signed db append against OpenSSL's check of the
// same signature, for tools/cost.sh, which runs this program under
// callgrind.
//
//   smmvar_auth_cost_probe append PK.key PK.crt KEK.key KEK.crt APPEND.auth
//   smmvar_auth_cost_probe openssl KEK.crt APPEND.auth
//
// "append" provisions a board in user mode (PK and KEK enrolled, signed
// here with the given keys), then sends the append (an efitools .auth of
// the db, signed with the KEK key) through the communication buffer, each
// time to a freshly reset db, after one round that is not measured (what
// OpenSSL sets up once); "openssl" runs d2i_PKCS7 and PKCS7_verify of
// the same signature against the KEK certificate, likewise. Around every measured
// request the counters are zeroed and dumped ("measured"); with
// --toggle-collect on the handler (append) or on MeasuredVerify (openssl)
// only that work counts.
//
// It prints "requests=N": the number of measured requests.
#include <openssl/pkcs7.h>
#include <openssl/x509_vfy.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench/factory_board.h"
#include "cli/formats/signing.h"
#include "platform/host_boot.h"
#include "platform/variable_ids.h"
#include "uefi/guids.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr UINT32 kAuth = 0x27;
constexpr UINT32 kAppend = EFI_VARIABLE_APPEND_WRITE;
constexpr size_t kRequests = 8;

Bytes ReadFile(const char *path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes CertList(const Bytes &der) {
  Bytes out;
  const uint8_t *type = reinterpret_cast<const uint8_t *>(&gEfiCertX509Guid);
  out.insert(out.end(), type, type + 16);
  const uint32_t sizes[3] = {static_cast<uint32_t>(28 + 16 + der.size()), 0,
                             static_cast<uint32_t>(16 + der.size())};
  const uint8_t *s = reinterpret_cast<const uint8_t *>(sizes);
  out.insert(out.end(), s, s + 12);
  out.insert(out.end(), 16, 0x11);
  out.insert(out.end(), der.begin(), der.end());
  return out;
}

Bytes HashList() {
  Bytes out;
  const uint8_t *type = reinterpret_cast<const uint8_t *>(&gEfiCertSha256Guid);
  out.insert(out.end(), type, type + 16);
  const uint32_t sizes[3] = {28 + 48, 0, 48};
  const uint8_t *s = reinterpret_cast<const uint8_t *>(sizes);
  out.insert(out.end(), s, s + 12);
  out.insert(out.end(), 48, 0x22);
  return out;
}

int Fail(const char *what) {
  std::fprintf(stderr, "auth_cost_probe: %s\n", what);
  return 1;
}

struct Key {
  cli::KeyPtr key;
  cli::CertPtr cert;
  bool Load(const char *key_path, const char *cert_path) {
    std::string error;
    key = cli::LoadPrivateKey(key_path, &error);
    cert = cli::LoadCertificate(cert_path, &error);
    return key && cert;
  }
};

// The board of the append: db reset, KEK and PK enrolled, in user mode.
struct Board {
  platform::Machine machine;
  platform::NvramFlash flash{0x40000, true};
  std::unique_ptr<platform::HostBoot> boot;
  uint64_t clock = 1924992000;  // 2031: each reset replaces a db the append stamped 2030

  bool Set(std::u16string_view name, const EFI_GUID &guid, UINT32 attributes, const Bytes &payload,
           const Key &key) {
    cli::Signer signer{key.key.get(), key.cert.get(), {}};
    const auto data =
        cli::TimeBasedWrite(name, guid, attributes, cli::TimeOfSeconds(clock++), payload, &signer);
    return data && boot->Client().SetVariable(name, guid, attributes, data->size(), data->data()) ==
                       EFI_SUCCESS;
  }
  bool Start(const Key &pk, const Key &kek) {
    if (!bench::StartFactoryBoard(machine, flash, boot)) return false;
    return Set(u"KEK", gEfiGlobalVariableGuid, kAuth, CertList(cli::CertificateDer(kek.cert.get())),
               pk) &&
           Set(u"PK", gEfiGlobalVariableGuid, kAuth, CertList(cli::CertificateDer(pk.cert.get())),
               pk);
  }
  // A fresh db of one hash, written with the KEK key (later than the
  // append's time stamp, which an append may carry).
  bool ResetDb(const Key &kek) {
    return Set(u"db", gEfiImageSecurityDatabaseGuid, kAuth, HashList(), kek);
  }
};

// The signature of the .auth as OpenSSL reads it: the PKCS #7 SignedData in
// its ContentInfo (added when the file carries the bare SignedData), and
// the content it covers.
struct Signature {
  Bytes blob;
  Bytes content;
};

bool SignatureOf(const Bytes &write, Signature *out) {
  if (write.size() < 40) return false;
  uint32_t length = 0;
  std::memcpy(&length, write.data() + 16, 4);
  if (length < 24 || 16 + size_t{length} > write.size()) return false;
  const Bytes der(write.begin() + 40, write.begin() + 16 + length);
  const Bytes payload(write.begin() + 16 + length, write.end());
  EFI_TIME time;
  std::memcpy(&time, write.data(), sizeof(time));
  out->content =
      cli::SignedContent(u"db", gEfiImageSecurityDatabaseGuid, kAuth | kAppend, time, payload);
  const unsigned char *p = der.data();
  PKCS7 *whole = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
  if (whole == nullptr) {
    p = der.data();
    PKCS7_SIGNED *sd = d2i_PKCS7_SIGNED(nullptr, &p, static_cast<long>(der.size()));
    if (sd == nullptr) return false;
    whole = PKCS7_new();
    PKCS7_set_type(whole, NID_pkcs7_signed);
    PKCS7_SIGNED_free(whole->d.sign);
    whole->d.sign = sd;
  }
  unsigned char *encoded = nullptr;
  const int encoded_length = i2d_PKCS7(whole, &encoded);
  PKCS7_free(whole);
  if (encoded_length <= 0) return false;
  out->blob.assign(encoded, encoded + encoded_length);
  OPENSSL_free(encoded);
  return true;
}

__attribute__((noinline)) int MeasuredVerify(const Signature &signature, X509_STORE *store) {
  const unsigned char *q = signature.blob.data();
  PKCS7 *p7 = d2i_PKCS7(nullptr, &q, static_cast<long>(signature.blob.size()));
  BIO *in = BIO_new_mem_buf(signature.content.data(), static_cast<int>(signature.content.size()));
  const int ok = PKCS7_verify(p7, nullptr, store, in, nullptr, PKCS7_BINARY);
  BIO_free(in);
  PKCS7_free(p7);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string request = argc > 1 ? argv[1] : "";
  size_t requests = 0;
  if (request == "append" && argc == 7) {
    Key pk, kek;
    if (!pk.Load(argv[2], argv[3]) || !kek.Load(argv[4], argv[5])) return Fail("unreadable keys");
    const Bytes append = ReadFile(argv[6]);
    Board board;
    if (!board.Start(pk, kek)) return Fail("the board did not reach user mode");
    // The first round, not measured, takes what OpenSSL sets up once.
    for (size_t round = 0; round <= kRequests; round++) {
      if (!board.ResetDb(kek)) return Fail("db reset refused");
      if (round > 0) CALLGRIND_ZERO_STATS;
      EFI_STATUS status = board.boot->Client().SetVariable(
          u"db", gEfiImageSecurityDatabaseGuid, kAuth | kAppend, append.size(), append.data());
      if (round > 0) CALLGRIND_DUMP_STATS_AT("measured");
      if (status != EFI_SUCCESS) return Fail("the append was refused");
      requests = round;
    }
  } else if (request == "openssl" && argc == 4) {
    std::string error;
    cli::CertPtr kek = cli::LoadCertificate(argv[2], &error);
    Signature signature;
    if (!kek || !SignatureOf(ReadFile(argv[3]), &signature)) return Fail("unreadable input");
    X509_STORE *store = X509_STORE_new();
    X509_STORE_add_cert(store, kek.get());
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
    for (size_t round = 0; round <= kRequests; round++) {
      if (round > 0) CALLGRIND_ZERO_STATS;
      const int ok = MeasuredVerify(signature, store);
      if (round > 0) CALLGRIND_DUMP_STATS_AT("measured");
      if (ok != 1) return Fail("OpenSSL refused the signature");
      requests = round;
    }
    X509_STORE_free(store);
  } else {
    std::fprintf(stderr,
                 "usage: smmvar_auth_cost_probe append PK.key PK.crt KEK.key KEK.crt APPEND.auth\n"
                 "       smmvar_auth_cost_probe openssl KEK.crt APPEND.auth\n");
    return 2;
  }
  std::printf("requests=%zu\n", requests);
  return 0;
}
