// The rebuild of the main store around its defaults at start-up, from the
// built-in defaults image of the firmware volumes or from the store itself.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/firmware_volume.h"
#include "services/read_services.h"
#include "store/compaction.h"
#include "tests/fixture/store_values.h"
#include "tests/nvram_board.h"
#include "tests/nvram_fixture.h"
#include "uefi/guids.h"

using fixture::Bytes;
using fixture::kVendorA;
using fixture::StoreImage;

namespace {

constexpr size_t kAreaSize = 0x4000;
const EFI_GUID &kGlobal = gEfiGlobalVariableGuid;

// A defaults image with "Lang", "PK", "BootOrder" and "Boot0001".
StoreImage StandardDefaults() {
  StoreImage image(0x200);
  image.Put({.name = u"Lang", .guid = kVendorA, .data = {0xD0}});
  image.Put({.name = u"PK", .guid = kGlobal, .data = {0xD1}});
  image.Put({.name = u"BootOrder", .guid = kGlobal, .data = {0x07, 0x00}});
  image.Put({.name = u"Boot0001", .guid = kGlobal, .data = {0xD2}});
  return image;
}

// A device attached for one scope: detached (with the machine off) before
// it goes.
struct Attached {
  Attached(platform::Machine &machine, platform::Device &device)
      : machine(machine), device(device) {
    machine.Attach(device);
  }
  ~Attached() {
    machine.PowerOff();
    machine.Detach(device);
  }
  platform::Machine &machine;
  platform::Device &device;
};

class DefaultsRebuildTest : public ::testing::Test {
 protected:
  // The main area holds "Lang", "PK", "BootOrder", "Boot0001" (all of which
  // have standard defaults) and "Mine" (which has none), plus the
  // store's own "StdDefaults" when asked.
  void LoadMainArea(bool with_std_defaults) {
    const Bytes header = nvram_test::AreaHeader(kAreaSize, 0xF0);
    StoreImage area(kAreaSize, header.size());
    if (with_std_defaults) area.Put(fixture::DefaultsVariable(u"StdDefaults", StandardDefaults()));
    area.Put({.name = u"Lang", .guid = kVendorA, .data = {1}});
    area.Put({.name = u"PK", .guid = kGlobal, .data = {2}});
    area.Put({.name = u"BootOrder", .guid = kGlobal, .data = {0x01, 0x00}});
    area.Put({.name = u"Boot0001", .guid = kGlobal, .data = {3}});
    area.Put({.name = u"Mine", .guid = kVendorA, .data = {4}});
    std::copy(header.begin(), header.end(), area.bytes.begin());
    board.flash->Load(0, area.bytes);
  }
  StoreDescriptor &Main() { return *gStoreSet.MainStore; }
  bool Holds(const char16_t *name, const EFI_GUID &guid) {
    return fixture::ValueIn(Main(), name, guid).has_value();
  }
  // GetVariable over the whole set: the main store or a defaults store.
  Bytes Visible(const char16_t *name, const EFI_GUID &guid) {
    std::u16string copy(name);
    EFI_GUID vendor = guid;
    UINT8 buffer[64];
    UINTN size = sizeof(buffer);
    if (GetVariable(copy.data(), &vendor, nullptr, &size, buffer) != EFI_SUCCESS) return {};
    return Bytes(buffer, buffer + size);
  }
  bool Reported(uint32_t value) {
    const auto &records = board.machine.StatusCodes().Records();
    return std::any_of(records.begin(), records.end(), [&](const platform::StatusCodeRecord &r) {
      return r.type == 1 && r.value == value;
    });
  }

