// Secure Boot and authenticated variables through the whole service: the
// board provisioned as the factory leaves it, keys and signatures made here.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstring>
#include <optional>

#include "cli/formats/signing.h"
#include "store/store_access.h"
#include "platform/variable_ids.h"
#include "services/set_variable.h"
#include "store/name_cache.h"
#include "store/store.h"
#include "store/writer.h"
#include "tests/support/test_keys.h"
#include "tests/secure_boot_fixture.h"
#include "tests/system_fixture.h"
#include "uefi/guids.h"

namespace system_test {
namespace {

// Put takes the payload, the signing key (null for an unsigned descriptor) and the number of the
// time stamp; an empty payload without append is a deletion. The test walks the state from setup
// to user mode and back, with a reboot between to show that user mode comes from what is stored in
// flash.
TEST_F(SecureBootTest, EnrollingKeysLeavesSetupModeAndDeletingPkReturnsToIt) {
  EXPECT_EQ(Byte(u"SetupMode", gEfiGlobalVariableGuid), 1);
  EnrollKeys();
  EXPECT_EQ(Byte(u"DeploymentModeNv", platform::kDeploymentModeNvGuid), 0);
  EXPECT_EQ(Byte(u"SetupMode", gEfiGlobalVariableGuid), 0);
  Reboot();  // the pre-boot stand-in reads the state again
  EXPECT_EQ(Byte(u"SetupMode", gEfiGlobalVariableGuid), 0);
  EXPECT_EQ(Byte(u"SecureBoot", gEfiGlobalVariableGuid), 1);

  // Unsigned writes no longer pass; a deletion signed with PK does.
  EXPECT_EQ(Put(u"PK", gEfiGlobalVariableGuid, kAuth, {}, nullptr, 20), EFI_SECURITY_VIOLATION);
  // Stamp 20 is used a second time on purpose: the refused request above it stored nothing, so 20
  // still counts as later than the stamp of the enrolment. Had the refusal left its stamp behind,
  // this deletion would fail as not newer.
  EXPECT_EQ(Put(u"PK", gEfiGlobalVariableGuid, kAuth, {}, &Pk(), 20), EFI_SUCCESS);
  EXPECT_EQ(Read(u"PK", gEfiGlobalVariableGuid).status, EFI_NOT_FOUND);
  EXPECT_EQ(Byte(u"DeploymentModeNv", platform::kDeploymentModeNvGuid), 1);
  EXPECT_EQ(Byte(u"SetupMode", gEfiGlobalVariableGuid), 1);
  // The board is in setup mode again, so a KEK from an unrelated key passes with no signature. The
  // stamp still has to rise for a KEK that is already stored, hence 30.
  EXPECT_EQ(Put(u"KEK", gEfiGlobalVariableGuid, kAuth, CertList(Stranger()), nullptr, 30),
            EFI_SUCCESS);
}

// The board's grant of key management to a user at the firmware setup.
constexpr EFI_GUID kSecureBootAccess = {
    0x40312829, 0x7891, 0x4ABD, {0xB2, 0x00, 0x0C, 0x54, 0x1B, 0x06, 0x19, 0x39}};

// PK's record is there but its value cannot be read (its TrailerSize
// reaches beyond the record): the board stays in user mode and every key
// write that user mode refuses unsigned is still refused.
TEST_F(SecureBootTest, UnreadablePkKeepsUserMode) {
  // The keys go in through the service first; the damage is then done in the flash part itself, at
  // an offset worked out from the service's own view of the record. The running service would not
  // see it, so a reboot follows.
  EnrollKeys();
  UINTN name_length = 0;
  StoreDescriptor *store = nullptr;
  NvarHeader *head = nullptr, *tail = nullptr;
  // The lookup yields the store and the first and last record of PK. Their addresses lie in the
  // store's mapped image, not in the flash part, and have to be converted before the part can be
  // changed.
  ASSERT_TRUE(LookupVariableInSet(u"PK", &gEfiGlobalVariableGuid, &name_length, &store, &head,
                                  &tail, nullptr, nullptr, nullptr));
  // One record must hold the whole value; otherwise the end of `head` would not be the end that
  // matters for PK and the bytes changed below could belong to a different piece.
  ASSERT_EQ(head, tail);
  // The store may live in either flash area, so the one marked in use is chosen. Changing the
  // other would leave PK readable and the test would prove nothing.
  const size_t area = flash.AreaState(flash.MainOffset()) == platform::kAreaStateInUse
                          ? flash.MainOffset()
                          : flash.SpareOffset();
  // The record's distance from StoreBase is its offset inside the area; adding the record's size
  // and taking off 2 lands on its last two bytes, where TrailerSize is kept. A record at distance
  // 0x100 with size 0x400 gives area + 0x4FE.
  const size_t trailer_size =
      area + static_cast<size_t>(RecordBytes(head) - store->StoreBase) + RecordSize(head) - 2;
  // Little-endian, FE FF reads as 0xFFFE, 65534 bytes of trailer, far more than the record holds.
  flash.Part().Load(trailer_size, Bytes{0xFE, 0xFF});
  Reboot();
  // EFI_ABORTED and not EFI_NOT_FOUND: a PK that cannot be read must stay distinct from a PK that
  // is absent, because absence would open setup mode and with it unsigned key writes.
  ASSERT_EQ(Read(u"PK", gEfiGlobalVariableGuid).status, EFI_ABORTED);
  EXPECT_EQ(Byte(u"DeploymentModeNv", platform::kDeploymentModeNvGuid), 0);
  EXPECT_EQ(Byte(u"SetupMode", gEfiGlobalVariableGuid), 0);
  EXPECT_EQ(Byte(u"SecureBoot", gEfiGlobalVariableGuid), 1);

  // The requests are built before the loop and all carry time 20, later than the enrolment, so a
  // stale stamp is not what gets them refused. The last case has a valid signature by the enrolled
  // PK's key; it fails too, since the certificate to check it against can no longer be read.
  struct Case {
    const char *what;
    const char16_t *name;
    EFI_GUID guid;
    UINT32 attributes;
    Bytes data;
  } cases[] = {
      {"a stranger's PK", u"PK", gEfiGlobalVariableGuid, kAuth,
       Signed(u"PK", gEfiGlobalVariableGuid, kAuth, CertList(Stranger()), nullptr, Time(20))},
      {"a PK deletion", u"PK", gEfiGlobalVariableGuid, kAuth,
       Signed(u"PK", gEfiGlobalVariableGuid, kAuth, {}, nullptr, Time(20))},
      {"a plain PK deletion", u"PK", gEfiGlobalVariableGuid, 0, {}},
      {"a stranger's KEK", u"KEK", gEfiGlobalVariableGuid, kAuth,
       Signed(u"KEK", gEfiGlobalVariableGuid, kAuth, CertList(Stranger()), nullptr, Time(20))},
      {"a db append", u"db", gEfiImageSecurityDatabaseGuid, kAuth | kAppend,
       Signed(u"db", gEfiImageSecurityDatabaseGuid, kAuth | kAppend, CertList(Stranger()), nullptr,
              Time(20))},
      {"a PK signed by the lost PK's key", u"PK", gEfiGlobalVariableGuid, kAuth,
       Signed(u"PK", gEfiGlobalVariableGuid, kAuth, CertList(Stranger()), &Pk(), Time(20))},
  };
  // One snapshot serves the whole loop: no case may change the area, so each is compared with the
  // same starting bytes and a change made by an earlier case cannot slip into a new baseline.
  const Bytes before = InUseArea();
  for (const Case &c : cases) {
    EXPECT_EQ(Write(c.name, c.guid, c.attributes, c.data), EFI_SECURITY_VIOLATION) << c.what;
    EXPECT_EQ(InUseArea(), before) << c.what << ": the refusal changed the store";
    EXPECT_EQ(Byte(u"SetupMode", gEfiGlobalVariableGuid), 0) << c.what;
  }
  EXPECT_EQ(Byte(u"DeploymentModeNv", platform::kDeploymentModeNvGuid), 0);

  // A user at the firmware setup with key access replaces it.
  ASSERT_EQ(Write(u"ZorSecureBootAccess", kSecureBootAccess, EFI_VARIABLE_BOOTSERVICE_ACCESS, {0}),
            EFI_SUCCESS);
  // The same kind of unsigned PK write that was refused in the loop now passes. The access
  // variable is the one thing that changed, and the unreadable record does not stop its own
  // replacement.
  EXPECT_EQ(Put(u"PK", gEfiGlobalVariableGuid, kAuth, CertList(Stranger()), nullptr, 20),
            EFI_SUCCESS);
  EXPECT_EQ(Read(u"PK", gEfiGlobalVariableGuid).data, CertList(Stranger()));
  EXPECT_EQ(Byte(u"DeploymentModeNv", platform::kDeploymentModeNvGuid), 0);
}

// The mode moves by PK writes only; from each starting deployment mode.
struct ModeCase {
  std::optional<uint8_t> initial;  // "DeploymentModeNv" as provisioned; none: absent
  // An empty optional means that the variable is expected to be absent, which is how Byte reports
  // it; it is not a value to be skipped. After a deletion both variables exist in all the rows, so
  // the next two fields are plain bytes.
  std::optional<uint8_t> after_enroll, setup_after_enroll;
  uint8_t after_delete, setup_after_delete;
};

class ModeTableTest : public SecureBootTest, public ::testing::WithParamInterface<ModeCase> {
 protected:
  // The mode must be set before the base SetUp runs, since that is where the board is provisioned
  // from it. Set afterwards, all the rows would start from the fixture's default.
  void SetUp() override {
    initial_mode_ = GetParam().initial;
    SecureBootTest::SetUp();
  }
};

// PK is signed by its own key and written at time 10, then deleted at time 20 with the same key.
// Both writes are asserted, because the modes checked after them mean nothing if the write failed.
TEST_P(ModeTableTest, PkEnrollAndDelete) {
  const ModeCase &c = GetParam();
  ASSERT_EQ(Put(u"PK", gEfiGlobalVariableGuid, kAuth, CertList(Pk()), &Pk(), 10), EFI_SUCCESS);
  EXPECT_EQ(Byte(u"DeploymentModeNv", platform::kDeploymentModeNvGuid), c.after_enroll);
  EXPECT_EQ(Byte(u"SetupMode", gEfiGlobalVariableGuid), c.setup_after_enroll);
  ASSERT_EQ(Put(u"PK", gEfiGlobalVariableGuid, kAuth, {}, &Pk(), 20), EFI_SUCCESS);
  EXPECT_EQ(Byte(u"DeploymentModeNv", platform::kDeploymentModeNvGuid), c.after_delete);
  EXPECT_EQ(Byte(u"SetupMode", gEfiGlobalVariableGuid), c.setup_after_delete);
}

// Fields in order: initial mode, mode and SetupMode after the enrolment, mode and SetupMode after
// the deletion. From 1, enrolling moves both to 0. From 0 or from absent, enrolling leaves the
// mode as it was and SetupMode at 1. Deleting PK ends at 1 and 1 from all three starts.
INSTANTIATE_TEST_SUITE_P(
    Modes, ModeTableTest,
    ::testing::Values(
        // Absent: user mode without a PK; the pre-boot stand-in said setup.
        ModeCase{std::nullopt, std::nullopt, 1, 1, 1}, ModeCase{1, 0, 0, 1, 1},
        ModeCase{0, 0, 1, 1, 1}));

// The table is run twice against the same board, before boot and after ready-to-boot, with one
// expected status for each pass. Names are paired with GUIDs because the protection belongs to the
// pair: "SecureBoot" is refused under the global GUID and writable under kVendor.
TEST_F(SecureBootTest, ReadOnlyVariables) {
  struct Case {
    const char16_t *name;
    EFI_GUID guid;
    Bytes data;
    EFI_STATUS pre_boot, after_ready_to_boot;
  } cases[] = {
      {u"SetupMode", gEfiGlobalVariableGuid, {0}, EFI_WRITE_PROTECTED, EFI_WRITE_PROTECTED},
      {u"SecureBoot", gEfiGlobalVariableGuid, {}, EFI_WRITE_PROTECTED, EFI_WRITE_PROTECTED},
      {u"DeploymentModeNv",
       platform::kDeploymentModeNvGuid,
       {0},
       EFI_WRITE_PROTECTED,
       EFI_WRITE_PROTECTED},
      // Absent ones may be created once, during the pre-boot phase only
      // (dbDefault is volatile: absent again after the reboot).
      {u"dbDefault", gEfiGlobalVariableGuid, {1}, EFI_SUCCESS, EFI_WRITE_PROTECTED},
      {u"VendorKeysNv", platform::kVendorKeysNvGuid, {1}, EFI_SUCCESS, EFI_WRITE_PROTECTED},
      // Same names elsewhere are ordinary variables.
      {u"SecureBoot", kVendor, {1}, EFI_SUCCESS, EFI_SUCCESS},
      {u"SetupMode", kVendor, {1}, EFI_SUCCESS, EFI_SUCCESS},
      // The setup settings: no user at this board's setup has key access.
      {u"SecureBootSetup",
       platform::kSecureBootSetupGuid,
       {0, 1, 1, 1, 4, 4, 4},
       EFI_WRITE_PROTECTED,
       EFI_WRITE_PROTECTED},
  };
  // The pre-boot pass has to come first, because ready-to-boot cannot be undone without a reboot.
  // The reboot between the passes drops the volatile variables that the first pass created, while
  // the non-volatile "VendorKeysNv" stays.
  for (bool after : {false, true}) {
    if (after) {
      Reboot();
      Boot(platform::BootPhase::kReadyToBoot);
    }
    for (const Case &c : cases) {
      // Each variable is written with attributes that suit it, so that a refusal comes from the
      // protection and not from a mismatch: NV|BS for "VendorKeysNv", NV|BS|RT for the mode and
      // the setup settings, volatile BS|RT for the rest. The string_view on one side makes the
      // comparison go by text; two char16_t pointers would be compared by address.
      const UINT32 attributes = std::memcmp(&c.guid, &platform::kVendorKeysNvGuid, 16) == 0 ? kNvBs
                                : c.name == std::u16string_view(u"DeploymentModeNv") ||
                                        c.name == std::u16string_view(u"SecureBootSetup")
                                    ? kNvBsRt
                                    : kBsRt;
      EXPECT_EQ(Write(c.name, c.guid, attributes, c.data),
                after ? c.after_ready_to_boot : c.pre_boot)
          << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name))
          << (after ? " after ready-to-boot" : " pre-boot");
    }
  }
  // The board's manufacturing switch lets the settings through, in any phase.
  SetCmos(0x04);
  // The loop ended after ready-to-boot, where the same variable was refused a moment ago, so the
  // switch alone explains the success. No reboot is needed for the switch to take effect.
  EXPECT_EQ(
      Write(u"SecureBootSetup", platform::kSecureBootSetupGuid, kNvBsRt, {0, 0, 1, 1, 4, 4, 4}),
      EFI_SUCCESS);
  // The byte is 0 because the pre-boot phase is over, which confirms that the write above did not
  // pass merely by being early.
  EXPECT_EQ(Read(u"AuthVarPreBootPhase", platform::kSecureBootSetupGuid).data, Bytes{0});
}

