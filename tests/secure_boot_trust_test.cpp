// What the firmware trusts for Secure Boot stays out of reach of boot code
// and the operating system: the board's access grants, the defaults
// stores, and the Secure Boot modes.
#include <gtest/gtest.h>

#include <optional>

#include "platform/variable_ids.h"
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

}  // namespace
}  // namespace system_test
