// The whole-store update service, driven by the platform's firmware-update
// code over a booted board: migrating the preserved variables into a new
// area image, with and without write back, and switching the store to new
// flash areas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "auth/secure_boot.h"
#include "board/setup_password.h"
#include "flash/flash_access.h"
#include "flash/nvram_area.h"
#include "platform/firmware_update.h"
#include "platform/host_boot.h"
#include "platform/nvram_volume.h"
#include "platform/variable_ids.h"
#include "store/store.h"
#include "tests/fixture/nvram_area_image.h"
#include "uefi/guids.h"

namespace {

using fixture::AreaWith;
using fixture::Bytes;

constexpr EFI_GUID kVendor = {
    0x3B9C7E21, 0x4A5D, 0x4C6E, {0x8F, 0x10, 0x2A, 0x3B, 0x4C, 0x5D, 0x6E, 0x7F}};
constexpr size_t kArea = 0x10000;
constexpr size_t kPart = 0x80000;
constexpr size_t kNewMain = 0x40000;  // room for new areas of up to 0x20000
constexpr size_t kNewSpare = 0x60000;
constexpr uint8_t kAuthFlags =
    RECORD_FLAG_VALID | RECORD_FLAG_RUNTIME;  // the keys as plain records: what is carried matters
                                              // here, not how it verifies

fixture::Head Global(std::u16string name, Bytes data, uint8_t flags = RECORD_FLAG_VALID) {
  return {.name = std::move(name),
          .guid = gEfiGlobalVariableGuid,
          .data = std::move(data),
          .flags = flags};
}

// The value of a variable in an area image, or nullopt.
std::optional<Bytes> ValueIn(Bytes &area, const char16_t *name, const EFI_GUID &guid) {
  StoreDescriptor store{};
  store.StoreBase = area.data();
  store.StoreSize = area.size();
  store.HeaderLength = platform::kAreaRecordsOffset;
  store.StoreFlags = STORE_FLAG_NON_VOLATILE;
  ResetStoreView(&store);
  ScanStoreTail(&store);
  Bytes data(0x1000);
  UINTN size = data.size();
  if (LookupAndReadVariable(name, &guid, nullptr, &size, data.data(), &store, nullptr) !=
      EFI_SUCCESS)
    return std::nullopt;
  data.resize(size);
  return data;
}

class UpdateServiceTest : public ::testing::Test {
 protected:
  // The board's store: keys, boot options (one not listed), a mode, and a
  // variable no update carries.
  void SetUp() override {
    flash.Part().Load(
        0, AreaWith(
               kArea,
               {Global(u"PK", {0xA1}, kAuthFlags),
                Global(u"KEK", {0xA2}, kAuthFlags),
                Global(u"BootOrder", {1, 0}),
                Global(u"Boot0001", {0xB1}),
                Global(u"Boot0002", {0xB2}),
                {.name = u"DeploymentModeNv", .guid = platform::kDeploymentModeNvGuid, .data = {0}},
                {.name = u"Other", .guid = kVendor, .data = {0x0E}}}));
  }
  void TearDown() override { host.reset(); }

  void Start() {
    // Only the first call builds the host. Later calls start the driver again on the same host,
    // which is what PowerCycle relies on to keep the flash contents between boots.
    if (host == nullptr) host = std::make_unique<platform::HostBoot>(machine, &flash, options);
    ASSERT_EQ(host->StartDriver(), EFI_SUCCESS);
  }
  // Needs an earlier Start, since the host must exist. The hand-off record is set between the
  // power cycle and the driver start so that the new boot sees it, and leaving the argument out
  // clears a record from an earlier boot.
  void PowerCycle(std::optional<NVRAM_HANDOFF_RECORD> record = std::nullopt) {
    host->PowerCycle();
    host->Options().record = record;
    Start();
  }
  // Reads through the running driver, unlike ValueIn, which looks at an image in memory. A failed
  // read and an absent variable both give nullopt.
  std::optional<Bytes> Read(const char16_t *name, const EFI_GUID &guid) {
    platform::VariableClient::Value value = host->Client().Read(name, guid);
    if (value.status != EFI_SUCCESS) return std::nullopt;
    return value.data;
  }
  // Turns offsets in the part into the flash addresses the record carries. A missing spare becomes
  // address 0, the same convention the calls to InstallAreas use.
  NVRAM_HANDOFF_RECORD Record(size_t main, std::optional<size_t> spare, size_t size) {
    NVRAM_HANDOFF_RECORD record{};
    record.MainArea = flash.Part().AddressOf(main);
    record.BackupArea = spare ? flash.Part().AddressOf(*spare) : 0;
    record.StoreSize = static_cast<UINT32>(size);
    return record;
  }

