// Feeds arbitrary bytes to the certificate parser. The input is the
// certificate as a signature list would hold it, so a read past its end or
// before its start is an AddressSanitizer finding. A parsed certificate must
// point only into its input and keep to its limits; every name text is read
// to its null.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "auth/certificate.h"
#include "platform/machine.h"
#include "support/heap.h"
#include "support/services.h"

namespace {

platform::Machine *g_machine = nullptr;

[[noreturn]] void Finding(const char *what) {
  std::fprintf(stderr, "certificate_fuzz: %s\n", what);
  std::abort();
}

void Inside(const uint8_t *data, size_t size, const UINT8 *at, UINT64 length, const char *what) {
  if (at < data || at > data + size || length > (UINT64)(data + size - at)) Finding(what);
}

size_t ReadName(const CertName &name) {
  if (name.Count > CERT_NAME_MAX_ATTRIBUTES) Finding("too many name attributes");
  size_t total = name.Email ? std::strlen(name.Email) : 0;
  for (UINT64 i = 0; i < name.Count; i++) {
    if (name.Attributes[i].Code < CERT_ATTRIBUTE_DOMAIN_COMPONENT ||
        name.Attributes[i].Code > CERT_ATTRIBUTE_ORGANIZATIONAL_UNIT) {
      Finding("unknown attribute code");
    }
    total += std::strlen(name.Attributes[i].Text);
  }
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_machine = new platform::Machine();  // kept to the end of the process
  g_machine->PowerOn();
  if (EFI_ERROR(SupportLibraryInitialize(g_machine->SystemTable(), g_machine->Smst()))) {
    Finding("support library start-up failed");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const ParsedCertificate *c = ParseCertificate(data, size);
  if (c != nullptr) {
    Inside(data, size, c->Der, c->DerLength, "certificate outside the input");
    Inside(data, size, c->TbsDer, c->TbsDerLength, "to-be-signed part outside the input");
    Inside(data, size, c->Serial, c->SerialLength, "serial outside the input");
    Inside(data, size, c->PublicKey, c->PublicKeyLength, "key outside the input");
    Inside(data, size, c->Signature, c->SignatureLength, "signature outside the input");
    if (c->SerialLength > CERT_SERIAL_MAX_LENGTH) Finding("serial too long");
    if (c->Version > 2) Finding("version above 2");
    if (ReadName(c->Issuer) + ReadName(c->Subject) > size) Finding("texts longer than the input");
  }
  HeapReset();
  return 0;
}