  nvram_test::NvramBoard board{kAreaSize, /*with_spare=*/true};
};

TEST_F(DefaultsRebuildTest, WithoutTheBuiltInImageTheStoreIsLeftAsItIs) {
  LoadMainArea(false);
  const Bytes before(board.flash->Content().begin(), board.flash->Content().end());
  ASSERT_EQ(board.Start(), EFI_SUCCESS);
  EXPECT_TRUE(Reported(0x3108002));
  EXPECT_TRUE(std::equal(before.begin(), before.end(), board.flash->Content().begin()));
  EXPECT_TRUE(Holds(u"Lang", kVendorA));
  EXPECT_EQ(board.flash->Counters().block_erases, 0u);
}

// A store without "StdDefaults" takes the built-in one: variables with a
// standard default fall back to it, except the preserved ones and the boot
// options; variables without one stay.
TEST_F(DefaultsRebuildTest, BuiltInDefaultsReplaceWhatHasADefault) {
  LoadMainArea(false);
  StoreImage builtin(0x800);
  builtin.Put(fixture::DefaultsVariable(u"StdDefaults", StandardDefaults()));
  StoreImage manufacturing(0x100);
  manufacturing.Put({.name = u"Serial", .guid = kVendorA, .data = {5}});
  builtin.Put(fixture::DefaultsVariable(u"MfgDefaults", manufacturing));
  platform::FirmwareVolume other(fixture::kVendorB, Bytes(64, 0));
  platform::FirmwareVolume volume(gBuiltInDefaultsFileGuid, builtin.bytes);
  Attached attach_other(board.machine, other);
  Attached attach_volume(board.machine, volume);

  ASSERT_EQ(board.Start(), EFI_SUCCESS);
  EXPECT_EQ(volume.Reads(), 1u);
  EXPECT_EQ(board.machine.Services().Pool().LiveBlocks(), 0u) << "the volume's buffers are freed";
  EXPECT_EQ(board.machine.Services().Pool().BadFrees(), 0u);
  for (int boot = 0; boot < 2; boot++) {
    SCOPED_TRACE(boot);
    EXPECT_TRUE(Holds(u"StdDefaults", gDefaultsVariableGuid));
    EXPECT_TRUE(Holds(u"MfgDefaults", gDefaultsVariableGuid));
    EXPECT_FALSE(Holds(u"Lang", kVendorA));
    EXPECT_EQ(Visible(u"Lang", kVendorA), Bytes{0xD0}) << "read from the defaults";
    EXPECT_EQ(fixture::ValueIn(Main(), u"PK", kGlobal), Bytes{2}) << "preserved";
    EXPECT_EQ(fixture::ValueIn(Main(), u"BootOrder", kGlobal), (Bytes{1, 0})) << "a boot option";
    EXPECT_EQ(fixture::ValueIn(Main(), u"Boot0001", kGlobal), Bytes{3}) << "a boot option";
    EXPECT_EQ(fixture::ValueIn(Main(), u"Mine", kVendorA), Bytes{4});
    // The next start finds "StdDefaults" and rebuilds nothing.
    board.flash->ResetCounters();
    ASSERT_EQ(board.Restart(), EFI_SUCCESS);
    EXPECT_EQ(board.flash->Counters().block_erases, 0u);
  }
}

// The rebuild from the store's own defaults, by mode.
TEST_F(DefaultsRebuildTest, ModeDecidesWhatStays) {
  struct Case {
    uint32_t mode;
    bool mine, pk, boot;
  };
  const Case cases[] = {
      {0, false, false, false},
      {REBUILD_KEEP_WITHOUT_DEFAULT, true, false, false},
      {REBUILD_KEEP_PRESERVED, false, true, true},
      {REBUILD_MODE_STARTUP, true, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    board.flash->EraseAll();
    LoadMainArea(true);
    ASSERT_EQ(board.Restart(), EFI_SUCCESS);
    ASSERT_TRUE(Holds(u"Lang", kVendorA));
    ASSERT_EQ(RebuildDefaults(&Main(), FALSE, c.mode), EFI_SUCCESS);
    EXPECT_TRUE(Holds(u"StdDefaults", gDefaultsVariableGuid));
    EXPECT_FALSE(Holds(u"Lang", kVendorA));
    EXPECT_EQ(Holds(u"Mine", kVendorA), c.mine);
    EXPECT_EQ(Holds(u"PK", kGlobal), c.pk);
    EXPECT_EQ(Holds(u"BootOrder", kGlobal), c.boot);
    EXPECT_EQ(Holds(u"Boot0001", kGlobal), c.boot);
    EXPECT_EQ(Visible(u"Lang", kVendorA), Bytes{0xD0});
  }
}

// A rebuild that would keep every record writes nothing.
TEST_F(DefaultsRebuildTest, NothingIsWrittenWhenEveryRecordStays) {
  const Bytes header = nvram_test::AreaHeader(kAreaSize, 0xF0);
  StoreImage area(kAreaSize, header.size());
  area.Put(fixture::DefaultsVariable(u"StdDefaults", StandardDefaults()));
  area.Put({.name = u"Mine", .guid = kVendorA, .data = {4}});
  std::copy(header.begin(), header.end(), area.bytes.begin());
  board.flash->Load(0, area.bytes);
  ASSERT_EQ(board.Start(), EFI_SUCCESS);
  board.flash->ResetCounters();
  EXPECT_EQ(RebuildDefaults(&Main(), FALSE, REBUILD_MODE_STARTUP), EFI_SUCCESS);
  EXPECT_EQ(board.flash->Counters().block_erases, 0u);
  EXPECT_EQ(board.flash->Counters().program_calls, 0u);
}

}  // namespace