  platform::Machine machine;
  platform::NvramFlash flash{platform::FlashDevice::InMemory(kPart), kArea, true};
  platform::HostBootOptions options;
  // Null until Start, and null again after a test resets it to begin with a fresh board.
  std::unique_ptr<platform::HostBoot> host;
  platform::FirmwareUpdate update{machine};
};

TEST_F(UpdateServiceTest, MigrationCarriesThePreservedVariablesAndKeepsTheImagesOwn) {
  Start();
  // The image is half the size of the board's area, which a migration without write back accepts.
  // It also has its own "PK" with another value than the board's, so the conflict between the two
  // is covered.
  Bytes area = AreaWith(0x8000, {Global(u"PK", {0xF1}, kAuthFlags), Global(u"Timeout", {5, 0})});
  ASSERT_EQ(update.MigrateInto(area, false), EFI_SUCCESS);

  // The image's 0xF1 wins over the board's 0xA1. "KEK" is missing from the image, so the board's
  // value is the one that arrives.
  EXPECT_EQ(ValueIn(area, u"PK", gEfiGlobalVariableGuid), Bytes{0xF1});
  EXPECT_EQ(ValueIn(area, u"KEK", gEfiGlobalVariableGuid), Bytes{0xA2});
  EXPECT_EQ(ValueIn(area, u"BootOrder", gEfiGlobalVariableGuid), (Bytes{1, 0}));
  EXPECT_EQ(ValueIn(area, u"Boot0001", gEfiGlobalVariableGuid), Bytes{0xB1});
  EXPECT_EQ(ValueIn(area, u"Timeout", gEfiGlobalVariableGuid), (Bytes{5, 0}));
  EXPECT_EQ(ValueIn(area, u"Boot0002", gEfiGlobalVariableGuid), std::nullopt);
  EXPECT_EQ(ValueIn(area, u"Other", kVendor), std::nullopt);
  // Without write back the board's store is what it was.
  EXPECT_EQ(Read(u"Other", kVendor), Bytes{0x0E});
}

// A new image that arrives in setup mode must not leave the carried keys
// under setup mode: the carried mode and vendor-keys state replace its own.
TEST_F(UpdateServiceTest, CarriedKeysBringTheirModeAlong) {
  struct Case {
    const char *what;
    uint8_t image_mode;
    uint8_t expected_mode;
  } cases[] = {
      {"setup mode gives way", 1, 0},
      {"audit mode gives way", 2, 0},
      {"deployed mode stays", 3, 3},
  };
  Start();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes area = AreaWith(
        kArea, {{.name = u"DeploymentModeNv",
                 .guid = platform::kDeploymentModeNvGuid,
                 .data = {c.image_mode}},
                {.name = u"VendorKeysNv", .guid = platform::kVendorKeysNvGuid, .data = {1}}});
    ASSERT_EQ(update.MigrateInto(area, false), EFI_SUCCESS);
    EXPECT_EQ(ValueIn(area, u"DeploymentModeNv", platform::kDeploymentModeNvGuid),
              Bytes{c.expected_mode});
    // The board's store has no "VendorKeysNv": giving way removes the image's.
    EXPECT_EQ(ValueIn(area, u"VendorKeysNv", platform::kVendorKeysNvGuid).has_value(),
              c.expected_mode == c.image_mode);
  }
}