// A user at the firmware setup manages keys without signatures while the
// boot-time firmware grants it: an access variable made with exactly BS,
// during the pre-boot phase, and the setup settings' key-management byte.
constexpr EFI_GUID kSystemAccess = {
    0xE770BB69, 0xBCB4, 0x4D04, {0x9E, 0x97, 0x23, 0xFF, 0x94, 0x56, 0xFE, 0xAC}};

// One row describes how access is sought and whether it is expected. The grant and the setup byte
// are separate conditions: a valid grant with setup_byte 0 gives no access, and neither does
// setup_byte 1 without a grant.
struct AccessCase {
  const char *what;
  const char16_t *grant;  // the access variable made before the writes, or null
  EFI_GUID grant_guid;
  UINT32 grant_attributes;
  uint8_t grant_value;
  uint8_t setup_byte;  // byte 1 of the stored "SecureBootSetup"
  bool after_ready_to_boot;
  bool access;
};

class KeyAccessTest : public SecureBootTest, public ::testing::WithParamInterface<AccessCase> {};

// The order matters. The setup settings are written with the manufacturing switch on, since they
// are write-protected otherwise; the reboot lets the service start with them; the grant comes
// after the reboot, because a volatile variable would not survive it.
TEST_P(KeyAccessTest, UnsignedKeyWritesInUserMode) {
  const AccessCase &c = GetParam();
  SetCmos(0x04);
  ASSERT_EQ(Write(u"SecureBootSetup", platform::kSecureBootSetupGuid, kNvBsRt,
                  {0, c.setup_byte, 1, 1, 4, 4, 4}),
            EFI_SUCCESS);
  // The switch is turned off again before any key is touched, so that the outcome depends on the
  // row's grant and settings.
  SetCmos(0);
  EnrollKeys();
  Reboot();
  if (c.grant != nullptr) {
    // Creating the variable succeeds even in the rows where it grants nothing. Wrong attributes or
    // a wrong value show up later, as refused key writes, and not as an error here.
    ASSERT_EQ(Write(c.grant, c.grant_guid, c.grant_attributes, {c.grant_value}), EFI_SUCCESS);
  }
  // The phase changes after the grant was made correctly, so this row shows that access ends with
  // the pre-boot phase although the grant was valid when it was written.
  if (c.after_ready_to_boot) Boot(platform::BootPhase::kReadyToBoot);

  // An unsigned KEK, then an owner deletion of db (an unsigned descriptor
  // and no payload).
  const EFI_STATUS expected = c.access ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
  EXPECT_EQ(Put(u"KEK", gEfiGlobalVariableGuid, kAuth, CertList(Stranger()), nullptr, 20),
            expected);
  // Stamp 20 is later than the enrolment's, so where access is missing the refusal is about the
  // missing signature. The read that follows checks the effect as well as the status: db is gone
  // with access and still there without it.
  EXPECT_EQ(Put(u"db", gEfiImageSecurityDatabaseGuid, kAuth, {}, nullptr, 20), expected);
  EXPECT_EQ(Read(u"db", gEfiImageSecurityDatabaseGuid).status,
            c.access ? EFI_NOT_FOUND : EFI_SUCCESS);
  // Keys a setup user changed are no longer the vendor's.
  EXPECT_EQ(Byte(u"VendorKeysNv", platform::kVendorKeysNvGuid),
            c.access ? std::optional<uint8_t>(0) : std::nullopt);
  // "VendorKeys" starts at 1 and falls to 0 with the first key change by a setup user. Its
  // non-volatile partner is absent until that moment, which is why it is compared with nullopt in
  // the rows without access.
  EXPECT_EQ(Byte(u"VendorKeys", gEfiGlobalVariableGuid), c.access ? 0 : 1);
  if (!c.access) return;
  // Only the first change clears them: with "VendorKeys" put back behind
  // the service's back, a second unsigned KEK leaves it as it is.
  const uint8_t one = 1;
  // WriteVariable is called directly, not through the client, to put 1 back. "VendorKeysNv" keeps
  // its 0, so the service can tell that the change was recorded already. Stamp 21 on the next
  // write is one past the 20 used for KEK above.
  ASSERT_EQ(WriteVariable(u"VendorKeys", &gEfiGlobalVariableGuid, kBsRt, 1, &one), EFI_SUCCESS);
  EXPECT_EQ(Put(u"KEK", gEfiGlobalVariableGuid, kAuth, CertList(Kek()), nullptr, 21), EFI_SUCCESS);
  EXPECT_EQ(Byte(u"VendorKeys", gEfiGlobalVariableGuid), 1);
}

