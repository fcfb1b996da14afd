// Authenticated writes: the harness holds test key pairs (PK, KEK, db, dbr
// and a stranger's) and signs what the input describes, so that mutations
// get past the signature check into the time-stamp rules, the signature-list
// rules and the append merge; raw descriptors, unsigned or counter-based,
// are sent as the input gives them.
//
// Each input boots the service over one of two stores provisioned once at
// start (the flash bytes are restored per input): setup mode with no keys,
// or user mode with db, dbx, dbr, KEK, PK and a signed private variable.
//
// Input byte 0: bit 0 the user-mode store; bit 1 end the pre-boot phase
// first; bit 2 the CMOS switch that grants the user key access. Then
// operations, an operation byte first (its low 3 bits):
//   0-2 a signed time-based write: variable, flags, signer, u16 time,
//       payload kind and its bytes, then a byte to flip after signing
//       (see Payload and the flags below)
//   3   a raw write: variable, attributes, u16 length, the data
//   4   a counter-based write: variable, u16 length, the data after an
//       EFI_VARIABLE_AUTHENTICATION whose count is a u16 from the input
//   5   every variable read back
//   6   the pre-boot phase ended, or (bit 3) a power cycle and boot
//   7   the CMOS switch set to the next byte's bit 2; with bit 3 of the
//       operation byte, the access variables boot-time firmware creates as
//       the next byte says (see AccessVariables); with bit 4 instead, a
//       Secure Boot mode switch: the next byte's bit 0 "DeployedMode" (else
//       "AuditMode"), bit 1 a value of 0 instead of 1
// After each request no SMRAM pool block may be left behind.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "board/board_hooks.h"
#include "cli/formats/signing.h"
#include "fuzz/fuzz_support.h"
#include "platform/variable_ids.h"
#include "tests/support/test_keys.h"
#include "uefi/guids.h"