TEST_F(UpdateServiceTest, MigrationChecksTheImage) {
  Start();
  Bytes same = AreaWith(kArea, {});
  Bytes larger = AreaWith(kArea, {});
  // The volume length at offset 0x20 is raised to 0x10001 along with the buffer. The image is then
  // consistent in itself, and only its size against the board's store can be the ground for
  // refusing it.
  larger.push_back(0xFF);
  const uint64_t length = larger.size();
  std::memcpy(larger.data() + 0x20, &length, sizeof length);
  Bytes wrong_length = AreaWith(kArea, {});
  // Flips one bit in the lowest byte of the little-endian length: 0x10000 becomes 0x10010 while
  // the buffer stays at 0x10000.
  wrong_length[0x20] ^= 0x10;
  Bytes no_volume(kArea, 0xFF);
  Bytes empty;

  struct Case {
    const char *what;
    // A pointer, because the migration works on the image in place. The larger image is used
    // twice: it is refused with write back and then accepted without, which shows that the size
    // rule belongs to write back alone.
    Bytes *image;
    bool write_back;
    EFI_STATUS expected;
  } cases[] = {
      {"no image", &empty, false, EFI_INVALID_PARAMETER},
      {"one byte larger, written back", &larger, true, EFI_BAD_BUFFER_SIZE},
      {"one byte larger, not written back", &larger, false, EFI_SUCCESS},
      {"FvLength other than the size", &wrong_length, false, EFI_VOLUME_CORRUPTED},
      {"no firmware volume", &no_volume, true, EFI_VOLUME_CORRUPTED},
      {"the store's size, written back", &same, true, EFI_SUCCESS},
  };
  // The successful write back is the last case, since it replaces the contents of the store that
  // the cases before it run against.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(update.MigrateInto(*c.image, c.write_back), c.expected);
  }
}

TEST_F(UpdateServiceTest, WriteBackGivesTheStoreTheImagesRecordsAndThePreservedOnes) {
  Start();
  // The image matches the store's size, as write back demands, and holds a single record.
  // Everything else found afterwards must have been carried over.
  Bytes area = AreaWith(kArea, {{.name = u"Fresh", .guid = kVendor, .data = {0x5A}}});
  ASSERT_EQ(update.MigrateInto(area, true), EFI_SUCCESS);
  // The first pass reads the running store and the second reads it after a power cycle, so a merge
  // that reached only memory and not the flash would fail there.
  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE(boot);
    EXPECT_EQ(Read(u"Fresh", kVendor), Bytes{0x5A});
    EXPECT_EQ(Read(u"PK", gEfiGlobalVariableGuid), Bytes{0xA1});
    EXPECT_EQ(Read(u"Boot0001", gEfiGlobalVariableGuid), Bytes{0xB1});
    EXPECT_EQ(Read(u"Boot0002", gEfiGlobalVariableGuid), std::nullopt);
    EXPECT_EQ(Read(u"Other", kVendor), std::nullopt);
    PowerCycle();
  }
}

// A store replaced as a whole brings its Secure Boot mode: the service's
// cached mode and the mode variables say at once what the next boot says,
// whatever the mode was before; only "SecureBoot", which says what this
// boot verified, keeps its value until the next boot.
TEST_F(UpdateServiceTest, ReplacedStoreBringsItsSecureBootMode) {
  struct Case {
    const char *what;
    uint8_t board_mode;
    uint8_t new_mode;
    bool switch_areas;  // InstallNewAreas, else MigrateIntoImage with write back
    uint8_t setup_mode, secure_boot, audit_mode, deployed_mode;
  } cases[] = {
      {"audit to user, written back", 2, 0, false, 0, 1, 0, 0},
      {"deployed to user, written back", 3, 0, false, 0, 1, 0, 0},
      {"user to deployed, written back", 0, 3, false, 0, 1, 0, 1},
      {"audit to deployed, new areas", 2, 3, true, 0, 1, 0, 1},
      {"deployed to user, new areas", 3, 0, true, 0, 1, 0, 0},
  };
  const fixture::Head enrolled_pk{.name = u"PK",
                                  .guid = gEfiGlobalVariableGuid,
                                  .data = {0xA1},
                                  .flags = kAuthFlags | RECORD_FLAG_AUTH_WRITE,
                                  .trailer = fixture::Trailer{.flags = 0x20}};
  auto mode = [](uint8_t value) {
    return fixture::Head{
        .name = u"DeploymentModeNv", .guid = platform::kDeploymentModeNvGuid, .data = {value}};
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    flash.Part().EraseAll();
    flash.Part().Load(0, AreaWith(kArea, {enrolled_pk, mode(c.board_mode)}));
    Start();
    ASSERT_EQ(DeploymentMode, c.board_mode);
    ASSERT_EQ(Read(u"AuditMode", gEfiGlobalVariableGuid), Bytes{c.board_mode == 2});
    const std::optional<Bytes> secure_boot_at_start = Read(u"SecureBoot", gEfiGlobalVariableGuid);
    ASSERT_TRUE(secure_boot_at_start.has_value());
    Bytes area = AreaWith(
        kArea, {mode(c.new_mode),
                {.name = u"VendorKeysNv", .guid = platform::kVendorKeysNvGuid, .data = {0}}});
    std::optional<NVRAM_HANDOFF_RECORD> record;
    if (c.switch_areas) {
      flash.Part().Load(kNewMain, area);
      ASSERT_EQ(update.InstallAreas(flash.Part().AddressOf(kNewMain),
                                    flash.Part().AddressOf(kNewSpare), kArea),
                EFI_SUCCESS);
      record = Record(kNewMain, kNewSpare, kArea);
    } else {
      ASSERT_EQ(update.MigrateInto(area, true), EFI_SUCCESS);
    }
    for (int boot = 0; boot < 2; ++boot) {
      SCOPED_TRACE(boot == 0 ? "right after" : "after the next boot");
      EXPECT_EQ(DeploymentMode, c.new_mode);
      EXPECT_EQ(VendorKeysNvCache, 0);
      EXPECT_EQ(Read(u"SetupMode", gEfiGlobalVariableGuid), Bytes{c.setup_mode});
      EXPECT_EQ(Read(u"SecureBoot", gEfiGlobalVariableGuid),
                boot == 0 ? *secure_boot_at_start : Bytes{c.secure_boot});
      EXPECT_EQ(Read(u"AuditMode", gEfiGlobalVariableGuid), Bytes{c.audit_mode});
      EXPECT_EQ(Read(u"DeployedMode", gEfiGlobalVariableGuid), Bytes{c.deployed_mode});
      EXPECT_EQ(Read(u"VendorKeys", gEfiGlobalVariableGuid), Bytes{0});
      PowerCycle(record);
    }
    host.reset();
  }
}

