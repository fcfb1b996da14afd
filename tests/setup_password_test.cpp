// Setup passwords through the communication buffer: the pseudo-variables,
// the lock mailbox, the locked-state write guard and what the SMM tables
// let other drivers change. The life cycle as a whole runs in the tool's
// shell session (tests/board_cli.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "board/setup_password.h"
#include "platform/setup_browser.h"
#include "platform/variable_ids.h"
#include "smm/variable_protocol.h"
#include "store/store.h"
#include "tests/system_fixture.h"
#include "uefi/guids.h"

namespace system_test {
namespace {

constexpr EFI_STATUS kDone = PASSWORD_REQUEST_DONE;

// UTF-16LE text, with its null unit unless told otherwise.
Bytes Utf16(std::u16string_view text, bool null = true) {
  Bytes bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  if (null) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// The stored form as the setup browser makes it.
Bytes Scrambled(const Bytes &password) { return platform::StoredPassword(password); }

class SetupPasswordTest : public SystemTest {
 protected:
  // A board as its setup leaves it: "Setup" with the protection switch,
  // an empty "ZORUIBSetup".
  void Provision(uint8_t protection) {
    Boot(platform::BootPhase::kDriverStarted);
    Bytes setup(SETUP_VARIABLE_READ_SIZE, 0);
    setup[SETUP_PROTECTION_SWITCH_OFFSET] = protection;
    ASSERT_EQ(Write(u"Setup", gSetupVariableGuid, kNvBsRt, setup), EFI_SUCCESS);
    ASSERT_EQ(Write(u"ZORUIBSetup", gSetupBrowserStateGuid, kNvBsRt, platform::BrowserState()),
              EFI_SUCCESS);
  }
  EFI_STATUS Pseudo(std::u16string_view name, const Bytes &data) {
    return Write(name, gSetupPasswordGuid, kNvBsRt, data);
  }
  EFI_STATUS Check(const Bytes &data) { return Pseudo(u"$SETUPPASSWD", data); }
  EFI_STATUS InstallAdmin(const Bytes &data) { return Pseudo(u"$SETADMINPASSWD", data); }
  EFI_STATUS Mailbox(UINT64 value, UINT32 attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS) {
    Bytes data(8);
    std::memcpy(data.data(), &value, 8);
    return Write(u"NvLockMailbox", gNvLockMailboxGuid, attributes, data);
  }
  // The lock state as the next request finds it (the mailbox is read back
  // at every request).
  bool Locked() {
    EXPECT_EQ(Write(u"Probe", kVendor, kBsRt, {1}), EFI_SUCCESS);
    return PasswordLocked;
  }
  void Reboot() {
    Host().PowerCycle();
    Boot(platform::BootPhase::kDriverStarted);
  }
  Bytes BrowserState() { return Read(u"ZORUIBSetup", gSetupBrowserStateGuid).data; }
  void *Table(const EFI_GUID &guid) { return machine.Smm().Tables().Find(guid); }
};

// Sizes are taken after one trailing null unit is dropped: 6 to 40 bytes.
TEST_F(SetupPasswordTest, PasswordSizes) {
  struct Case {
    const char *what;
    Bytes install;
    EFI_STATUS status;
    Bytes stored_from;  // the password as the scramble saw it
  };
  Bytes forty = Utf16(u"abcdefghijklmnopqrst", false);
  Bytes odd = Utf16(u"abcdefghijklmnopqrs", false);  // 38 bytes, then a null unit at 19 ...
  Bytes odd_data = odd;
  odd_data.insert(odd_data.end(), {0, 0, 0x41});  // ... and one byte more: 41 bytes
  const Case cases[] = {
      {"40 bytes and a null unit", Utf16(u"abcdefghijklmnopqrst"), kDone, forty},
      {"41 bytes, the unit at index 19 null", odd_data, kDone,
       Bytes(odd_data.begin(), odd_data.end() - 2)},
      {"6 bytes", Utf16(u"abc", false), kDone, Utf16(u"abc", false)},
      {"4 bytes and a null unit", Utf16(u"ab"), EFI_INVALID_PARAMETER, {}},
      {"42 bytes", Utf16(u"abcdefghijklmnopqrstu", false), EFI_INVALID_PARAMETER, {}},
  };
  Provision(1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Write(u"ZORUIBSetup", gSetupBrowserStateGuid, kNvBsRt, platform::BrowserState()),
              EFI_SUCCESS);
    EXPECT_EQ(InstallAdmin(c.install), c.status);
    EXPECT_EQ(BrowserState(), c.status == kDone
                                  ? platform::BrowserState({}, Scrambled(c.stored_from))
                                  : platform::BrowserState());
    if (c.status == kDone) EXPECT_EQ(Check(c.install), kDone);
  }
}

// With no password installed only six zero bytes pass; anything else locks.
TEST_F(SetupPasswordTest, NoPasswordInstalled) {
  Provision(1);
  EXPECT_EQ(Check(Bytes(6)), kDone);
  EXPECT_FALSE(Locked());
  for (const Bytes &data : {Bytes(8), Utf16(u"abc", false)}) {
    EXPECT_EQ(Check(data), EFI_NOT_READY);
    EXPECT_TRUE(Locked());
    EXPECT_EQ(Check(Bytes(6)), kDone);
  }
  // The user password is a password too; a check of any field unlocks.
  EXPECT_EQ(Pseudo(u"$SETUSERPASSWD", Utf16(u"user01")), kDone);
  EXPECT_EQ(Check(Bytes(6)), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Pseudo(u"$SETUPPASSWDANY", Utf16(u"user01")), kDone);
  EXPECT_EQ(Read(u"ZORUIBSetup", gSetupBrowserStateGuid).data.size(), 81u);
}

TEST_F(SetupPasswordTest, ProtectionOff) {
  Provision(0);
  Reboot();  // the first requests above found no "Setup" and counted it as on
  for (const char16_t *name :
       {u"$SETUPPASSWD", u"$SETUPPASSWDANY", u"$SETADMINPASSWD", u"$SETUSERPASSWD"})
    EXPECT_EQ(Pseudo(name, Utf16(u"secret1")), EFI_NOT_STARTED);
  EXPECT_EQ(BrowserState(), platform::BrowserState());
  // The mailbox is a plain variable then, and nothing is published.
  EXPECT_EQ(Mailbox(1, kBsRt), EFI_SUCCESS);
  EXPECT_EQ(Table(gPasswordEnforcementTableGuid), nullptr);
  EXPECT_EQ(Table(gWriteGuardEnableTableGuid), nullptr);
  // The switch holds for the boot, whatever "Setup" becomes.
  Bytes on(SETUP_VARIABLE_READ_SIZE, 0);
  on[SETUP_PROTECTION_SWITCH_OFFSET] = 1;
  ASSERT_EQ(Write(u"Setup", gSetupVariableGuid, kNvBsRt, on), EFI_SUCCESS);
  EXPECT_EQ(InstallAdmin(Utf16(u"secret1")), EFI_NOT_STARTED);
}

TEST_F(SetupPasswordTest, Mailbox) {
  Provision(1);
  EXPECT_EQ(Mailbox(1, kBsRt), EFI_ACCESS_DENIED);
  EXPECT_FALSE(Locked());
  EXPECT_EQ(Mailbox(1), EFI_SUCCESS);
  EXPECT_TRUE(Locked());
  EXPECT_EQ(Mailbox(0), EFI_SUCCESS);
  EXPECT_FALSE(Locked());
  // The service mirrors its own lock into the mailbox.
  EXPECT_EQ(Check(Bytes(8)), EFI_NOT_READY);
  platform::VariableClient::Value mailbox = Read(u"NvLockMailbox", gNvLockMailboxGuid);
  EXPECT_EQ(mailbox.attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  EXPECT_EQ(mailbox.data, (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
}

// Locked and armed: essential variables change only by time-based
// authenticated writes; the memory-overwrite variables and a stepped
// counter pass.
TEST_F(SetupPasswordTest, LockedWriteGuard) {
  Provision(1);
  ASSERT_EQ(Write(u"MonotonicCounter", gMonotonicCounterGuid, kNvBsRt, {5, 0, 0, 0}), EFI_SUCCESS);
  ASSERT_EQ(InstallAdmin(Utf16(u"secret1")), kDone);
  ASSERT_EQ(Check(Utf16(u"wrong01")), EFI_SECURITY_VIOLATION);
  const Bytes pk = {1, 2, 3};
  // Not armed yet: nothing guarded.
  EXPECT_EQ(Write(u"ConOut", gEfiGlobalVariableGuid, kNvBsRt, {9}), EFI_SUCCESS);
  ASSERT_EQ(Client().ArmWriteGuard(), EFI_SUCCESS);
  EXPECT_EQ(Client().ArmWriteGuard(), EFI_ALREADY_STARTED);

  struct Case {
    const char16_t *name;
    EFI_GUID guid;
    UINT32 attributes;
    Bytes data;
    EFI_STATUS status;
  };
  const Case cases[] = {
      // Unsigned deletions of the keys (data in any other form fails the
      // attribute rules before the hooks).
      {u"PK", gEfiGlobalVariableGuid, kNvBsRt, {}, EFI_SECURITY_VIOLATION},
      {u"db", gEfiImageSecurityDatabaseGuid, kNvBsRt, {}, EFI_SECURITY_VIOLATION},
      {u"ConOut", gEfiGlobalVariableGuid, kNvBsRt, pk, EFI_SECURITY_VIOLATION},
      {u"SecureBootSetup", platform::kSecureBootSetupGuid, kNvBsRt, Bytes(7),
       EFI_SECURITY_VIOLATION},
      {u"StdDefaults", gDefaultsVariableGuid, kNvBs, pk, EFI_SECURITY_VIOLATION},
      {u"MemoryOverwriteRequestControl",
       gEfiMemoryOverwriteControlDataGuid,
       kNvBsRt,
       {0},
       EFI_SUCCESS},
      {u"MonotonicCounter", gMonotonicCounterGuid, kNvBsRt, {7, 0, 0, 0}, EFI_SECURITY_VIOLATION},
      {u"MonotonicCounter", gMonotonicCounterGuid, kNvBsRt, Bytes(8), EFI_SECURITY_VIOLATION},
      {u"MonotonicCounter", gMonotonicCounterGuid, kNvBsRt, {6, 0, 0, 0}, EFI_SUCCESS},
      {u"Timeout", gEfiGlobalVariableGuid, kNvBsRt, {3, 0}, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Write(c.name, c.guid, c.attributes, c.data), c.status)
        << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
  }
  // A time-based write goes on to its verification, which judges it.
  EXPECT_NE(Write(u"PK", gEfiGlobalVariableGuid, 0x27, pk), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Read(u"PK", gEfiGlobalVariableGuid).status, EFI_NOT_FOUND);

  // Other SMM drivers turn the guard off through the published byte ...
  auto *enable = static_cast<uint8_t *>(Table(gWriteGuardEnableTableGuid));
  ASSERT_NE(enable, nullptr);
  *enable = 0;
  EXPECT_EQ(Write(u"ConOut", gEfiGlobalVariableGuid, kNvBsRt, pk), EFI_SUCCESS);
  *enable = 1;
  EXPECT_EQ(Write(u"ConOut", gEfiGlobalVariableGuid, kNvBsRt, {4}), EFI_SECURITY_VIOLATION);
  // ... or suspend enforcement: no guard, and the mailbox is not read back.
  auto *enforcement =
      static_cast<EFI_STATUS(EFIAPI **)(BOOLEAN)>(Table(gPasswordEnforcementTableGuid));
  ASSERT_NE(enforcement, nullptr);
  EXPECT_EQ((*enforcement)(FALSE), EFI_SUCCESS);
  EXPECT_EQ(Write(u"ConOut", gEfiGlobalVariableGuid, kNvBsRt, {4}), EFI_SUCCESS);
  EXPECT_EQ(Mailbox(0), EFI_SUCCESS);
  EXPECT_TRUE(Locked());
  EXPECT_EQ((*enforcement)(TRUE), EFI_SUCCESS);
  EXPECT_FALSE(Locked());  // the mailbox's 0 is read back
}

// An unreadable counter cannot be stepped while guarded.
TEST_F(SetupPasswordTest, CounterMissing) {
  Provision(1);
  ASSERT_EQ(Mailbox(1), EFI_SUCCESS);
  ASSERT_EQ(Client().ArmWriteGuard(), EFI_SUCCESS);
  EXPECT_EQ(Write(u"MonotonicCounter", gMonotonicCounterGuid, kNvBsRt, {1, 0, 0, 0}),
            EFI_SECURITY_VIOLATION);
}

// A stored password reaches the boot-time half's copy of the main store,
// as any successful write does.
TEST_F(SetupPasswordTest, StoredPasswordRefreshesTheBootTimeCopy) {
  Provision(1);
  Half().ClearRefreshed();
  ASSERT_EQ(InstallAdmin(Utf16(u"secret1")), kDone);
  EXPECT_EQ(Half().Refreshed() & 1, 1);
  const Bytes stored = Scrambled(Utf16(u"secret1", false));
  const auto image = Half().MainImage();
  EXPECT_NE(std::search(image.begin(), image.end(), stored.begin(), stored.end()), image.end());
}

// After the requests no byte of SMRAM holds a password as the caller sent
// it: the copies the service made are cleared before they go back.
TEST_F(SetupPasswordTest, NoCopyLeftInSmram) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "free SMRAM is poisoned under AddressSanitizer";
#endif
  Provision(1);
  const Bytes admin = Utf16(u"Q7#kz!Wm9p");
  const Bytes wrong = Utf16(u"Q7#kz!Wm9x");
  ASSERT_EQ(InstallAdmin(admin), kDone);
  ASSERT_EQ(Check(wrong), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(Check(admin), kDone);
  const auto *smram = reinterpret_cast<const uint8_t *>(Smram().Base());
  const auto *end = smram + Smram().Size();
  for (const Bytes *secret : {&admin, &wrong}) {
    const Bytes text(secret->begin(), secret->end() - 2);
    EXPECT_EQ(std::search(smram, end, text.begin(), text.end()), end);
  }
}

// A correct check after two counted failures unlocks and starts the count
// again: three more counted failures are needed for the lockout.
TEST_F(SetupPasswordTest, CorrectCheckResetsTheCount) {
  Provision(1);
  const Bytes admin = Utf16(u"secret1");
  ASSERT_EQ(InstallAdmin(admin), kDone);
  for (UINT16 count : {0, 1, 2}) {
    EXPECT_EQ(Check(Utf16(u"wrong01")), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(PasswordRetryCount, count);
  }
  EXPECT_EQ(Check(admin), kDone);
  EXPECT_EQ(PasswordRetryCount, 0);
  EXPECT_FALSE(Locked());
  for (UINT16 count : {0, 1, 2}) {
    EXPECT_EQ(Check(Utf16(u"wrong01")), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(PasswordRetryCount, count);
  }
  EXPECT_EQ(Check(admin), kDone);
}

// Under the password GUID only the four requests exist: any other name is
// refused and its data (a mistyped request carries a password) never
// reaches a store, with protection on or off.
TEST_F(SetupPasswordTest, NothingIsStoredUnderThePasswordGuid) {
  const Bytes secret = Utf16(u"Q7kzWm9p");
  const Bytes text(secret.begin(), secret.end() - 2);
  for (uint8_t protection : {1, 0}) {
    SCOPED_TRACE(protection);
    if (protection == 1) {
      Provision(1);
    } else {
      Bytes off(SETUP_VARIABLE_READ_SIZE, 0);
      ASSERT_EQ(Write(u"Setup", gSetupVariableGuid, kNvBsRt, off), EFI_SUCCESS);
      Reboot();
    }
    for (const char16_t *name :
         {u"$SETUPPASSWORD", u"$setuppasswd", u"SETUPPASSWD", u"$SETUPPASSWD ", u"X"}) {
      EXPECT_EQ(Pseudo(name, secret), EFI_INVALID_PARAMETER);
      EXPECT_EQ(Write(name, gSetupPasswordGuid, kBsRt, secret), EFI_INVALID_PARAMETER);
      EXPECT_EQ(Read(name, gSetupPasswordGuid).status, EFI_NOT_FOUND);
    }
    const Bytes image = InUseArea();
    EXPECT_EQ(std::search(image.begin(), image.end(), text.begin(), text.end()), image.end());
  }
}

// A browser state that cannot be read, or is not 81 bytes, holds a
// password nothing matches, whatever this boot has seen; a missing one
// counts as no password before ready-to-boot, unless this boot saw one.
TEST_F(SetupPasswordTest, DamagedBrowserStateMatchesNothing) {
  Provision(1);
  const Bytes admin = Utf16(u"secret1");
  const Bytes good = platform::BrowserState({}, Scrambled(Utf16(u"secret1", false)));
  struct Case {
    const char *what;
    Bytes state;  // empty: deleted
  };
  const Case cases[] = {
      {"82 bytes", Bytes(82, 0)},
      {"80 bytes", Bytes(80, 0)},
      {"deleted", {}},
  };
  ASSERT_EQ(InstallAdmin(admin), kDone);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Write(u"ZORUIBSetup", gSetupBrowserStateGuid, kNvBsRt, c.state), EFI_SUCCESS);
    EXPECT_EQ(Check(Bytes(6)), EFI_SECURITY_VIOLATION);
    EXPECT_TRUE(Locked());
    ASSERT_EQ(Write(u"ZORUIBSetup", gSetupBrowserStateGuid, kNvBsRt, good), EFI_SUCCESS);
    EXPECT_EQ(Check(admin), kDone);
  }
  // A new boot that has not seen the password, setup unlocked: a damaged
  // state still matches nothing.
  for (const Bytes &state : {Bytes(82, 0), Bytes(80, 0)}) {
    SCOPED_TRACE(state.size());
    ASSERT_EQ(Write(u"ZORUIBSetup", gSetupBrowserStateGuid, kNvBsRt, state), EFI_SUCCESS);
    Reboot();
    EXPECT_EQ(Check(Bytes(6)), EFI_SECURITY_VIOLATION);
  }
  // A board whose setup browser never made the state: six zero bytes
  // unlock, even after setup was locked.
  ASSERT_EQ(Write(u"ZORUIBSetup", gSetupBrowserStateGuid, kNvBsRt, {}), EFI_SUCCESS);
  Reboot();
  ASSERT_EQ(Mailbox(1), EFI_SUCCESS);
  EXPECT_EQ(Check(Bytes(6)), kDone);
  EXPECT_FALSE(Locked());
}

// The installer writes only into the browser's 81 bytes, the size the
// check reads a password from: an 80-byte state with the administrator
// field in place takes no password, and opens nothing at the next boot.
TEST_F(SetupPasswordTest, InstallerWritesOnlyWhatTheCheckReads) {
  Provision(1);
  Bytes eighty = platform::BrowserState();
  eighty.pop_back();
  ASSERT_EQ(Write(u"ZORUIBSetup", gSetupBrowserStateGuid, kNvBsRt, eighty), EFI_SUCCESS);
  EXPECT_EQ(InstallAdmin(Utf16(u"secret1")), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(BrowserState(), eighty);
  // A password the browser wrote into 80 bytes fails closed.
  Bytes held = platform::BrowserState({}, Scrambled(Utf16(u"secret1", false)));
  held.pop_back();
  ASSERT_EQ(Write(u"ZORUIBSetup", gSetupBrowserStateGuid, kNvBsRt, held), EFI_SUCCESS);
  Reboot();
  EXPECT_EQ(Check(Bytes(6)), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(InstallAdmin(Utf16(u"attacker1")), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(BrowserState(), held);
}

// From ready-to-boot on the callers are code the board did not write:
// without a password installed nothing unlocks setup and none can be
// installed, so the write guard stays on. Before it the board's setup
// browser unlocks with six zero bytes as always.
TEST_F(SetupPasswordTest, NoPasswordNothingUnlocksAfterReadyToBoot) {
  Provision(1);
  ASSERT_EQ(Write(u"ConOut", gEfiGlobalVariableGuid, kNvBsRt, {1}), EFI_SUCCESS);
  for (platform::BootPhase phase : {platform::BootPhase::kReadyToBoot,
                                    platform::BootPhase::kRuntime}) {
    SCOPED_TRACE(static_cast<int>(phase));
    EXPECT_EQ(Check(Bytes(6)), kDone);
    ASSERT_EQ(Client().ArmWriteGuard(), EFI_SUCCESS);
    Boot(phase);
    EXPECT_EQ(Check(Bytes(6)), EFI_WRITE_PROTECTED);
    EXPECT_TRUE(PasswordLocked);
    EXPECT_EQ(Write(u"ConOut", gEfiGlobalVariableGuid, kNvBsRt, {0}), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(InstallAdmin(Utf16(u"attacker1")), EFI_WRITE_PROTECTED);
    EXPECT_EQ(Pseudo(u"$SETUSERPASSWD", Utf16(u"attacker1")), EFI_WRITE_PROTECTED);
    Reboot();
    EXPECT_EQ(BrowserState(), platform::BrowserState());
  }
}

// With a password installed, from ready-to-boot on: setup locks whether or
// not the boot manager locked it, the mailbox only locks, the stored form
// and the browser state are out of reach, and the owner's password still
// unlocks and changes the password.
TEST_F(SetupPasswordTest, PasswordAfterReadyToBoot) {
  const Bytes admin = Utf16(u"secret1");
  const Bytes stored = Scrambled(Utf16(u"secret1", false));
  Provision(1);
  ASSERT_EQ(InstallAdmin(admin), kDone);
  for (bool locked_by_boot_manager : {true, false}) {
    SCOPED_TRACE(locked_by_boot_manager);
    Reboot();
    if (locked_by_boot_manager) ASSERT_EQ(Mailbox(1), EFI_SUCCESS);
    ASSERT_EQ(Client().ArmWriteGuard(), EFI_SUCCESS);
    Boot(platform::BootPhase::kReadyToBoot);
    EXPECT_EQ(Read(u"ZORUIBSetup", gSetupBrowserStateGuid).status, EFI_NOT_FOUND);
    EXPECT_EQ(Mailbox(0), EFI_WRITE_PROTECTED);
    EXPECT_EQ(Mailbox(2), EFI_WRITE_PROTECTED);
    // A non-volatile lock would be read back at every later boot, after
    // every correct password too.
    EXPECT_EQ(Mailbox(1, kNvBs), EFI_WRITE_PROTECTED);
    EXPECT_EQ(Write(u"NvLockMailbox", gNvLockMailboxGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, {}),
              EFI_WRITE_PROTECTED);
    EXPECT_TRUE(Locked());
    EXPECT_EQ(InstallAdmin(Utf16(u"attacker1")), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(Write(u"ZORUIBSetup", gSetupBrowserStateGuid, kNvBsRt, platform::BrowserState()),
              EFI_WRITE_PROTECTED);
    EXPECT_EQ(Check(stored), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(Check(admin), kDone);
    EXPECT_FALSE(Locked());
    EXPECT_EQ(Mailbox(1), EFI_SUCCESS);
    EXPECT_TRUE(Locked());
  }
  // Unlocked by the password itself, setup takes a new one.
  ASSERT_EQ(Check(admin), kDone);
  EXPECT_EQ(InstallAdmin(Utf16(u"secret2")), kDone);
  Reboot();
  EXPECT_EQ(Check(admin), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Check(Utf16(u"secret2")), kDone);
}

// The operating system after boot: a password installed, the guard armed,
// boot services ended and the lock latched.
class SetupPasswordAtRuntimeTest : public SetupPasswordTest {
 protected:
  void SetUp() override {
    SetupPasswordTest::SetUp();
    Provision(1);
    ASSERT_EQ(InstallAdmin(admin), kDone);
    ASSERT_EQ(Client().ArmWriteGuard(), EFI_SUCCESS);
    Boot(platform::BootPhase::kRuntime);
    // The first request after the end of boot services latches the lock.
    ASSERT_EQ(Write(u"Probe", kVendor, kNvBsRt, {1}), EFI_SUCCESS);
    ASSERT_TRUE(PasswordLocked && PasswordLockLatched);
  }
  // "ZORUIBSetup" as an SMM driver reads it.
  Bytes SmmBrowserState() {
    Bytes data(SETUP_BROWSER_STATE_SIZE + 8);
    UINTN size = data.size();
    EXPECT_EQ(gSmmVariableProtocol.SmmGetVariable((CHAR16 *)u"ZORUIBSetup",
                                                  (EFI_GUID *)&gSetupBrowserStateGuid, nullptr,
                                                  &size, data.data()),
              EFI_SUCCESS);
    data.resize(size);
    return data;
  }
  bool Listed(std::u16string_view name) {
    std::vector<platform::VariableClient::Name> names;
    EXPECT_EQ(Client().List(&names), EFI_SUCCESS);
    for (const auto &n : names)
      if (n.name == name) return true;
    return false;
  }
  const Bytes admin = Utf16(u"secret1");
  const Bytes stored = Scrambled(Utf16(u"secret1", false));
};

// The browser state is neither read, listed, replaced nor deleted from
// outside SMM, and its stored form is no password; the SMM side keeps it.
TEST_F(SetupPasswordAtRuntimeTest, BrowserStateOutOfReach) {
  const Bytes state = SmmBrowserState();
  EXPECT_EQ(Read(u"ZORUIBSetup", gSetupBrowserStateGuid).status, EFI_NOT_FOUND);
  EXPECT_FALSE(Listed(u"ZORUIBSetup"));
  EXPECT_TRUE(Listed(u"Setup"));
  struct Case {
    const char *what;
    UINT32 attributes;
    Bytes data;
  };
  const Case cases[] = {
      {"82 bytes", kNvBsRt, Bytes(82, 0)},
      {"no password", kNvBsRt, platform::BrowserState()},
      {"deletion", kNvBsRt, {}},
      {"deletion without attributes", 0, {}},
      {"append", kNvBsRt | EFI_VARIABLE_APPEND_WRITE, {1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Write(u"ZORUIBSetup", gSetupBrowserStateGuid, c.attributes, c.data),
              EFI_WRITE_PROTECTED);
  }
  EXPECT_EQ(SmmBrowserState(), state);
  EXPECT_EQ(Check(Bytes(6)), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Check(stored), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Check(admin), kDone);
  // The next boot still asks for the password.
  Reboot();
  EXPECT_EQ(Check(Bytes(6)), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Check(admin), kDone);
}

// "Setup" stays writable from the OS, but not its protection switch.
TEST_F(SetupPasswordAtRuntimeTest, ProtectionSwitchOutOfReach) {
  Bytes setup(SETUP_VARIABLE_READ_SIZE, 0);
  setup[SETUP_PROTECTION_SWITCH_OFFSET] = 1;
  Bytes off = setup;
  off[SETUP_PROTECTION_SWITCH_OFFSET] = 0;
  Bytes other = setup;
  other[100] = 5;
  Bytes two = setup;
  two[SETUP_PROTECTION_SWITCH_OFFSET] = 2;
  struct Case {
    const char *what;
    UINT32 attributes;
    Bytes data;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"switch off", kNvBsRt, off, EFI_WRITE_PROTECTED},
      {"switch changed", kNvBsRt, two, EFI_WRITE_PROTECTED},
      {"too short for the switch", kNvBsRt, Bytes(SETUP_PROTECTION_SWITCH_OFFSET, 0),
       EFI_WRITE_PROTECTED},
      {"deletion", kNvBsRt, {}, EFI_WRITE_PROTECTED},
      {"another setting", kNvBsRt, other, EFI_SUCCESS},
      {"append after the switch", kNvBsRt | EFI_VARIABLE_APPEND_WRITE, {0, 0}, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Write(u"Setup", gSetupVariableGuid, c.attributes, c.data), c.status);
  }
  EXPECT_EQ(Read(u"Setup", gSetupVariableGuid).data[SETUP_PROTECTION_SWITCH_OFFSET], 1);
  Reboot();
  EXPECT_EQ(Check(Bytes(6)), EFI_SECURITY_VIOLATION);
}

// Without a password the switch is out of reach too: switched off, the
// next boot would have no lock and no guard, and the operating system's
// writes would go through as if it had opened setup.
TEST_F(SetupPasswordTest, ProtectionSwitchWithoutPasswordAtRuntime) {
  Provision(1);
  Boot(platform::BootPhase::kRuntime);
  Bytes setup(SETUP_VARIABLE_READ_SIZE, 0);
  EXPECT_EQ(Write(u"Setup", gSetupVariableGuid, kNvBsRt, setup), EFI_WRITE_PROTECTED);
  setup[SETUP_PROTECTION_SWITCH_OFFSET] = 1;
  setup[100] = 5;
  EXPECT_EQ(Write(u"Setup", gSetupVariableGuid, kNvBsRt, setup), EFI_SUCCESS);
}

}  // namespace
}  // namespace system_test
