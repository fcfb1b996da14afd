// What the firmware trusts for Secure Boot stays out of reach of boot code
// and the operating system: the board's access grants, the defaults
// stores, and the Secure Boot modes.
#include <gtest/gtest.h>

#include <optional>

#include "auth/secure_boot.h"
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
      {"ZorSecureBootAccess after ready-to-lock", u"ZorSecureBootAccess", &kSecureBootAccess, false,
       EFI_WRITE_PROTECTED, EFI_SECURITY_VIOLATION},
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

// Every transition between the four Secure Boot modes, and every refused
// one: each row starts from its mode, made as the owner would, and ends in
// the mode the row names, with the variables that show it.
enum class Mode { kSetup, kUser, kAudit, kDeployed };
enum class Event {
  kAuditMode,      // AuditMode := value
  kDeployedMode,   // DeployedMode := value
  kEnrollPk,       // PK written (signed with its key where a PK is enrolled)
  kDeletePk,       // PK deleted, signed with its key
  kLeaveDeployed,  // the board's own offline way out of deployed mode
};
enum class When { kPreBoot, kAfterReadyToBoot, kAfterExitBootServices };

struct Transition {
  const char *what;
  Mode from;
  Event event;
  uint8_t value;
  When when;
  EFI_STATUS status;
  Mode to;
};

class ModeTransitionTest : public SecureBootTest {
 protected:
  void Enter(Mode mode) {
    if (mode == Mode::kSetup) return;
    if (mode == Mode::kAudit) {
      ASSERT_EQ(Write(u"AuditMode", gEfiGlobalVariableGuid, kBsRt, {1}), EFI_SUCCESS);
    } else {
      EnrollKeys();
      if (mode == Mode::kDeployed) {
        ASSERT_EQ(Write(u"DeployedMode", gEfiGlobalVariableGuid, kBsRt, {1}), EFI_SUCCESS);
      }
    }
    Reboot();  // the mode holds across a boot
  }
  EFI_STATUS Run(Event event, uint8_t value) {
    switch (event) {
      case Event::kAuditMode:
        return Write(u"AuditMode", gEfiGlobalVariableGuid, kBsRt, {value});
      case Event::kDeployedMode:
        return Write(u"DeployedMode", gEfiGlobalVariableGuid, kBsRt, {value});
      case Event::kEnrollPk:
        return Put(u"PK", gEfiGlobalVariableGuid, kAuth, CertList(Pk()), &Pk(), 20);
      case Event::kDeletePk:
        return Put(u"PK", gEfiGlobalVariableGuid, kAuth, {}, &Pk(), 20);
      case Event::kLeaveDeployed:
        return LeaveDeployedMode();
    }
    return EFI_ABORTED;
  }
  void ExpectMode(Mode mode, const char *what) {
    struct Shown {
      uint8_t deployment, setup, audit, deployed;
      bool pk;
    };
    const Shown shown[] = {
        {1, 1, 0, 0, false}, {0, 0, 0, 0, true}, {2, 1, 1, 0, false}, {3, 0, 0, 1, true}};
    const Shown &want = shown[static_cast<int>(mode)];
    EXPECT_EQ(Byte(u"DeploymentModeNv", platform::kDeploymentModeNvGuid), want.deployment) << what;
    EXPECT_EQ(Byte(u"SetupMode", gEfiGlobalVariableGuid), want.setup) << what;
    EXPECT_EQ(Byte(u"AuditMode", gEfiGlobalVariableGuid), want.audit) << what;
    EXPECT_EQ(Byte(u"DeployedMode", gEfiGlobalVariableGuid), want.deployed) << what;
    EXPECT_EQ(Read(u"PK", gEfiGlobalVariableGuid).status == EFI_SUCCESS, want.pk) << what;
  }
};