// The second row is the working grant; the later "ZorSecureBootAccess" rows each change one thing
// in it: NV added, RT added, the phase, or the setup byte. "SystemAccess" also depends on its
// value: 0 grants, 1 does not.
INSTANTIATE_TEST_SUITE_P(
    Grants, KeyAccessTest,
    ::testing::Values(AccessCase{"none", nullptr, {}, 0, 0, 1, false, false},
                      AccessCase{"ZorSecureBootAccess BS", u"ZorSecureBootAccess",
                                 kSecureBootAccess, EFI_VARIABLE_BOOTSERVICE_ACCESS, 0, 1, false,
                                 true},
                      AccessCase{"ZorSecureBootAccess NV|BS", u"ZorSecureBootAccess",
                                 kSecureBootAccess, kNvBs, 0, 1, false, false},
                      AccessCase{"ZorSecureBootAccess BS|RT", u"ZorSecureBootAccess",
                                 kSecureBootAccess, kBsRt, 0, 1, false, false},
                      AccessCase{"after ready-to-boot", u"ZorSecureBootAccess", kSecureBootAccess,
                                 EFI_VARIABLE_BOOTSERVICE_ACCESS, 0, 1, true, false},
                      AccessCase{"SystemAccess 0", u"SystemAccess", kSystemAccess,
                                 EFI_VARIABLE_BOOTSERVICE_ACCESS, 0, 1, false, true},
                      AccessCase{"SystemAccess 1", u"SystemAccess", kSystemAccess,
                                 EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, 1, false, false},
                      AccessCase{"setup without key management", u"ZorSecureBootAccess",
                                 kSecureBootAccess, EFI_VARIABLE_BOOTSERVICE_ACCESS, 0, 0, false,
                                 false}),
    [](const ::testing::TestParamInfo<AccessCase> &info) {
      // GoogleTest accepts letters, digits and underscores in a parameter's name, so other
      // characters become underscores: "ZorSecureBootAccess NV|BS" turns into
      // "ZorSecureBootAccess_NV_BS". Two rows whose text becomes the same name would clash, so
      // `what` must stay distinct.
      std::string name;
      for (const char *p = info.param.what; *p != 0; p++) name += std::isalnum(*p) ? *p : '_';
      return name;
    });

