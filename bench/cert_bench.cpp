// The whole CA bundle parsed by the driver's certificate parser and by
// OpenSSL's d2i_X509, in the same run. The driver's parse counts the two
// resets of its 64 KiB small-block heap that every parse takes (the one at
// its start and the caller's after it).
#include <benchmark/benchmark.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "auth/certificate.h"
#include "platform/machine.h"
#include "support/heap.h"
#include "support/services.h"
#include "tests/fixture/cert_bundle.h"

namespace {

const std::vector<std::vector<uint8_t>> &Bundle() {
  static const std::vector<std::vector<uint8_t>> bundle = [] {
    auto certificates = fixture::ReadPemCertificates();
    if (certificates.empty()) {
      std::fprintf(stderr, "no certificates in %s\n", fixture::kCaBundlePath);
      std::exit(1);
    }
    return certificates;
  }();
  return bundle;
}

void Report(benchmark::State &state, size_t accepted) {
  state.counters["certificates"] = (double)Bundle().size();
  state.counters["accepted"] = (double)accepted;
  state.SetItemsProcessed(state.iterations() * (int64_t)Bundle().size());
}

void BM_ParseCertificateCaBundle(benchmark::State &state) {
  platform::Machine machine;
  machine.PowerOn();
  SupportLibraryInitialize(machine.SystemTable(), machine.Smst());
  size_t accepted = 0;
  for (auto _ : state) {
    accepted = 0;
    for (const auto &der : Bundle()) {
      const ParsedCertificate *parsed = ParseCertificate(der.data(), der.size());
      benchmark::DoNotOptimize(parsed);
      accepted += parsed != nullptr;
      HeapReset();
    }
  }
  Report(state, accepted);
}
BENCHMARK(BM_ParseCertificateCaBundle)->Unit(benchmark::kMicrosecond);

void BM_D2iX509CaBundle(benchmark::State &state) {
  size_t accepted = 0;
  for (auto _ : state) {
    accepted = 0;
    for (const auto &der : Bundle()) {
      const unsigned char *in = der.data();
      X509 *x = d2i_X509(nullptr, &in, (long)der.size());
      benchmark::DoNotOptimize(x);
      accepted += x != nullptr;
      X509_free(x);
    }
  }
  Report(state, accepted);
}
BENCHMARK(BM_D2iX509CaBundle)->Unit(benchmark::kMicrosecond);

}  // namespace