TEST_F(ModeTransitionTest, EveryTransitionAndEveryRefusal) {
  using M = Mode;
  using E = Event;
  const When pre = When::kPreBoot, rtb = When::kAfterReadyToBoot,
             ebs = When::kAfterExitBootServices;
  const EFI_STATUS ok = EFI_SUCCESS, no = EFI_WRITE_PROTECTED, bad = EFI_INVALID_PARAMETER;
  const Transition table[] = {
      {"setup: PK enrolled", M::kSetup, E::kEnrollPk, 0, pre, ok, M::kUser},
      {"setup: AuditMode 1", M::kSetup, E::kAuditMode, 1, pre, ok, M::kAudit},
      {"setup: AuditMode 1 after ready-to-boot", M::kSetup, E::kAuditMode, 1, rtb, no, M::kSetup},
      {"setup: AuditMode 0", M::kSetup, E::kAuditMode, 0, pre, bad, M::kSetup},
      {"setup: DeployedMode 1", M::kSetup, E::kDeployedMode, 1, pre, no, M::kSetup},
      {"setup: the way out of deployed mode", M::kSetup, E::kLeaveDeployed, 0, pre, EFI_NOT_READY,
       M::kSetup},
      {"user: PK deleted", M::kUser, E::kDeletePk, 0, pre, ok, M::kSetup},
      {"user: PK replaced", M::kUser, E::kEnrollPk, 0, pre, ok, M::kUser},
      {"user: AuditMode 1 deletes PK", M::kUser, E::kAuditMode, 1, pre, ok, M::kAudit},
      {"user: AuditMode 1 after ready-to-boot", M::kUser, E::kAuditMode, 1, rtb, no, M::kUser},
      {"user: DeployedMode 1", M::kUser, E::kDeployedMode, 1, pre, ok, M::kDeployed},
      {"user: DeployedMode 1 after ready-to-boot", M::kUser, E::kDeployedMode, 1, rtb, ok,
       M::kDeployed},
      {"user: DeployedMode 1 after exit of boot services", M::kUser, E::kDeployedMode, 1, ebs, no,
       M::kUser},
      {"user: DeployedMode 0", M::kUser, E::kDeployedMode, 0, pre, bad, M::kUser},
      {"user: DeployedMode 2", M::kUser, E::kDeployedMode, 2, pre, bad, M::kUser},
      {"audit: PK enrolled", M::kAudit, E::kEnrollPk, 0, pre, ok, M::kDeployed},
      {"audit: AuditMode 1", M::kAudit, E::kAuditMode, 1, pre, no, M::kAudit},
      {"audit: AuditMode 0", M::kAudit, E::kAuditMode, 0, pre, bad, M::kAudit},
      {"audit: DeployedMode 1", M::kAudit, E::kDeployedMode, 1, pre, no, M::kAudit},
      {"deployed: PK deleted", M::kDeployed, E::kDeletePk, 0, pre, no, M::kDeployed},
      {"deployed: PK replaced", M::kDeployed, E::kEnrollPk, 0, pre, ok, M::kDeployed},
      {"deployed: AuditMode 1", M::kDeployed, E::kAuditMode, 1, pre, no, M::kDeployed},
      {"deployed: DeployedMode 0", M::kDeployed, E::kDeployedMode, 0, pre, bad, M::kDeployed},
      {"deployed: DeployedMode 1", M::kDeployed, E::kDeployedMode, 1, pre, no, M::kDeployed},
      {"deployed: the way out", M::kDeployed, E::kLeaveDeployed, 0, pre, ok, M::kUser},
      {"deployed: the way out after exit of boot services", M::kDeployed, E::kLeaveDeployed, 0, ebs,
       ok, M::kUser},
  };
  for (const Transition &t : table) {
    SCOPED_TRACE(t.what);
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(Enter(t.from));
    if (t.when == When::kAfterReadyToBoot) Boot(platform::BootPhase::kReadyToBoot);
    if (t.when == When::kAfterExitBootServices) Boot(platform::BootPhase::kExitBootServices);
    EXPECT_EQ(Run(t.event, t.value), t.status);
    ExpectMode(t.to, "right after");
    Reboot();
    ExpectMode(t.to, "after a boot");
  }
}

}  // namespace
}  // namespace system_test
