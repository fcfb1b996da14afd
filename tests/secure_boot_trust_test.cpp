// What the firmware trusts for Secure Boot stays out of reach of boot code
// and the operating system: the board's access grants, the defaults
// stores, and the Secure Boot modes.
#include <gtest/gtest.h>

#include <optional>

#include "platform/variable_ids.h"
#include "store/store.h"
#include "tests/fixture/store_image.h"
#include "tests/secure_boot_fixture.h"
#include "uefi/guids.h"

namespace system_test {
namespace {

constexpr EFI_GUID kSecureBootAccess = {
    0x40312829, 0x7891, 0x4ABD, {0xB2, 0x00, 0x0C, 0x54, 0x1B, 0x06, 0x19, 0x39}};
constexpr EFI_GUID kSystemAccess = {
    0xE770BB69, 0xBCB4, 0x4D04, {0x9E, 0x97, 0x23, 0xFF, 0x94, 0x56, 0xFE, 0xAC}};
constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;

// A grant lets an unsigned PK replace the owner's only when the firmware's
// drivers set it before ready-to-lock; boot code that creates it later
// (as a Driver#### the OS planted would) is refused and grants nothing.
TEST_F(SecureBootTest, AccessGrantsCountOnlyWhenSetBeforeReadyToLock) {
  EnrollKeys();
  Reboot();
  struct Case {
    const char *what;
    const char16_t *name;
    const EFI_GUID *guid;
    bool before_lock;
    EFI_STATUS grant_write, enroll;
  } cases[] = {
      {"ZorSecureBootAccess before ready-to-lock", u"ZorSecureBootAccess", &kSecureBootAccess, true,
       EFI_SUCCESS, EFI_SUCCESS},
      {"SystemAccess = 0 before ready-to-lock", u"SystemAccess", &kSystemAccess, true, EFI_SUCCESS,
       EFI_SUCCESS},
      {"ZorSecureBootAccess after ready-to-lock", u"ZorSecureBootAccess", &kSecureBootAccess,
       false, EFI_WRITE_PROTECTED, EFI_SECURITY_VIOLATION},
      {"SystemAccess = 0 after ready-to-lock", u"SystemAccess", &kSystemAccess, false,
       EFI_WRITE_PROTECTED, EFI_SECURITY_VIOLATION},
  };
  int second = 100;
  for (const Case &c : cases) {
    Reboot();
    if (!c.before_lock) Boot(platform::BootPhase::kReadyToLock);
    EXPECT_EQ(Write(c.name, *c.guid, kBs, {0}), c.grant_write) << c.what;
    if (c.before_lock) Boot(platform::BootPhase::kReadyToLock);
    const KeyPair &next = c.enroll == EFI_SUCCESS ? Stranger() : Pk();
    EXPECT_EQ(Put(u"PK", gEfiGlobalVariableGuid, kAuth, CertList(next), nullptr, ++second),
              c.enroll)
        << c.what;
    // The owner's PK back for the next case, signed as any owner may.
    if (c.enroll == EFI_SUCCESS) {
      ASSERT_EQ(Put(u"PK", gEfiGlobalVariableGuid, kAuth, CertList(Pk()), nullptr, ++second),
                EFI_SUCCESS);
    }
  }
  // Once the firmware has set it, what stays possible from outside: a
  // deletion revokes, and a SystemAccess that does not grant may be written.
  Reboot();
  ASSERT_EQ(Write(u"SystemAccess", kSystemAccess, kBs, {0}), EFI_SUCCESS);
  Boot(platform::BootPhase::kReadyToLock);
  EXPECT_EQ(Write(u"SystemAccess", kSystemAccess, kBs, {1}), EFI_SUCCESS);
  EXPECT_EQ(Write(u"SystemAccess", kSystemAccess, kBs, {0}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Write(u"SystemAccess", kSystemAccess, kBs, {}), EFI_SUCCESS);
  EXPECT_EQ(Put(u"PK", gEfiGlobalVariableGuid, kAuth, CertList(Stranger()), nullptr, ++second),
            EFI_SECURITY_VIOLATION);
}

// A "MfgDefaults" holding the OS's PK and KEK, planted in flash as no
// write could store it: in a manufacturing-defaults boot it shadows what
// reads see, but the keys that verify writes stay the owner's.
TEST_F(SecureBootTest, KeysThatVerifyNeverComeFromADefaultsStore) {
  EnrollKeys();
  const UINT8 kAuthRecord = RECORD_FLAG_VALID | RECORD_FLAG_RUNTIME | RECORD_FLAG_AUTH_WRITE;
  const fixture::Trailer time_based{.flags = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS,
                                    .stamp = 1};
  fixture::StoreImage planted(0x1000);
  for (const char16_t *key : {u"PK", u"KEK"}) {
    planted.Put(fixture::Head{.name = key,
                              .guid = gEfiGlobalVariableGuid,
                              .data = CertList(Stranger()),
                              .flags = kAuthRecord,
                              .full_guid = true,
                              .trailer = time_based});
  }
  const Bytes record = fixture::HeadRecordBytes(fixture::Head{.name = gMfgDefaultsName,
                                                              .guid = gDefaultsVariableGuid,
                                                              .data = planted.bytes,
                                                              .flags = RECORD_FLAG_VALID,
                                                              .full_guid = true},
                                                0);
  const size_t area = flash.AreaState(flash.MainOffset()) == platform::kAreaStateInUse
                          ? flash.MainOffset()
                          : flash.SpareOffset();
  StoreDescriptor *main = gStoreSet.MainStore;
  flash.Part().Load(area + static_cast<size_t>(main->WriteCursor - main->StoreBase), record);
  Host().Options().nvram_mode_flags = NVRAM_MODE_MFG_DEFAULTS;
  Reboot();
  ASSERT_EQ(Read(u"PK", gEfiGlobalVariableGuid).data, CertList(Stranger()))
      << "the planted defaults store is not in the set";

  EXPECT_EQ(Byte(u"SetupMode", gEfiGlobalVariableGuid), 0);
  EXPECT_EQ(Put(u"KEK", gEfiGlobalVariableGuid, kAuth, CertList(Stranger()), &Stranger(), 50),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Put(u"db", gEfiImageSecurityDatabaseGuid, kAuth | kAppend, CertList(Stranger()),
                &Stranger(), 50),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Put(u"KEK", gEfiGlobalVariableGuid, kAuth, CertList(Kek()), &Pk(), 50), EFI_SUCCESS);
}

}  // namespace
}  // namespace system_test