// Writes in user mode, each against the keys as EnrollKeys left them.
TEST_F(SecureBootTest, KeyDatabaseWritesInUserMode) {
  // The accepted append below sets db's stamp to 20, and the times in the table are chosen around
  // it: 5 is older, 20 is equal, 30 is newer. Cases dated 30 therefore fail for the reason they
  // name and not for their time.
  EnrollKeys();
  const Bytes db2 = CertList(Stranger());
  const Bytes good =
      Signed(u"db", gEfiImageSecurityDatabaseGuid, kAuth | kAppend, db2, &Kek(), Time(20));
  ASSERT_EQ(Write(u"db", gEfiImageSecurityDatabaseGuid, kAuth | kAppend, good), EFI_SUCCESS);
  Bytes changed = good;
  // The payload ends the request, so this flips a bit of signed data and leaves the descriptor
  // whole. An append may repeat an old time, so the broken signature is what refuses it.
  changed.back() ^= 1;
  const Bytes two_lists = [] {
    Bytes b = CertList(Pk());
    Bytes c = CertList(Kek());
    b.insert(b.end(), c.begin(), c.end());
    return b;
  }();
  Bytes zero_size = HashList({Bytes(32, 1)});
  // Offset 24 is SignatureSize in a signature list. For a SHA-256 entry it is 16 bytes of owner
  // plus 32 of hash, 48, which fits in the low byte, so clearing that byte makes the field 0.
  zero_size[24] = 0;
  Bytes unknown_type = HashList({Bytes(32, 1)});
  unknown_type[0] ^= 1;
  // The list's type and sizes are right and just the certificate inside is junk, so a check of the
  // layout alone would let it through.
  Bytes bad_cert = SignatureList(gEfiCertX509Guid, {Bytes(40, 0x5A)});
  Bytes too_long = HashList({Bytes(32, 1)});
  // Offset 16 is the size of the whole list: a 28-byte header and one 48-byte entry give 76.
  // Raised to 77, it claims one byte more than the payload has.
  too_long[16] += 1;
  EFI_TIME zone = Time(40);
  // Time 40 is later than the stored 20, so without append the time zone is what gets it refused.
  // The same value is used further down in an append, where it is accepted.
  zone.TimeZone = 60;

  // Two kinds of refusal are told apart. A request that fails authentication gives
  // EFI_SECURITY_VIOLATION; one with a good signature and a malformed payload or an unsuitable
  // attribute mostly gives EFI_INVALID_PARAMETER, the list larger than its payload being an
  // exception. The 39-byte descriptor is one short of the fixed part: 16 bytes of time and 24 of
  // certificate header.
  struct Case {
    const char *what;
    const char16_t *name;
    EFI_GUID guid;
    UINT32 attributes;
    Bytes data;
    EFI_STATUS expected;
  } cases[] = {
      {"the KEK enrollment replayed", u"KEK", gEfiGlobalVariableGuid, kAuth,
       Signed(u"KEK", gEfiGlobalVariableGuid, kAuth, CertList(Kek()), &Pk(), Time(10)),
       EFI_SECURITY_VIOLATION},
      {"a payload byte changed", u"db", gEfiImageSecurityDatabaseGuid, kAuth | kAppend, changed,
       EFI_SECURITY_VIOLATION},
      {"signed outside KEK and PK", u"db", gEfiImageSecurityDatabaseGuid, kAuth,
       Signed(u"db", gEfiImageSecurityDatabaseGuid, kAuth, db2, &Stranger(), Time(30)),
       EFI_SECURITY_VIOLATION},
      {"signed by a db key", u"db", gEfiImageSecurityDatabaseGuid, kAuth,
       Signed(u"db", gEfiImageSecurityDatabaseGuid, kAuth, db2, &Db(), Time(30)),
       EFI_SECURITY_VIOLATION},
      {"a db write as dbx", u"dbx", gEfiImageSecurityDatabaseGuid, kAuth,
       Signed(u"db", gEfiImageSecurityDatabaseGuid, kAuth, db2, &Kek(), Time(30)),
       EFI_SECURITY_VIOLATION},
      {"unsigned", u"db", gEfiImageSecurityDatabaseGuid, kAuth,
       Signed(u"db", gEfiImageSecurityDatabaseGuid, kAuth, db2, nullptr, Time(30)),
       EFI_SECURITY_VIOLATION},
      {"older, no append", u"db", gEfiImageSecurityDatabaseGuid, kAuth,
       Signed(u"db", gEfiImageSecurityDatabaseGuid, kAuth, db2, &Kek(), Time(5)),
       EFI_SECURITY_VIOLATION},
      {"same time, no append", u"db", gEfiImageSecurityDatabaseGuid, kAuth,
       Signed(u"db", gEfiImageSecurityDatabaseGuid, kAuth, db2, &Kek(), Time(20)),
       EFI_SECURITY_VIOLATION},
      {"all-zero time on an existing one", u"db", gEfiImageSecurityDatabaseGuid, kAuth,
       Signed(u"db", gEfiImageSecurityDatabaseGuid, kAuth, db2, &Kek(), EFI_TIME{}),
       EFI_SECURITY_VIOLATION},
      {"time zone, no append", u"db", gEfiImageSecurityDatabaseGuid, kAuth,
       Signed(u"db", gEfiImageSecurityDatabaseGuid, kAuth, db2, &Kek(), zone),
       EFI_SECURITY_VIOLATION},
      {"KEK signed by KEK", u"KEK", gEfiGlobalVariableGuid, kAuth,
       Signed(u"KEK", gEfiGlobalVariableGuid, kAuth, db2, &Kek(), Time(30)),
       EFI_SECURITY_VIOLATION},
      {"PK of two lists", u"PK", gEfiGlobalVariableGuid, kAuth,
       Signed(u"PK", gEfiGlobalVariableGuid, kAuth, two_lists, &Pk(), Time(30)),
       EFI_INVALID_PARAMETER},
      {"PK appended", u"PK", gEfiGlobalVariableGuid, kAuth | kAppend,
       Signed(u"PK", gEfiGlobalVariableGuid, kAuth | kAppend, CertList(Kek()), &Pk(), Time(30)),
       EFI_INVALID_PARAMETER},
      {"db without NV", u"dbt", gEfiImageSecurityDatabaseGuid, 0x26,
       Signed(u"dbt", gEfiImageSecurityDatabaseGuid, 0x26, db2, &Kek(), Time(30)),
       EFI_INVALID_PARAMETER},
      {"counter-based request", u"Counted", kVendor, 0x17, Bytes(600, 0), EFI_UNSUPPORTED},
      {"descriptor too short", u"db", gEfiImageSecurityDatabaseGuid, kAuth, Bytes(39, 0),
       EFI_SECURITY_VIOLATION},
      {"SignatureSize 0", u"dbx", gEfiImageSecurityDatabaseGuid, kAuth,
       Signed(u"dbx", gEfiImageSecurityDatabaseGuid, kAuth, zero_size, &Kek(), Time(30)),
       EFI_INVALID_PARAMETER},
      {"unknown list type", u"dbx", gEfiImageSecurityDatabaseGuid, kAuth,
       Signed(u"dbx", gEfiImageSecurityDatabaseGuid, kAuth, unknown_type, &Kek(), Time(30)),
       EFI_INVALID_PARAMETER},
      {"not a certificate", u"dbx", gEfiImageSecurityDatabaseGuid, kAuth,
       Signed(u"dbx", gEfiImageSecurityDatabaseGuid, kAuth, bad_cert, &Kek(), Time(30)),
       EFI_INVALID_PARAMETER},
      {"first list larger than the payload", u"dbx", gEfiImageSecurityDatabaseGuid, kAuth,
       Signed(u"dbx", gEfiImageSecurityDatabaseGuid, kAuth, too_long, &Kek(), Time(30)),
       EFI_SECURITY_VIOLATION},
  };
  for (const Case &c : cases) {
    const Bytes before = InUseArea();
    EXPECT_EQ(Write(c.name, c.guid, c.attributes, c.data), c.expected) << c.what;
    EXPECT_EQ(InUseArea(), before) << c.what << ": the refusal changed the store";
  }

  // Passing ones: appends may be older and carry a time zone; the stamp
  // stays the newest seen.
  const Bytes hashes = HashList({Bytes(32, 7)});
  // The stamp can be followed through these writes: created at 30, raised to 40 by the append with
  // the time zone, left at 40 by the append dated 1. A plain write at 40 is then refused as not
  // later, and 41 passes.
  EXPECT_EQ(Put(u"dbx", gEfiImageSecurityDatabaseGuid, kAuth, hashes, &Kek(), 30), EFI_SUCCESS);
  EXPECT_EQ(Write(u"dbx", gEfiImageSecurityDatabaseGuid, kAuth | kAppend,
                  Signed(u"dbx", gEfiImageSecurityDatabaseGuid, kAuth | kAppend,
                         HashList({Bytes(32, 8)}), &Kek(), zone)),
            EFI_SUCCESS);
  EXPECT_EQ(Put(u"dbx", gEfiImageSecurityDatabaseGuid, kAuth | kAppend, HashList({Bytes(32, 9)}),
                &Pk(), 1),
            EFI_SUCCESS);
  EXPECT_EQ(Put(u"dbx", gEfiImageSecurityDatabaseGuid, kAuth, hashes, &Kek(), 40),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Put(u"dbx", gEfiImageSecurityDatabaseGuid, kAuth, hashes, &Kek(), 41), EFI_SUCCESS);
  // A write without append replaces the whole value, so the two hashes appended in between are
  // gone.
  EXPECT_EQ(Read(u"dbx", gEfiImageSecurityDatabaseGuid).data, hashes);
  // An all-zero time stamp creates a variable (only an update needs a
  // later time than the stored one).
  EXPECT_EQ(Write(u"dbt", gEfiImageSecurityDatabaseGuid, kAuth,
                  Signed(u"dbt", gEfiImageSecurityDatabaseGuid, kAuth, hashes, &Kek(), EFI_TIME{})),
            EFI_SUCCESS);
  EXPECT_EQ(Read(u"dbt", gEfiImageSecurityDatabaseGuid).data, hashes);
  EXPECT_EQ(Put(u"dbt", gEfiImageSecurityDatabaseGuid, kAuth, HashList({Bytes(32, 8)}), &Kek(), 1),
            EFI_SUCCESS);
}