// Every refusal of new areas leaves the store on its areas, unchanged.
TEST_F(UpdateServiceTest, NewAreasThatAreNotSoundAreRefusedAndNothingChanges) {
  auto with_file = [](size_t size, void (*spoil)(Bytes &)) {
    Bytes area = AreaWith(size, {{.name = u"Fresh", .guid = kVendor, .data = {1}}});
    if (spoil != nullptr) spoil(area);
    return area;
  };
  // The board's store is in use at 0 with its (erased) spare at kArea.
  constexpr size_t kStoreMain = 0;
  constexpr size_t kStoreSpare = kArea;
  const Bytes kErasedArea(kArea, 0xFF);
  struct Case {
    const char *what;
    Bytes main;                  // loaded at main_at (nothing when empty)
    std::optional<Bytes> spare;  // loaded at spare_at (nothing when empty) and offered as the spare
    size_t size;
    bool empty_region;
    EFI_STATUS expected;
    size_t main_at = kNewMain;
    size_t spare_at = kNewSpare;
  } cases[] = {
      {"an empty update region", with_file(kArea, nullptr), std::nullopt, kArea, true,
       EFI_SECURITY_VIOLATION},
      {"a spare with one programmed byte", with_file(kArea, nullptr),
       [] {
         Bytes spare(kArea, 0xFF);
         spare[0x1234] = 0xFE;
         return spare;
       }(),
       kArea, false, EFI_SECURITY_VIOLATION},
      {"a file of another type", with_file(kArea, [](Bytes &a) { a[72 + 0x12] = 0x02; }),
       std::nullopt, kArea, false, EFI_SECURITY_VIOLATION},
      {"a file of another name", with_file(kArea, [](Bytes &a) { a[72] ^= 1; }), std::nullopt,
       kArea, false, EFI_SECURITY_VIOLATION},
      {"a file one byte short", with_file(kArea, [](Bytes &a) { a[72 + 0x14] -= 1; }), std::nullopt,
       kArea, false, EFI_SECURITY_VIOLATION},
      {"no firmware volume", Bytes(kArea, 0xFF), std::nullopt, kArea, false,
       EFI_SECURITY_VIOLATION},
      {"beyond the flash region", with_file(kArea, nullptr), std::nullopt,
       kPart - kNewMain + 0x1000, false, EFI_SECURITY_VIOLATION},
      {"a size of 0", with_file(kArea, nullptr), std::nullopt, 0, false, EFI_INVALID_PARAMETER},
      {"a spare beyond the flash region", with_file(kArea, nullptr), Bytes{}, kArea, false,
       EFI_SECURITY_VIOLATION, kNewMain, kPart - kArea + 0x1000},
      // An area without records: its upper half reads erased.
      {"a spare overlapping the new main area", AreaWith(kArea, {}), Bytes{}, kArea, false,
       EFI_SECURITY_VIOLATION, kNewMain, kNewMain + kArea / 2},
      {"a spare that is the store's spare", with_file(kArea, nullptr), Bytes{}, kArea, false,
       EFI_SECURITY_VIOLATION, kNewMain, kStoreSpare},
      {"a spare overlapping the store's spare", with_file(kArea, nullptr), kErasedArea, kArea,
       false, EFI_SECURITY_VIOLATION, kNewMain, kStoreSpare + kArea / 2},
      // Spares that no cut switch to these areas leaves (it programs the
      // main area's headers into the spare, fills it marked "filling", and
      // marks it in use only beside a retired main area, with every
      // variable of that area).
      {"a spare holding a store in use beside the main area in use", with_file(kArea, nullptr),
       AreaWith(kArea, {{.name = u"Stale", .guid = kVendor, .data = {2}}}), kArea, false,
       EFI_SECURITY_VIOLATION},
      {"a spare in use lacking a variable of the retired main area",
       with_file(kArea, [](Bytes &a) { a[72 + 0x17] = 0xE0; }),
       AreaWith(kArea, {{.name = u"Stale", .guid = kVendor, .data = {2}}}), kArea, false,
       EFI_SECURITY_VIOLATION},
      {"a spare with part of the main area's headers and a record after them",
       with_file(kArea, nullptr),
       with_file(kArea,
                 [](Bytes &a) {
                   a[8] = 0xFF;
                   a[72 + 0x17] = 0xFC;
                 }),
       kArea, false, EFI_SECURITY_VIOLATION},
      // The rows from here on leave data in the store's spare area, which
      // the spare rows above need erased.
      {"the store's retired copy as the main area",
       with_file(kArea, [](Bytes &a) { a[72 + 0x17] = 0xE0; }), std::nullopt, kArea, false,
       EFI_SECURITY_VIOLATION, kStoreSpare},
      {"a main area overlapping the store's spare", with_file(kArea, nullptr), std::nullopt, kArea,
       false, EFI_SECURITY_VIOLATION, kStoreSpare + kArea / 2},
      // The area in use, rewritten in place by an updater, with less than a
      // complete store (the store keeps running on its image).
      {"the area in use rewritten with a retired state",
       with_file(kArea, [](Bytes &a) { a[72 + 0x17] = 0xE0; }), std::nullopt, kArea, false,
       EFI_SECURITY_VIOLATION, kStoreMain},
      {"the area in use rewritten up to a record's header",
       with_file(kArea, [](Bytes &a) { std::fill(a.begin() + 96 + 10, a.begin() + 0x200, 0xFF); }),
       std::nullopt, kArea, false, EFI_SECURITY_VIOLATION, kStoreMain},
  };
  Start();
  const FlashUpdateRegion region = gFlashUpdateRegion;
  EXPECT_EQ(region.Base, flash.Part().Base());
  EXPECT_EQ(region.Length, kPart);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    flash.Part().Load(c.main_at, c.main);
    if (c.spare) flash.Part().Load(c.spare_at, *c.spare);
    gFlashUpdateRegion = c.empty_region ? FlashUpdateRegion{0, 0} : region;
    const StoreDescriptor before = *gStoreSet.MainStore;
    const EFI_PHYSICAL_ADDRESS main_area = gFlashStoreAccess.MainArea;
    const Bytes image(before.StoreBase, before.StoreBase + before.StoreSize);

    EXPECT_EQ(update.InstallAreas(flash.Part().AddressOf(c.main_at),
                                  c.spare ? flash.Part().AddressOf(c.spare_at) : 0, c.size),
              c.expected);
    gFlashUpdateRegion = region;
    EXPECT_EQ(gFlashStoreAccess.MainArea, main_area);
    EXPECT_EQ(gStoreSet.MainStore->StoreBase, before.StoreBase);
    EXPECT_EQ(gStoreSet.MainStore->StoreSize, before.StoreSize);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), gStoreSet.MainStore->StoreBase));
    EXPECT_EQ(Read(u"Fresh", kVendor), std::nullopt);
    EXPECT_EQ(Read(u"Other", kVendor), Bytes{0x0E});
  }
}