namespace {

constexpr const char *kTarget = "auth_fuzz";
constexpr size_t kAreaSize = 0x8000;
constexpr UINT32 kNvBsRt = 0x7;
constexpr UINT32 kTimeBased = 0x20;
constexpr UINT32 kAppend = 0x40;
constexpr EFI_GUID kOwner = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr EFI_GUID kOtherOwner = {
    0x99999999, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

using Bytes = std::vector<uint8_t>;

struct Variable {
  std::u16string name;
  const EFI_GUID *guid;
};

const Variable kVariables[] = {
    {u"PK", &gEfiGlobalVariableGuid},         {u"KEK", &gEfiGlobalVariableGuid},
    {u"db", &gEfiImageSecurityDatabaseGuid},  {u"dbx", &gEfiImageSecurityDatabaseGuid},
    {u"dbr", &gEfiImageSecurityDatabaseGuid}, {u"OsRecoveryOrder", &gEfiGlobalVariableGuid},
    {u"OsRecovery0001", &fuzz::kFuzzVendor},  {u"OsRecovery001a", &fuzz::kFuzzVendor},
    {u"AuthVar0", &fuzz::kFuzzVendor},        {u"AuthVar1", &fuzz::kFuzzVendor},
};
constexpr size_t kVariableCount = sizeof(kVariables) / sizeof(kVariables[0]);

struct World {
  platform::NvramFlash flash{kAreaSize, true};
  std::array<Bytes, 2> snapshots;                // setup mode, user mode
  std::vector<const test_keys::KeyPair *> keys;  // PK, KEK, db, dbr, stranger
};
World *g_world = nullptr;

void Append(Bytes &out, const void *data, size_t size) {
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  out.insert(out.end(), bytes, bytes + size);
}

// One EFI_SIGNATURE_LIST of `type` with the given entries (owner + data).
Bytes SignatureList(const EFI_GUID &type, const std::vector<Bytes> &entries,
                    const EFI_GUID &owner) {
  const uint32_t size = entries.empty() ? 16 : static_cast<uint32_t>(16 + entries[0].size());
  const uint32_t list_size = static_cast<uint32_t>(28 + size * entries.size());
  const uint32_t header_size = 0;
  Bytes out;
  Append(out, &type, sizeof type);
  Append(out, &list_size, 4);
  Append(out, &header_size, 4);
  Append(out, &size, 4);
  for (const Bytes &entry : entries) {
    Append(out, &owner, sizeof owner);
    out.insert(out.end(), entry.begin(), entry.end());
  }
  return out;
}

EFI_TIME TimeOf(uint32_t seconds) {
  return cli::TimeOfSeconds(1704067200u + seconds);
}  // from 2024

// A detached PKCS #7 SignedData over `content` with the digest `md`, without
// its ContentInfo wrapper.
std::optional<Bytes> SignAfresh(const test_keys::KeyPair &pair, const EVP_MD *md,
                                const Bytes &content) {
  const int flags = PKCS7_BINARY | PKCS7_DETACHED | PKCS7_NOATTR | PKCS7_NOSMIMECAP | PKCS7_PARTIAL;
  PKCS7 *p7 = PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags);
  if (p7 == nullptr) return std::nullopt;
  std::optional<Bytes> out;
  BIO *data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  if (PKCS7_sign_add_signer(p7, pair.cert.get(), pair.key.get(), md, flags) != nullptr &&
      PKCS7_final(p7, data, flags) == 1) {
    unsigned char *der = nullptr;
    const int length = i2d_PKCS7_SIGNED(p7->d.sign, &der);
    if (length > 0) out = Bytes(der, der + length);
    OPENSSL_free(der);
  }
  BIO_free(data);
  PKCS7_free(p7);
  return out;
}

// Signatures made, kept for later inputs: a PKCS #1 v1.5 signature is a
// function of the key and the bytes signed, so an input that signs what an
// earlier one signed gets the same bytes without the private-key operation
// that took most of an input's time. A fixed table of the process, so that
// no input leaves memory behind it.
struct CachedSignature {
  uint8_t key[32];  // SHA-256 of the key pair, the digest and the content
  uint16_t length;  // 0: empty
  uint8_t der[4096];
};
CachedSignature g_signatures[256];

std::optional<Bytes> Sign(const test_keys::KeyPair &pair, const EVP_MD *md, const Bytes &content) {
  const uintptr_t who[2] = {reinterpret_cast<uintptr_t>(&pair), reinterpret_cast<uintptr_t>(md)};
  uint8_t key[32];
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  EVP_DigestUpdate(context, who, sizeof who);
  EVP_DigestUpdate(context, content.data(), content.size());
  EVP_DigestFinal_ex(context, key, nullptr);
  EVP_MD_CTX_free(context);
  CachedSignature &slot = g_signatures[(key[0] | key[1] << 8) % 256];
  if (slot.length != 0 && std::memcmp(slot.key, key, sizeof key) == 0)
    return Bytes(slot.der, slot.der + slot.length);
  std::optional<Bytes> made = SignAfresh(pair, md, content);
  if (made && made->size() <= sizeof slot.der) {
    std::memcpy(slot.key, key, sizeof key);
    std::memcpy(slot.der, made->data(), made->size());
    slot.length = static_cast<uint16_t>(made->size());
  }
  return made;
}

// The EFI_VARIABLE_AUTHENTICATION_2 descriptor with `signature`, then the
// payload.
Bytes Descriptor(const EFI_TIME &time, const Bytes &signature, const Bytes &payload) {
  Bytes out;
  Append(out, &time, sizeof time);
  const uint32_t length = static_cast<uint32_t>(24 + signature.size());
  const uint16_t revision = 0x0200, type = 0x0EF1;
  Append(out, &length, 4);
  Append(out, &revision, 2);
  Append(out, &type, 2);
  Append(out, &gEfiCertPkcs7Guid, sizeof(EFI_GUID));
  out.insert(out.end(), signature.begin(), signature.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

EFI_STATUS SignedWrite(platform::HostBoot &boot, const Variable &v, UINT32 attributes,
                       const EFI_TIME &time, const Bytes &payload, const test_keys::KeyPair *signer,
                       const EVP_MD *md = EVP_sha256()) {
  Bytes signature;
  if (signer != nullptr) {
    auto signed_data =
        Sign(*signer, md, cli::SignedContent(v.name, *v.guid, attributes, time, payload));
    if (!signed_data) fuzz::Finding(kTarget, "signing failed");
    signature = std::move(*signed_data);
  }
  const Bytes data = Descriptor(time, signature, payload);
  return boot.Client().SetVariable(v.name, *v.guid, attributes, data.size(), data.data());
}

void SetCmosSwitch(platform::Machine &machine, UINT8 value) {
  machine.Cmos().Write(platform::Cmos::kIndexPort, 0x78);
  machine.Cmos().Write(platform::Cmos::kDataPort, value);
}

// The factory's provisioning (the setup settings behind the CMOS switch,
// setup mode); with `keys`, then db, dbx, dbr, KEK, PK and a private
// variable, each signed as user mode will want them.
Bytes Provision(bool keys) {
  World &w = *g_world;
  platform::Machine &machine = fuzz::CurrentMachine();
  w.flash.FormatArea(w.flash.MainOffset());
  w.flash.Part().Load(w.flash.SpareOffset(), Bytes(kAreaSize, 0xFF));
  {
    platform::HostBoot boot(machine, &w.flash);
    if (EFI_ERROR(boot.StartDriver())) fuzz::Finding(kTarget, "start-up failed");
    const uint8_t setup[7] = {0, 1, 1, 1, 4, 4, 4};
    const uint8_t mode = 1;
    SetCmosSwitch(machine, 0x04);
    boot.Client().SetVariable(u"SecureBootSetup", platform::kSecureBootSetupGuid, kNvBsRt,
                              sizeof setup, setup);
    SetCmosSwitch(machine, 0);
    boot.Client().SetVariable(u"DeploymentModeNv", platform::kDeploymentModeNvGuid, kNvBsRt, 1,
                              &mode);
  }
  if (keys) {
    platform::HostBoot boot(machine, &w.flash);
    if (EFI_ERROR(boot.StartDriver())) fuzz::Finding(kTarget, "start-up failed");
    const UINT32 auth = kNvBsRt | kTimeBased;
    const auto cert = [&](size_t key) {
      return SignatureList(gEfiCertX509Guid, {w.keys[key]->der}, kOwner);
    };
    const EFI_TIME time = TimeOf(10);
    const Bytes hash(32, 0xA5);
    bool ok =
        SignedWrite(boot, kVariables[2], auth, time, cert(2), w.keys[1]) == EFI_SUCCESS &&
        SignedWrite(boot, kVariables[3], auth, time,
                    SignatureList(gEfiCertSha256Guid, {hash}, kOwner), w.keys[1]) == EFI_SUCCESS &&
        SignedWrite(boot, kVariables[4], auth, time, cert(3), w.keys[1]) == EFI_SUCCESS &&
        SignedWrite(boot, kVariables[1], auth, time, cert(1), w.keys[0]) == EFI_SUCCESS &&
        SignedWrite(boot, kVariables[0], auth, time, cert(0), w.keys[0]) == EFI_SUCCESS &&
        SignedWrite(boot, kVariables[8], auth, time, Bytes{1, 2, 3}, w.keys[2]) == EFI_SUCCESS;
    if (!ok) fuzz::Finding(kTarget, "provisioning the keys failed");
  }
  return Bytes(w.flash.Part().Content().begin(), w.flash.Part().Content().end());
}

const EVP_MD *DigestOf(unsigned choice) {
  switch (choice & 3) {
    case 1:
      return EVP_sha384();
    case 2:
      return EVP_sha512();
    default:
      return EVP_sha256();
  }
}

// The payload an operation describes: signature lists of the test keys'
// certificates, lists of hashes from the input, or raw bytes.
Bytes Payload(fuzz::Input &input) {
  World &w = *g_world;
  const uint8_t kind = input.U8();
  const uint8_t detail = input.U8();
  const EFI_GUID &owner = (detail & 0x80) ? kOtherOwner : kOwner;
  switch (kind & 3) {
    case 0: {
      Bytes out = SignatureList(gEfiCertX509Guid, {w.keys[detail % w.keys.size()]->der}, owner);
      if (detail & 8) {
        const Bytes second =
            SignatureList(gEfiCertX509Guid, {w.keys[(detail >> 4) % w.keys.size()]->der}, owner);
        out.insert(out.end(), second.begin(), second.end());
      }
      return out;
    }
    case 1: {
      std::vector<Bytes> hashes;
      for (unsigned i = 0; i <= (detail & 3); ++i) {
        Bytes hash = input.Take(32);
        hash.resize(32, static_cast<uint8_t>(i));
        hashes.push_back(hash);
      }
      Bytes out = SignatureList(gEfiCertSha256Guid, hashes, owner);
      if (detail & 4) {
        const Bytes cert =
            SignatureList(gEfiCertX509Guid, {w.keys[(detail >> 4) % w.keys.size()]->der}, owner);
        out.insert(out.end(), cert.begin(), cert.end());
      }
      return out;
    }
    case 2:
      // 0: a payload past the largest a key variable may hold.
      return detail == 0 ? Bytes(0x30001, 0) : input.Take(detail);
    default:
      return {};
  }
}

void Check(fuzz::PoolWatch &watch) { watch.Check(kTarget); }

// With AUTH_FUZZ_TRACE set, each write's answer goes to stderr (for the
// writer of seeds).
void Trace(uint8_t op, const Variable &v, EFI_STATUS status) {
  static const bool on = std::getenv("AUTH_FUZZ_TRACE") != nullptr;
  if (!on) return;
  std::string name(v.name.begin(), v.name.end());
  std::fprintf(stderr, "op %u %s: %#llx\n", op & 7, name.c_str(),
               static_cast<unsigned long long>(status));
}

// The variables that grant a user at the firmware setup key access, as
// boot-time firmware makes them: bit 0 "ZorSecureBootAccess", bit 1
// "SystemAccess" holding bit 2; bit 3 both with NV|BS|RT instead of
// BS alone (which must not count); bit 4 both deleted.
void AccessVariables(platform::HostBoot &boot, uint8_t how) {
  const UINT32 attributes = (how & 8) ? kNvBsRt : 0x2;
  platform::VariableClient &client = boot.Client();
  const uint8_t access = 1, system = (how & 4) ? 1 : 0;
  if (how & 1)
    client.SetVariable(u"ZorSecureBootAccess", gSecureBootAccessGuid, attributes, 1, &access);
  if (how & 2) client.SetVariable(u"SystemAccess", gSystemAccessGuid, attributes, 1, &system);
  if (how & 16) {
    client.SetVariable(u"ZorSecureBootAccess", gSecureBootAccessGuid, 0, 0, nullptr);
    client.SetVariable(u"SystemAccess", gSystemAccessGuid, 0, 0, nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_world = new World();  // kept to the end of the process
  for (const char *name : {"test PK", "test KEK", "test db", "test dbr", "stranger"})
    g_world->keys.push_back(&test_keys::Shared(name));
  g_world->snapshots[0] = Provision(false);
  g_world->snapshots[1] = Provision(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::MachineScope scope;
  World &w = *g_world;
  fuzz::Input input(data, size);
  const uint8_t shape = input.U8();
  w.flash.Part().Load(0, w.snapshots[shape & 1]);
  platform::Machine &machine = fuzz::CurrentMachine();
  auto boot = std::make_unique<platform::HostBoot>(machine, &w.flash);
  SetCmosSwitch(machine, (shape & 4) ? 0x04 : 0);
  if (EFI_ERROR(boot->StartDriver()))
    fuzz::Finding(kTarget, "start-up over a provisioned store failed");
  if (shape & 2) boot->ReadyToBoot();

  for (int steps = 0; steps < 16 && !input.Empty(); ++steps) {
    const uint8_t op = input.U8();
    fuzz::PoolWatch watch(boot->Board());
    switch (op & 7) {
      case 0:
      case 1:
      case 2: {
        const Variable &v = kVariables[input.U8() % kVariableCount];
        const uint8_t flags = input.U8();
        const uint8_t signer = input.U8();
        const uint16_t seconds = input.U16();
        UINT32 attributes = kNvBsRt | kTimeBased;
        if (flags & 1) attributes |= kAppend;
        if (flags & 2) attributes &= ~1u;
        EFI_TIME time = (flags & 0x80) ? EFI_TIME{} : TimeOf(seconds);
        if (flags & 0x40) time.Nanosecond = 1;
        if (flags & 0x20) time.TimeZone = 60;
        const Bytes payload = Payload(input);
        Bytes signature;
        const test_keys::KeyPair *key = (signer % 6) < 5 ? w.keys[signer % 6] : nullptr;
        // The attributes signed may differ from those sent.
        const UINT32 signed_attributes = (flags & 8) ? attributes ^ kAppend : attributes;
        if (key != nullptr) {
          auto signed_data =
              Sign(*key, DigestOf(flags >> 4),
                   cli::SignedContent(v.name, *v.guid, signed_attributes, time, payload));
          if (!signed_data) fuzz::Finding(kTarget, "signing failed");
          signature = std::move(*signed_data);
        }
        Bytes request = Descriptor(time, signature, payload);
        const uint8_t flip = input.U8();
        if (flip != 0 && (flags & 4)) request[flip % request.size()] ^= 0x01;
        Trace(op, v,
              boot->Client().SetVariable(v.name, *v.guid, attributes, request.size(),
                                         request.data()));
        break;
      }
      case 3: {
        const Variable &v = kVariables[input.U8() % kVariableCount];
        const UINT32 attributes = input.U8();
        const Bytes bytes = input.Take(input.U16());
        Trace(op, v,
              boot->Client().SetVariable(v.name, *v.guid, attributes, bytes.size(), bytes.data()));
        break;
      }
      case 4: {
        const Variable &v = kVariables[input.U8() % kVariableCount];
        const UINT64 count = input.U16();
        Bytes request;
        Append(request, &count, sizeof count);
        const uint32_t length = 24 + 16 + 256 + 256;
        const uint16_t revision = 0x0200, type = 0x0EF1;
        Append(request, &length, 4);
        Append(request, &revision, 2);
        Append(request, &type, 2);
        Append(request, &gEfiCertTypeRsa2048Sha256Guid, sizeof(EFI_GUID));
        request.resize(560, 0);
        const Bytes rest = input.Take(input.U16());
        request.insert(request.end(), rest.begin(), rest.end());
        const UINT32 attributes = (op & 8) ? 0x17 : 0x37;
        Trace(op, v,
              boot->Client().SetVariable(v.name, *v.guid, attributes, request.size(),
                                         request.data()));
        break;
      }
      case 5:
        fuzz::ReadEverything(kTarget, *boot);
        break;
      case 6:
        if ((op & 8) || boot->Phase() != platform::BootPhase::kDriverStarted) {
          boot.reset();
          boot = std::make_unique<platform::HostBoot>(machine, &w.flash);
          if (EFI_ERROR(boot->StartDriver()))
            fuzz::Finding(kTarget, "start-up after the writes failed");
        } else {
          boot->ReadyToBoot();
        }
        continue;
      default:
        if (op & 16) {
          const uint8_t how = input.U8();
          const Variable mode = {(how & 1) ? u"DeployedMode" : u"AuditMode",
                                 &gEfiGlobalVariableGuid};
          const uint8_t value = (how & 2) ? 0 : 1;
          Trace(op, mode, boot->Client().SetVariable(mode.name, *mode.guid, 0x6, 1, &value));
          break;
        }
        if (op & 8) {
          AccessVariables(*boot, input.U8());
          break;
        }
        SetCmosSwitch(machine, input.U8() & 4);
        continue;
    }
    Check(watch);
  }
  return 0;
}