// In setup mode KEK is written without a signature, but its payload must
// still be signature lists.
TEST_F(SecureBootTest, KekInSetupModeNeedsSignatureLists) {
  ASSERT_EQ(Byte(u"SetupMode", gEfiGlobalVariableGuid), 1);
  Bytes zero_size = CertList(Kek());
  zero_size[24] = 0;
  Bytes unknown_type = CertList(Kek());
  unknown_type[0] ^= 1;
  Bytes stub = CertList(Kek());  // 24 bytes that declare 24
  stub.resize(24);
  // Bytes 16 to 19 are the list's size, little-endian, and all four are set because the
  // certificate's original size took more than one. The value 24 agrees with the payload's length
  // but is below the 28 bytes of a list header, so comparing it with the payload is not enough to
  // catch it.
  stub[16] = 24, stub[17] = stub[18] = stub[19] = 0;
  // The last case is 16 bytes long and ends before the size field at offset 16, so there is no
  // list size to read. It gets EFI_SECURITY_VIOLATION, as the list larger than its payload does in
  // the user-mode test.
  struct Case {
    const char *what;
    Bytes payload;
    EFI_STATUS expected;
  } cases[] = {
      {"SignatureSize 0", zero_size, EFI_INVALID_PARAMETER},
      {"unknown list type", unknown_type, EFI_INVALID_PARAMETER},
      {"not a certificate", SignatureList(gEfiCertX509Guid, {Bytes(40, 0x5A)}),
       EFI_INVALID_PARAMETER},
      {"a 24-byte list", stub, EFI_INVALID_PARAMETER},
      {"not lists at all", Bytes(16, 0x5A), EFI_SECURITY_VIOLATION},
  };
  for (const Case &c : cases) {
    const Bytes before = InUseArea();
    EXPECT_EQ(Put(u"KEK", gEfiGlobalVariableGuid, kAuth, c.payload, nullptr, 10), c.expected)
        << c.what;
    EXPECT_EQ(InUseArea(), before) << c.what << ": the refusal changed the store";
  }
  EXPECT_EQ(Read(u"KEK", gEfiGlobalVariableGuid).status, EFI_NOT_FOUND);
  // The same unsigned request at the same time 10 passes once its payload is a proper list, so it
  // was the payload that the cases above were refused for.
  EXPECT_EQ(Put(u"KEK", gEfiGlobalVariableGuid, kAuth, CertList(Kek()), nullptr, 10), EFI_SUCCESS);
  EXPECT_EQ(Read(u"KEK", gEfiGlobalVariableGuid).data, CertList(Kek()));
}