TEST_F(UpdateServiceTest, LargerNewAreasKeepWhatTheyHeldAndGainThePreservedVariables) {
  Start();
  constexpr size_t kLarger = 0x20000;
  flash.Part().Load(kNewMain,
                    AreaWith(kLarger, {{.name = u"Fresh", .guid = kVendor, .data = {0x5A}},
                                       Global(u"Boot0001", {0xC1})}));
  ASSERT_EQ(update.InstallAreas(flash.Part().AddressOf(kNewMain), flash.Part().AddressOf(kNewSpare),
                                kLarger),
            EFI_SUCCESS);
  EXPECT_EQ(gStoreSet.MainStore->StoreSize, kLarger);
  // The new store works: a write lands in the new area and is read back.
  ASSERT_EQ(host->Client().SetVariable(u"After", kVendor, 0x7, 1, "\x42"), EFI_SUCCESS);

  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE(boot);
    EXPECT_EQ(Read(u"Fresh", kVendor), Bytes{0x5A});
    EXPECT_EQ(Read(u"After", kVendor), Bytes{0x42});
    EXPECT_EQ(Read(u"PK", gEfiGlobalVariableGuid), Bytes{0xA1});
    EXPECT_EQ(Read(u"BootOrder", gEfiGlobalVariableGuid), (Bytes{1, 0}));
    EXPECT_EQ(Read(u"Boot0001", gEfiGlobalVariableGuid), Bytes{0xC1});  // the new area's own
    EXPECT_EQ(Read(u"Other", kVendor), std::nullopt);
    PowerCycle(Record(kNewMain, kNewSpare, kLarger));
  }
}

