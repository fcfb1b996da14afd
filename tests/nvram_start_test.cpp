// Start-up of the main store on the host machine: from the hand-off record
// to an SMRAM image of the chosen flash area and the StoreSet over it.
#include <gtest/gtest.h>

#include <algorithm>

#include "services/shared_flags.h"
#include "store/scratch_pool.h"
#include "store/store.h"
#include "support/services.h"
#include "tests/fixture/store_image.h"
#include "tests/nvram_board.h"
#include "tests/nvram_fixture.h"

namespace {

using nvram_test::AreaHeader;
using nvram_test::kExtHeader;
using nvram_test::NvramBoard;

constexpr size_t kAreaSize = 0x4000;

// An area holding a store with "BootOrder" and a "StdDefaults" variable,
// behind a header of the given form and state.
std::vector<uint8_t> AreaWithStore(uint8_t state, nvram_test::HeaderForm form) {
  fixture::StoreImage store(kAreaSize, form.HeaderLength());
  fixture::StoreImage defaults(0x100);
  store.Put(fixture::DefaultsVariable(u"StdDefaults", defaults));
  store.Put({.name = u"BootOrder", .guid = fixture::kVendorA, .data = {1, 0}});
  const std::vector<uint8_t> header = AreaHeader(kAreaSize, state, form);
  std::copy(header.begin(), header.end(), store.bytes.begin());
  return store.bytes;
}

bool StoreHolds(const StoreDescriptor &store, const char16_t *name) {
  UINTN length = 0;
  return LookupVariableInStore(name, &fixture::kVendorA, &length, &store) != nullptr;
}

TEST(NvramStart, LoadsTheChosenAreaIntoSmramAndBuildsTheStoreSet) {
  NvramBoard board(kAreaSize, true);
  board.flash->Load(0, AreaHeader(kAreaSize, 0xE0));  // retired
  board.flash->Load(kAreaSize, AreaWithStore(0xF0, kExtHeader));

  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE(boot);
    ASSERT_EQ(boot == 0 ? board.Start() : board.Restart(), EFI_SUCCESS);
    ASSERT_NE(gStoreSet.MainStore, nullptr);
    const StoreDescriptor &main = *gStoreSet.MainStore;
    EXPECT_EQ(main.StoreSize, kAreaSize);
    EXPECT_EQ(main.HeaderLength, kExtHeader.HeaderLength());
    EXPECT_EQ(main.StoreFlags, STORE_FLAG_NON_VOLATILE);
    EXPECT_EQ(main.AccessOps, &gFlashStoreAccess.Ops);
    EXPECT_EQ(gFlashStoreAccess.MainArea, board.SpareArea());
    EXPECT_EQ(gFlashStoreAccess.BackupArea, board.MainArea());
    EXPECT_TRUE(board.machine.Smram().Overlaps(reinterpret_cast<uintptr_t>(main.StoreBase),
                                               main.StoreSize));
    auto area = board.flash->Content().subspan(kAreaSize, kAreaSize);
    EXPECT_TRUE(std::equal(area.begin(), area.end(), main.StoreBase));
    EXPECT_TRUE(StoreHolds(main, u"BootOrder"));
    EXPECT_EQ(gStoreSet.Count, 2u);  // the main store and its "StdDefaults"
    EXPECT_EQ(gFlashUpdateRegion.Base, board.flash->Base());
    EXPECT_EQ(gFlashUpdateRegion.Length, board.flash->Size());
    EXPECT_EQ(board.flash->Counters().enable_calls, 0u);  // nothing to repair
  }
}

TEST(NvramStart, BlankAreasAreFormattedIntoAnEmptyStore) {
  NvramBoard board(kAreaSize, true);
  ASSERT_EQ(board.Start(), EFI_SUCCESS);
  const StoreDescriptor &main = *gStoreSet.MainStore;
  EXPECT_EQ(main.HeaderLength, 96u);
  EXPECT_EQ(main.WriteCursor, main.StoreBase + 96);  // empty
  EXPECT_EQ(board.flash->Content()[0x5F], 0xE0);
  EXPECT_EQ(board.flash->Content()[kAreaSize + 0x5F], 0xF0);
  const auto &records = board.machine.StatusCodes().Records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const platform::StatusCodeRecord &r) {
    return r.type == 1 && r.value == 0x3108001;
  }));

  board.flash->ResetCounters();
  ASSERT_EQ(board.Restart(), EFI_SUCCESS);
  EXPECT_EQ(gFlashStoreAccess.MainArea, board.SpareArea());
  EXPECT_EQ(board.flash->Counters().enable_calls, 0u);
}