TEST_F(SecureBootTest, AppendsKeepOnlyNewSignatures) {
  EnrollKeys();
  const Bytes dbx = HashList({Bytes(32, 1), Bytes(32, 2)});
  ASSERT_EQ(Put(u"dbx", gEfiImageSecurityDatabaseGuid, kAuth, dbx, &Kek(), 20), EFI_SUCCESS);

  // A certificate already in db under another owner, not newer: no write.
  Bytes before = InUseArea();
  // The stored list and this one differ in the owner GUID, so duplicates are recognised by the
  // certificate and not by the whole entry. The append reports success although nothing is
  // written.
  EXPECT_EQ(Put(u"db", gEfiImageSecurityDatabaseGuid, kAuth | kAppend, CertList(Db(), kOtherOwner),
                &Kek(), 5),
            EFI_SUCCESS);
  EXPECT_EQ(InUseArea(), before);
  EXPECT_EQ(Read(u"db", gEfiImageSecurityDatabaseGuid).data, CertList(Db()));
  // Newer: the write only refreshes the stamp, as the next refusal shows.
  EXPECT_EQ(Put(u"db", gEfiImageSecurityDatabaseGuid, kAuth | kAppend, CertList(Db()), &Kek(), 50),
            EFI_SUCCESS);
  EXPECT_EQ(Read(u"db", gEfiImageSecurityDatabaseGuid).data, CertList(Db()));
  // Time 40 is later than the enrolment but earlier than the refreshed 50. If the append without
  // new entries had not moved the stamp, this write would succeed.
  EXPECT_EQ(Put(u"db", gEfiImageSecurityDatabaseGuid, kAuth, CertList(Db()), &Kek(), 40),
            EFI_SECURITY_VIOLATION);

  // A list of several entries keeps the new ones only.
  EXPECT_EQ(Put(u"dbx", gEfiImageSecurityDatabaseGuid, kAuth | kAppend,
                HashList({Bytes(32, 2), Bytes(32, 3), Bytes(32, 1)}), &Kek(), 30),
            EFI_SUCCESS);
  // The surviving entry is placed in a list of its own after the old one and is not merged into
  // it: a 124-byte list with hashes 1 and 2, then a 76-byte list with hash 3, 200 bytes in all.
  Bytes expected = dbx;
  Bytes added = HashList({Bytes(32, 3)});
  expected.insert(expected.end(), added.begin(), added.end());
  EXPECT_EQ(Read(u"dbx", gEfiImageSecurityDatabaseGuid).data, expected);
}