// A new main area that holds the NVRAM file but cannot be loaded (its
// volume claims another length) fails the reload: the store goes back to
// its old areas with the image it had, and keeps working there.
TEST_F(UpdateServiceTest, AFailedReloadReturnsTheStoreToItsAreas) {
  for (size_t size : {kArea, size_t{0x20000}}) {
    SCOPED_TRACE(size);
    SetUp();
    Start();
    Bytes area = AreaWith(size, {});
    const uint64_t length = size / 2;
    std::memcpy(area.data() + 0x20, &length, sizeof length);
    flash.Part().Load(kNewMain, area);
    const EFI_PHYSICAL_ADDRESS main_area = gFlashStoreAccess.MainArea;

    EXPECT_EQ(update.InstallAreas(flash.Part().AddressOf(kNewMain), 0, size),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(gFlashStoreAccess.MainArea, main_area);
    EXPECT_EQ(gStoreSet.MainStore->StoreSize, kArea);
    EXPECT_EQ(Read(u"Other", kVendor), Bytes{0x0E});
    ASSERT_EQ(host->Client().SetVariable(u"After", kVendor, 0x7, 1, "\x42"), EFI_SUCCESS);
    PowerCycle();
    EXPECT_EQ(Read(u"After", kVendor), Bytes{0x42});
    EXPECT_EQ(Read(u"PK", gEfiGlobalVariableGuid), Bytes{0xA1});
    host.reset();
  }
}

}  // namespace

namespace {

// "ZORUIBSetup" holding an administrator password, and "Setup" whose
// protection switch is `on`, its first byte `tag` (the firmware's layout).
fixture::Head PasswordState(uint8_t admin) {
  Bytes state(81, 0);
  std::fill(state.begin() + 40, state.begin() + 80, admin);
  return {.name = u"ZORUIBSetup", .guid = gSetupBrowserStateGuid, .data = state};
}
fixture::Head SetupWith(uint8_t on, uint8_t tag, size_t size = SETUP_VARIABLE_READ_SIZE) {
  Bytes setup(size, 0);
  setup[0] = tag;
  if (size > SETUP_PROTECTION_SWITCH_OFFSET) setup[SETUP_PROTECTION_SWITCH_OFFSET] = on;
  return {.name = u"Setup", .guid = gSetupVariableGuid, .data = setup};
}

}  // namespace