TEST(NvramStart, RefusesAHandoffItCannotUse) {
  struct Case {
    const char *what;
    void (*arrange)(NvramBoard &);
    EFI_STATUS result;
  } const cases[] = {
      {"no main area", [](NvramBoard &b) { b.handoff_template.MainArea = 0; },
       EFI_INVALID_PARAMETER},
      {"no store size", [](NvramBoard &b) { b.handoff_template.StoreSize = 0; },
       EFI_INVALID_PARAMETER},
      {"no flash service", [](NvramBoard &b) { b.install_flash_service = false; }, EFI_NOT_FOUND},
      {"memory only over blank areas",
       [](NvramBoard &b) { b.handoff_template.NvramModeFlags = NVRAM_MODE_MEMORY_ONLY; },
       EFI_VOLUME_CORRUPTED},
      {"area of another size",
       [](NvramBoard &b) {
         b.flash->Load(0, AreaHeader(kAreaSize, 0xF0, nvram_test::kPlainHeader, 2 * kAreaSize));
       },
       EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    NvramBoard board(kAreaSize, true);
    c.arrange(board);
    EXPECT_EQ(board.Start(), c.result);
    // Only the scratch pool's pages are left: the image went back.
    EXPECT_EQ(board.machine.Smram().LivePages(), EFI_SIZE_TO_PAGES(3 * 0x10000));
    EXPECT_EQ(board.flash->Counters().program_calls, 0u);
  }
}

TEST(NvramStart, RecordsTheUpdateRegionOnlyWhenItHoldsBothAreas) {
  struct Case {
    const char *what;
    bool describe_part;
    uint64_t described_length;  // a range from the part's base, 0: none
    bool recorded;
  } const cases[] = {
      {"the whole part", true, 0, true},
      {"nothing described", false, 0, false},
      {"only the main area", false, kAreaSize, false},
      {"both areas exactly", false, 2 * kAreaSize, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    NvramBoard board(kAreaSize, true);
    board.describe_flash_range = c.describe_part;
    if (c.described_length != 0) {
      const EFI_PHYSICAL_ADDRESS base = board.flash->Base();
      const uint64_t length = c.described_length;
      board.machine.AddBootHook([base, length](platform::Boot &boot) {
        boot.Services().AddMemoryRange({base, length, EfiGcdMemoryTypeMemoryMappedIo, 0});
      });
    }
    ASSERT_EQ(board.Start(), EFI_SUCCESS);
    EXPECT_EQ(gFlashUpdateRegion.Base, c.recorded ? board.flash->Base() : 0u);
    EXPECT_EQ(gFlashUpdateRegion.Length,
              c.recorded ? (c.describe_part ? board.flash->Size() : c.described_length) : 0u);
  }
}

TEST(NvramStart, MemoryOnlyReadsTheAreaButNeverWritesIt) {
  NvramBoard board(kAreaSize, false, NVRAM_MODE_MEMORY_ONLY);
  board.flash->Load(0, AreaWithStore(0xF8, nvram_test::kPlainHeader));  // not yet taken into use
  ASSERT_EQ(board.Start(), EFI_SUCCESS);
  const StoreDescriptor &main = *gStoreSet.MainStore;
  EXPECT_EQ(main.AccessOps, &MemoryStoreAccess);
  EXPECT_EQ(main.HeaderLength, 96u);
  EXPECT_TRUE(StoreHolds(main, u"BootOrder"));
  EXPECT_EQ(board.flash->Counters().enable_calls, 0u);
  EXPECT_EQ(board.flash->Content()[0x5F], 0xF8);
}

TEST(NvramStart, WithoutAHandoffTheStoreLivesInSmramOnly) {
  platform::Machine machine;
  machine.PowerOn();
  ASSERT_EQ(SupportLibraryInitialize(machine.SystemTable(), machine.Smst()), EFI_SUCCESS);
  ASSERT_EQ(ScratchPoolCreate(3 * 0x30000), EFI_SUCCESS);
  ASSERT_EQ(InitializeMainStore(nullptr), EFI_SUCCESS);
  const StoreDescriptor &main = *gStoreSet.MainStore;
  EXPECT_EQ(NvramModeFlags, NVRAM_MODE_MEMORY_ONLY);
  EXPECT_EQ(main.StoreSize, 0x30000u);
  EXPECT_EQ(main.HeaderLength, 0u);
  EXPECT_EQ(main.AccessOps, &MemoryStoreAccess);
  EXPECT_EQ(main.WriteCursor, main.StoreBase);
  EXPECT_TRUE(std::all_of(main.StoreBase, main.StoreBase + main.StoreSize,
                          [](uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(gFlashUpdateRegion.Length, 0u);
}

}  // namespace