TEST_F(SecureBootTest, RecoveryAndPrivateClasses) {
  EnrollKeys();
  // dbr has to hold the certificate first, since it is what makes Dbr() an accepted signer for the
  // recovery names below.
  ASSERT_EQ(Put(u"dbr", gEfiImageSecurityDatabaseGuid, kAuth, CertList(Dbr()), &Kek(), 20),
            EFI_SUCCESS);
  // A recovery name is "OsRecovery" and exactly four digits, hexadecimal in upper case, under any
  // of the vendor GUIDs tried, or "OsRecoveryOrder" under the global GUID. A lower-case "a", a
  // fifth digit or the order name under kVendor falls outside, and the variable then belongs to
  // whoever signs it first.
  struct Case {
    const char16_t *name;
    EFI_GUID guid;
    const KeyPair *signer;
    EFI_STATUS expected;
  } cases[] = {
      {u"OsRecovery0001", kVendor, &Dbr(), EFI_SUCCESS},
      {u"OsRecovery0002", kOtherOwner, &Kek(), EFI_SUCCESS},
      {u"OsRecoveryFFFF", kVendor, &Pk(), EFI_SUCCESS},
      {u"OsRecoveryOrder", gEfiGlobalVariableGuid, &Dbr(), EFI_SUCCESS},
      {u"OsRecovery0003", kVendor, &Stranger(), EFI_SECURITY_VIOLATION},
      {u"OsRecovery0004", kVendor, &Db(), EFI_SECURITY_VIOLATION},
      // Not recovery names: private variables, any first signer.
      {u"OsRecovery001a", kVendor, &Stranger(), EFI_SUCCESS},
      {u"OsRecovery00001", kVendor, &Stranger(), EFI_SUCCESS},
      {u"OsRecoveryOrder", kVendor, &Stranger(), EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Put(c.name, c.guid, kAuth, {1, 2, 3}, c.signer, 30), c.expected)
        << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
  }
  // A private variable keeps its first signer.
  EXPECT_EQ(Put(u"OsRecovery001a", kVendor, kAuth, {4}, &Db(), 31), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Put(u"OsRecovery001a", kVendor, kAuth, {4}, nullptr, 31), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Write(u"OsRecovery001a", kVendor, kNvBsRt, {4}), EFI_SECURITY_VIOLATION);
  // Stamp 31 was already used by the refused attempts above; it passes here because they left no
  // trace. The right signer is what makes the difference.
  EXPECT_EQ(Put(u"OsRecovery001a", kVendor, kAuth, {4}, &Stranger(), 31), EFI_SUCCESS);
  EXPECT_EQ(Read(u"OsRecovery001a", kVendor).data, Bytes{4});
  EXPECT_EQ(Put(u"OsRecovery001a", kVendor, kAuth, {}, &Stranger(), 32), EFI_SUCCESS);
  EXPECT_EQ(Read(u"OsRecovery001a", kVendor).status, EFI_NOT_FOUND);
}

