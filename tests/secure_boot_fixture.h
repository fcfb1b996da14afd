// A board provisioned as the factory leaves it for Secure Boot (the setup
// settings behind the CMOS manufacturing switch, setup mode), with the keys,
// signature lists and signed writes the Secure Boot tests use.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "cli/formats/signing.h"
#include "platform/variable_ids.h"
#include "tests/support/test_keys.h"
#include "tests/system_fixture.h"
#include "uefi/guids.h"

namespace system_test {

using test_keys::KeyPair;

inline constexpr UINT32 kAuth = 0x27;  // NV|BS|RT|AT
inline constexpr UINT32 kAppend = EFI_VARIABLE_APPEND_WRITE;
inline constexpr EFI_GUID kOwner = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
inline constexpr EFI_GUID kOtherOwner = {
    0x99999999, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

inline const KeyPair &Pk() { return test_keys::Shared("test PK"); }
inline const KeyPair &Kek() { return test_keys::Shared("test KEK"); }
inline const KeyPair &Db() { return test_keys::Shared("test db"); }
inline const KeyPair &Dbr() { return test_keys::Shared("test dbr"); }
inline const KeyPair &Stranger() { return test_keys::Shared("stranger"); }

inline void Append(Bytes &out, const void *data, size_t size) {
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  out.insert(out.end(), bytes, bytes + size);
}
// Copies the value's bytes as they lie in memory, so the result is little-endian only on a
// little-endian host.
inline void AppendLe32(Bytes &out, uint32_t value) { Append(out, &value, 4); }

// One EFI_SIGNATURE_LIST of the given type and entries (each owner + data).
inline Bytes SignatureList(const EFI_GUID &type, const std::vector<Bytes> &entries,
                           const EFI_GUID &owner = kOwner) {
  const uint32_t size = entries.empty() ? 16 : static_cast<uint32_t>(16 + entries[0].size());
  Bytes out;
  Append(out, &type, sizeof(type));
  AppendLe32(out, static_cast<uint32_t>(28 + size * entries.size()));
  AppendLe32(out, 0);
  AppendLe32(out, size);
  for (const Bytes &entry : entries) {
    Append(out, &owner, sizeof(owner));
    out.insert(out.end(), entry.begin(), entry.end());
  }
  return out;
}
inline Bytes CertList(const KeyPair &pair, const EFI_GUID &owner = kOwner) {
  return SignatureList(gEfiCertX509Guid, {pair.der}, owner);
}
inline Bytes HashList(std::vector<Bytes> hashes) {
  return SignatureList(gEfiCertSha256Guid, hashes);
}

// Counts seconds from the start of 1 January 2024, so 86461 is 2 January, 00:01:01. The month
// stays January, which limits the argument to less than 31 days.
inline EFI_TIME Time(int second_of_2024) {
  EFI_TIME time{};
  time.Year = 2024;
  time.Month = 1;
  time.Day = 1 + second_of_2024 / 86400;
  time.Hour = (second_of_2024 / 3600) % 24;
  time.Minute = (second_of_2024 / 60) % 60;
  time.Second = second_of_2024 % 60;
  return time;
}

inline Bytes Signed(std::u16string_view name, const EFI_GUID &guid, UINT32 attributes,
                    const Bytes &payload, const KeyPair *signer, const EFI_TIME &time) {
  cli::Signer s;
  if (signer != nullptr) s = signer->AsSigner();
  return *cli::TimeBasedWrite(name, guid, attributes, time, payload,
                              signer != nullptr ? &s : nullptr);
}

class SecureBootTest : public SystemTest {
 protected:
  // The factory's provisioning: the setup settings (behind the CMOS
  // manufacturing switch) and setup mode; then a fresh boot.
  void SetUp() override {
    SystemTest::SetUp();
    Boot(platform::BootPhase::kDriverStarted);
    SetCmos(0x04);
    ASSERT_EQ(
        Write(u"SecureBootSetup", platform::kSecureBootSetupGuid, kNvBsRt, {0, 1, 1, 1, 4, 4, 4}),
        EFI_SUCCESS);
    SetCmos(0);
    if (initial_mode_) {
      ASSERT_EQ(
          Write(u"DeploymentModeNv", platform::kDeploymentModeNvGuid, kNvBsRt, {*initial_mode_}),
          EFI_SUCCESS);
    }
    Reboot();
  }

  // The index port selects the CMOS byte, so it must be written before the data port.
  void SetCmos(uint8_t value) {
    machine.Cmos().Write(platform::Cmos::kIndexPort, 0x78);
    machine.Cmos().Write(platform::Cmos::kDataPort, value);
  }
  void Reboot() {
    Host().PowerCycle();
    Boot(platform::BootPhase::kDriverStarted);
  }

  EFI_STATUS Put(std::u16string_view name, const EFI_GUID &guid, UINT32 attributes,
                 const Bytes &payload, const KeyPair *signer, int second) {
    return Write(name, guid, attributes,
                 Signed(name, guid, attributes, payload, signer, Time(second)));
  }
  // db (one certificate), KEK and PK, in the order that ends in user mode.
  void EnrollKeys() {
    ASSERT_EQ(Put(u"db", gEfiImageSecurityDatabaseGuid, kAuth, CertList(Db()), &Kek(), 10),
              EFI_SUCCESS);
    ASSERT_EQ(Put(u"KEK", gEfiGlobalVariableGuid, kAuth, CertList(Kek()), &Pk(), 10), EFI_SUCCESS);
    ASSERT_EQ(Put(u"PK", gEfiGlobalVariableGuid, kAuth, CertList(Pk()), &Pk(), 10), EFI_SUCCESS);
  }
  std::optional<uint8_t> Byte(std::u16string_view name, const EFI_GUID &guid) {
    auto value = Read(name, guid);
    if (value.status != EFI_SUCCESS || value.data.empty()) return std::nullopt;
    return value.data[0];
  }

  std::optional<uint8_t> initial_mode_ = 1;
};

}  // namespace system_test