// An update carries the stored passwords and keeps protection on when the
// board had it on; the rest of "Setup" is the new firmware's.
TEST_F(UpdateServiceTest, ThePasswordStateTravelsWithTheUpdate) {
  enum How { kIntoImage, kWriteBack, kNewAreas, kInPlace };
  struct Case {
    const char *what;
    How how;
    uint8_t board_switch;
    size_t new_setup_size;
    EFI_STATUS expected;
    uint8_t expected_switch;
    bool only_default = false;  // the new image has "Setup" only in its "StdDefaults"
  } cases[] = {
      {"into the image", kIntoImage, 1, SETUP_VARIABLE_READ_SIZE, EFI_SUCCESS, 1},
      {"written back", kWriteBack, 1, SETUP_VARIABLE_READ_SIZE, EFI_SUCCESS, 1},
      {"onto new areas", kNewAreas, 1, SETUP_VARIABLE_READ_SIZE, EFI_SUCCESS, 1},
      {"onto the area in use, rewritten", kInPlace, 1, SETUP_VARIABLE_READ_SIZE, EFI_SUCCESS, 1},
      {"a board's own switch value", kWriteBack, 7, SETUP_VARIABLE_READ_SIZE, EFI_SUCCESS, 7},
      {"protection off stays the new firmware's", kWriteBack, 0, SETUP_VARIABLE_READ_SIZE,
       EFI_SUCCESS, 0},
      {"a new Setup without the switch, written back", kWriteBack, 1,
       SETUP_PROTECTION_SWITCH_OFFSET, EFI_INCOMPATIBLE_VERSION, 0},
      {"a new Setup without the switch, new areas", kNewAreas, 1, SETUP_PROTECTION_SWITCH_OFFSET,
       EFI_INCOMPATIBLE_VERSION, 0},
      {"a new Setup that is only a default, written back", kWriteBack, 1,
       SETUP_VARIABLE_READ_SIZE, EFI_SUCCESS, 1, true},
      {"a new default Setup without the switch, into the image", kIntoImage, 1, 100,
       EFI_INCOMPATIBLE_VERSION, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    flash.Part().EraseAll();
    const Bytes board =
        AreaWith(kArea, {PasswordState(0x5C), SetupWith(c.board_switch, 0x0B),
                         {.name = u"Other", .guid = kVendor, .data = {0x0E}}});
    flash.Part().Load(0, board);
    Start();
    fixture::StoreImage defaults(0x1000);
    defaults.Put(SetupWith(0, 0x77, c.new_setup_size));
    Bytes area = AreaWith(kArea, {PasswordState(0),
                                  c.only_default ? fixture::DefaultsVariable(u"StdDefaults", defaults)
                                                 : SetupWith(0, 0x77, c.new_setup_size)});
    std::optional<NVRAM_HANDOFF_RECORD> record;
    EFI_STATUS status = EFI_SUCCESS;
    switch (c.how) {
      case kIntoImage:
      case kWriteBack:
        status = update.MigrateInto(area, c.how == kWriteBack);
        break;
      case kNewAreas:
        flash.Part().Load(kNewMain, area);
        status = update.InstallAreas(flash.Part().AddressOf(kNewMain), 0, kArea);
        record = Record(kNewMain, std::nullopt, kArea);
        break;
      case kInPlace:
        ASSERT_EQ(gFlashStoreAccess.MainArea, flash.Part().AddressOf(0));
        flash.Part().Load(0, area);
        status = update.InstallAreas(flash.Part().AddressOf(0), 0, kArea);
        record = Record(0, std::nullopt, kArea);
        break;
    }
    ASSERT_EQ(status, c.expected);
    if (c.expected != EFI_SUCCESS) {
      EXPECT_EQ(Read(u"Other", kVendor), Bytes{0x0E}) << "the store changed";
      EXPECT_EQ(ValueIn(area, u"ZORUIBSetup", gSetupBrowserStateGuid), PasswordState(0).data);
      host.reset();
      continue;
    }
    for (int boot = 0; boot < 2; ++boot) {
      SCOPED_TRACE(boot == 0 ? "right after" : "after the next boot");
      const std::optional<Bytes> state = c.how == kIntoImage
                                             ? ValueIn(area, u"ZORUIBSetup", gSetupBrowserStateGuid)
                                             : Read(u"ZORUIBSetup", gSetupBrowserStateGuid);
      const std::optional<Bytes> setup = c.how == kIntoImage
                                             ? ValueIn(area, u"Setup", gSetupVariableGuid)
                                             : Read(u"Setup", gSetupVariableGuid);
      EXPECT_EQ(state, PasswordState(0x5C).data);
      ASSERT_TRUE(setup.has_value());
      EXPECT_EQ(setup->size(), c.new_setup_size);
      EXPECT_EQ((*setup)[0], 0x77) << "the rest of \"Setup\" is the new firmware's";
      EXPECT_EQ((*setup)[SETUP_PROTECTION_SWITCH_OFFSET], c.expected_switch);
      if (c.how == kIntoImage) break;
      PowerCycle(record);
    }
    host.reset();
  }
}