TEST_F(SecureBootTest, KeysSurviveAPowerCycle) {
  EnrollKeys();
  // This request has a valid signature and the time of the enrolment itself. It is refused after
  // the reboot only if the stamp was kept in flash, since nothing in memory remembers it.
  const Bytes replay =
      Signed(u"db", gEfiImageSecurityDatabaseGuid, kAuth, CertList(Db()), &Kek(), Time(10));
  Reboot();
  EXPECT_EQ(Write(u"db", gEfiImageSecurityDatabaseGuid, kAuth, replay), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(
      Put(u"db", gEfiImageSecurityDatabaseGuid, kAuth | kAppend, CertList(Stranger()), &Kek(), 11),
      EFI_SUCCESS);
}

// A variable stored with the counter-based attribute (no new request can
// create one): its updates carry an RSA-2048 signature over payload and
// counter, by the key it was first written with.
TEST_F(SecureBootTest, StoredCounterBasedVariable) {
  const KeyPair &owner = test_keys::Shared("counter owner");
  const Bytes modulus = test_keys::Modulus(owner);
  TrailerInfo info{};
  info.InfoFlags = TRAILER_INFO_NON_VOLATILE | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
  info.AuthStamp = 5;
  // The record identifies its owner by the SHA-256 digest of the key's modulus. A request carries
  // the full modulus, which can be hashed and compared with this, so the key itself need not be
  // stored.
  EVP_Digest(modulus.data(), modulus.size(), info.AuthDigest, nullptr, EVP_sha256(), nullptr);
  const uint8_t value = 1;
  // The record is written straight into the store, because a request with attributes 0x17 is
  // answered with EFI_UNSUPPORTED. AuthStamp 5 serves as the stored counter that updates have to
  // exceed.
  ASSERT_EQ(CreateVariableRecord(u"Counted", &kVendor, 0x17, 1, &value, gStoreSet.MainStore,
                                 nullptr, &info, nullptr, 0),
            EFI_SUCCESS);
  // The direct write went round the service's own path, so the name cache is rebuilt before
  // requests look the name up.
  CacheRebuild();

  auto request = [&](uint64_t counter, const KeyPair &key, const Bytes &payload, bool torn) {
    // The signature covers the payload followed by the counter, although the counter comes first
    // in the request. Swapping the two here would make the good request fail as well.
    Bytes signed_part = payload;
    Append(signed_part, &counter, 8);
    Bytes digest(32);
    EVP_Digest(signed_part.data(), signed_part.size(), digest.data(), nullptr, EVP_sha256(),
               nullptr);
    Bytes signature = test_keys::SignDigest(key, digest);
    if (torn) signature[0] ^= 1;
    Bytes out;
    Append(out, &counter, 8);
    // The certificate's length: 24 bytes of header with its type GUID, 16 for the hash GUID and
    // 512 for a 256-byte modulus and a 256-byte signature, 552 in all. With the 8-byte counter in
    // front, the payload starts at offset 560.
    AppendLe32(out, 24 + 16 + 512);
    out.push_back(0x00), out.push_back(0x02), out.push_back(0xF1), out.push_back(0x0E);
    Append(out, &gEfiCertTypeRsa2048Sha256Guid, 16);
    Append(out, &gEfiHashAlgorithmSha256Guid, 16);
    Bytes key_bytes = test_keys::Modulus(key);
    out.insert(out.end(), key_bytes.begin(), key_bytes.end());
    out.insert(out.end(), signature.begin(), signature.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  };
  // Each refused request below has one fault: a torn signature, a counter equal to the stored 5,
  // another key, or 559 bytes where the fixed part needs 560. Then come a valid body under
  // attributes 0x17 and a time-based request.
  const KeyPair &other = Stranger();
  EXPECT_EQ(Write(u"Counted", kVendor, kNvBsRt, request(6, owner, {2}, true)),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Write(u"Counted", kVendor, kNvBsRt, request(5, owner, {2}, false)),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Write(u"Counted", kVendor, kNvBsRt, request(6, other, {2}, false)),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Write(u"Counted", kVendor, kNvBsRt, Bytes(559, 0)), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Write(u"Counted", kVendor, 0x17, request(6, owner, {2}, false)), EFI_UNSUPPORTED);
  EXPECT_EQ(
      Write(u"Counted", kVendor, kAuth, Signed(u"Counted", kVendor, kAuth, {2}, &owner, Time(1))),
      EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Read(u"Counted", kVendor).data, Bytes{1});
  // Counter 6 is still usable after the refusals that carried it, so a failed request does not
  // advance the stored counter.
  EXPECT_EQ(Write(u"Counted", kVendor, kNvBsRt, request(6, owner, {2}, false)), EFI_SUCCESS);
  auto stored = Read(u"Counted", kVendor);
  EXPECT_EQ(stored.data, Bytes{2});
  // The update was sent with plain NV|BS|RT, yet the stored attributes remain 0x17: the variable
  // keeps its counter-based protection and cannot lose it through an update.
  EXPECT_EQ(stored.attributes, 0x17u);
}

// Without the setup settings at start-up, or without the crypto service,
// authenticated writes stay refused; a service installed after start-up is
// bound when it arrives.
TEST(SecureBootStartTest, CryptoServiceAndSetupSettings) {
  // The three rows separate the two conditions: settings present with the service arriving late,
  // settings present without a service, and a service present without settings. Only the first
  // accepts the write.
  struct Case {
    platform::HostBootOptions::Crypto crypto;
    bool provisioned;
    EFI_STATUS expected;
  } cases[] = {{platform::HostBootOptions::Crypto::kAfterStart, true, EFI_SUCCESS},
               {platform::HostBootOptions::Crypto::kNone, true, EFI_UNSUPPORTED},
               {platform::HostBootOptions::Crypto::kBeforeStart, false, EFI_UNSUPPORTED}};
  for (const Case &c : cases) {
    platform::Machine machine;
    platform::NvramFlash flash(0x20000, true);
    flash.FormatArea(flash.MainOffset());
    platform::HostBootOptions options;
    options.crypto = c.crypto;
    platform::HostBoot boot(machine, &flash, options);
    ASSERT_EQ(boot.StartDriver(), EFI_SUCCESS);
    if (c.provisioned) {
      // The CMOS is reached through a pair of ports: the index selects the register, then the data
      // port writes it, so the two writes must stay in this order. The setting opens the setup
      // variable for the write that follows.
      machine.Cmos().Write(platform::Cmos::kIndexPort, 0x78);
      machine.Cmos().Write(platform::Cmos::kDataPort, 0x04);
      const uint8_t setup[7] = {0, 1, 1, 1, 4, 4, 4};
      ASSERT_EQ(boot.Client().SetVariable(u"SecureBootSetup", platform::kSecureBootSetupGuid,
                                          kNvBsRt, 7, setup),
                EFI_SUCCESS);
      // The settings count if they are there at start-up, so the board is power-cycled and the
      // driver started again before the authenticated write.
      boot.PowerCycle();
      ASSERT_EQ(boot.StartDriver(), EFI_SUCCESS);
    }
    // "Private" is a new variable outside the key databases, so its first signer can be any key
    // and no keys have to be enrolled. What remains to decide the result is the service and the
    // settings.
    const Bytes write = Signed(u"Private", kVendor, kAuth, {1}, &Stranger(), Time(1));
    EXPECT_EQ(boot.Client().SetVariable(u"Private", kVendor, kAuth, write.size(), write.data()),
              c.expected)
        << static_cast<int>(c.crypto) << " " << c.provisioned;
  }
}

}  // namespace
}  // namespace system_test
