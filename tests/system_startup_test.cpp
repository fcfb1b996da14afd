// Start-up as the host boot sequence drives it: the stores it builds from
// the hand-off blocks, the variables it imports, the boot-time images it
// refuses or leaves unbound, and what ready-to-lock writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/guid.h"
#include "services/set_variable.h"
#include "smm/comm_buffer.h"
#include "smm/handoff_import.h"
#include "smm/startup.h"
#include "store/compaction.h"
#include "store/scratch_pool.h"
#include "store/store.h"
#include "tests/fixture/store_image.h"
#include "tests/system_fixture.h"
#include "uefi/guids.h"

namespace system_test {
namespace {

using platform::BootPhase;

Bytes Concat(const std::vector<Bytes> &parts) {
  Bytes all;
  for (const Bytes &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(StartupIds, ThePlatformsCopiesEqualTheDrivers) {
  EXPECT_TRUE(platform::SameGuid(platform::kVariableServiceGuid, gVariableServiceGuid));
  EXPECT_TRUE(platform::SameGuid(platform::kNvramHandoffHobGuid, gNvramHandoffHobGuid));
  EXPECT_TRUE(platform::SameGuid(platform::kVariableNameHobGuid, gVariableNameHobGuid));
  EXPECT_TRUE(platform::SameGuid(platform::kBuiltInDefaultsFileGuid, gBuiltInDefaultsFileGuid));
}

class Startup : public SystemTest {};

TEST_F(Startup, WithoutAHandoffRecordTheMainStoreLivesInMemoryOnly) {
  options.handoff_hob = false;
  ASSERT_NO_FATAL_FAILURE(Boot(BootPhase::kDriverStarted));
  ASSERT_NE(gStoreSet.MainStore, nullptr);
  EXPECT_EQ(gStoreSet.MainStore->StoreSize, 0x30000u);
  EXPECT_NE(NvramModeFlags & NVRAM_MODE_MEMORY_ONLY, 0u);
  EXPECT_EQ(gScratchPool.PoolSize, 3u * 0x30000u);

  const auto programs = flash.Part().Counters().program_calls;
  ASSERT_EQ(Write(u"InMemory", kVendor, kNvBsRt, {1}), EFI_SUCCESS);
  EXPECT_EQ(Read(u"InMemory", kVendor).data, Bytes{1});
  EXPECT_EQ(flash.Part().Counters().program_calls, programs);
  // The boot-time half's memory-only image has the driver's size: the
  // copies are kept.
  EXPECT_EQ(Half().Abandoned(), 0);
  EXPECT_EQ(Half().Refreshed() & 1, 1);
}

// The scratch pool holds three images of the store size, at least 64 KiB.
TEST(StartupSizing, ScratchPoolFollowsTheStoreSize) {
  struct Case {
    size_t area;
    uint32_t pool;
  } cases[] = {{0x8000, 3 * 0x10000}, {0x20000, 3 * 0x20000}, {0x40000, 3 * 0x40000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.area);
    platform::MachineOptions machine_options;
    machine_options.smram_size = 16u << 20;
    platform::Machine machine(machine_options);
    platform::NvramFlash flash(c.area, true);
    flash.FormatArea(flash.MainOffset());
    platform::HostBoot boot(machine, &flash);
    ASSERT_EQ(boot.StartDriver(), EFI_SUCCESS);
    EXPECT_EQ(gScratchPool.PoolSize, c.pool);
    EXPECT_EQ(gStoreSet.MainStore->StoreSize, c.area);
    EXPECT_EQ(boot.Half().Abandoned(), 0);
  }
}

// Name records of every HOB, each distinct one once, into "ZorPeiVarStr".
TEST_F(Startup, NameRecordsAreCollectedOnce) {
  const platform::VariableNameRecord first{u"PeiVar", kVendor, {0xAB}};
  const platform::VariableNameRecord other_guid{u"PeiVar", gEfiGlobalVariableGuid, {}};
  const platform::VariableNameRecord second{u"Other", kVendor, {1, 2, 3}};
  // The same name with other trailing bytes is the same record.
  const platform::VariableNameRecord first_again{u"PeiVar", kVendor, {0xCD, 0xEF}};
  options.name_records = {first, other_guid, first, second, first_again};
  ASSERT_NO_FATAL_FAILURE(Boot(BootPhase::kDriverStarted));

  const auto stored = Read(u"ZorPeiVarStr", gZorPeiVarStrGuid);
  ASSERT_EQ(stored.status, EFI_SUCCESS);
  EXPECT_EQ(stored.attributes, kNvBs);
  const Bytes expected = Concat({{3, 0},
                                 platform::VariableNameRecordBytes(first),
                                 platform::VariableNameRecordBytes(other_guid),
                                 platform::VariableNameRecordBytes(second)});
  EXPECT_EQ(stored.data, expected);
}

// Records that would pass 0xC000 bytes leave the variable as it was; so does
// a boot without name records.
TEST_F(Startup, TooManyNameRecordsLeaveTheVariableAsItWas) {
  const platform::VariableNameRecord small{u"Small", kVendor, {}};
  options.name_records = {small};
  ASSERT_NO_FATAL_FAILURE(Boot(BootPhase::kDriverStarted));
  const Bytes first_boot = Read(u"ZorPeiVarStr", gZorPeiVarStrGuid).data;
  ASSERT_EQ(first_boot, Concat({{1, 0}, platform::VariableNameRecordBytes(small)}));

  // 2 + 2 x (18 + 0x5FF0) = 0xC006 bytes: 6 bytes too many.
  Host().Options().name_records = {{u"A", kVendor, Bytes(0x5FF0 - 4, 0x11)},
                                   {u"B", kVendor, Bytes(0x5FF0 - 4, 0x22)}};
  Host().PowerCycle();
  ASSERT_NO_FATAL_FAILURE(Boot(BootPhase::kDriverStarted));
  EXPECT_EQ(Read(u"ZorPeiVarStr", gZorPeiVarStrGuid).data, first_boot);

  Host().Options().name_records.clear();
  Host().PowerCycle();
  ASSERT_NO_FATAL_FAILURE(Boot(BootPhase::kDriverStarted));
  EXPECT_EQ(Read(u"ZorPeiVarStr", gZorPeiVarStrGuid).data, first_boot);
}

// The hand-off store's variables are re-created with the sizes of their
// own header format; variables not in state 0x3F are skipped.
TEST_F(Startup, HandoffStoreVariablesAreRecreatedInBothFormats) {
  for (auto format :
       {platform::HandoffStoreFormat::kPlain, platform::HandoffStoreFormat::kAuthenticated}) {
    SCOPED_TRACE(format == platform::HandoffStoreFormat::kPlain ? "plain" : "authenticated");
    platform::HandoffVariable kept{u"FromPei", kVendor, kNvBs, {1, 2, 3, 4, 5}};
    kept.monotonic_count = 0x0102030405060708ull;  // in the authenticated header only
    platform::HandoffVariable added_only{u"Skipped", kVendor, kNvBs, {9}};
    added_only.state = 0x7F;
    platform::HandoffVariable deleted{u"Deleted", kVendor, kNvBs, {8}};
    deleted.state = 0x3C;
    platform::HandoffVariable volatile_one{u"PeiVolatile", kVendor, kBsRt, Bytes(70, 0x33)};
    Host().Options().handoff_store =
        platform::HandoffStore{format, {kept, added_only, deleted, volatile_one}};
    Host().PowerCycle();
    ASSERT_NO_FATAL_FAILURE(Boot(BootPhase::kDriverStarted));

    const auto from_pei = Read(u"FromPei", kVendor);
    EXPECT_EQ(from_pei.status, EFI_SUCCESS);
    EXPECT_EQ(from_pei.attributes, kNvBs);
    EXPECT_EQ(from_pei.data, kept.data);
    EXPECT_EQ(Read(u"PeiVolatile", kVendor).data, volatile_one.data);
    EXPECT_EQ(Read(u"Skipped", kVendor).status, EFI_NOT_FOUND);
    EXPECT_EQ(Read(u"Deleted", kVendor).status, EFI_NOT_FOUND);
    // The copies were refreshed after the import.
    EXPECT_EQ(Half().Abandoned(), 0);
    ASSERT_EQ(Write(u"FromPei", kVendor, kNvBs, {}), EFI_SUCCESS);
  }
}

TEST_F(Startup, ABootTimeImageOfTheWrongSizeFailsStartup) {
  struct Case {
    const char *what;
    bool handoff_hob;
    size_t volatile_size;
    std::optional<size_t> main_size;
  } cases[] = {
      {"volatile image of 32 KiB", true, 0x8000, std::nullopt},
      {"volatile image of 128 KiB", true, 0x20000, std::nullopt},
      {"memory-only main image of 128 KiB", false, 0x10000, 0x20000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Host().Options().handoff_hob = c.handoff_hob;
    Host().Options().boot_half.volatile_size = c.volatile_size;
    Host().Options().boot_half.main_size = c.main_size;
    Host().PowerCycle();
    EXPECT_EQ(Host().StartDriver(), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Host().Phase(), BootPhase::kStartFailed);
    EXPECT_EQ(Half().CompletionCalls(), 0u);
    // The runtime services were left to the boot-time half.
    EFI_GUID guid = platform::kVariableServiceGuid;
    NVRAM_MAILBOX_RECORD record{};
    UINTN size = sizeof(record);
    EXPECT_EQ(machine.SystemTable()->RuntimeServices->GetVariable(
                  const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(u"NvramMailBox")), &guid,
                  nullptr, &size, &record),
              EFI_SUCCESS);
  }
}

// A boot-time half that publishes no descriptors, or image copies or
// status bytes inside SMRAM: the service starts and serves requests, and
// those copies stay unbound. Nothing is read from them (a variable planted
// in an SMRAM "image" never shows) and nothing is written to them.
TEST_F(Startup, CopiesThatFailTheSmramCheckAreLeftUnbound) {
  enum Target { kNothing, kMainCopy, kVolatileCopy, kStatusBytes };
  struct Case {
    const char *what;
    Target in_smram;
    bool memory_only = false;
    std::optional<uint64_t> boot_context = std::nullopt;
  };
  std::vector<uint64_t> empty_context(0x300 / sizeof(uint64_t), 0);
  const Case cases[] = {
      {"no boot context", kNothing, false, 0},
      {"a boot context without descriptors", kNothing, false,
       reinterpret_cast<uintptr_t>(empty_context.data())},
      {"the main copy in SMRAM, written back", kMainCopy},
      {"the main copy in SMRAM, memory-only store", kMainCopy, true},
      {"the volatile copy in SMRAM", kVolatileCopy},
      {"the status bytes in SMRAM", kStatusBytes},
  };
  const std::string_view written = "WrittenAfterStart";  // stored in 8 bits
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Host().PowerOff();  // each case on a fresh flash
    flash.FormatArea(flash.MainOffset());
    flash.Part().Load(flash.SpareOffset(), Bytes(kAreaSize, 0xFF));
    Host().PowerOn();
    platform::BootHalfOptions &half = Host().Options().boot_half;
    half = {};
    half.write_back_main = true;
    half.boot_context = c.boot_context;
    Host().Options().handoff_hob = !c.memory_only;
    const size_t main_size = c.memory_only ? platform::kMemoryOnlyStoreSize : kAreaSize;
    const size_t size = c.in_smram == kMainCopy       ? main_size
                        : c.in_smram == kVolatileCopy ? platform::kBootVolatileSize
                                                      : EFI_PAGE_SIZE;
    EFI_PHYSICAL_ADDRESS smram = 0;
    ASSERT_EQ(Smram().AllocatePages(AllocateAnyPages, EfiRuntimeServicesData,
                                    EFI_SIZE_TO_PAGES(size), &smram),
              EFI_SUCCESS);
    if (c.in_smram == kMainCopy) half.main_base = smram;
    if (c.in_smram == kVolatileCopy) half.volatile_base = smram;
    if (c.in_smram == kStatusBytes) half.status_bytes = smram;
    ASSERT_NO_FATAL_FAILURE(Boot(BootPhase::kBootHalfUp));

    // What a half would have put there: its image with one more variable.
    uint8_t *range = reinterpret_cast<uint8_t *>(smram);
    std::memset(range, 0xFF, size);
    const Bytes planted = fixture::HeadRecordBytes(
        {.name = u"Planted", .guid = kVendor, .data = {0xEE}, .full_guid = true}, 0);
    if (c.in_smram == kMainCopy) {
      std::copy(Half().MainImage().begin(), Half().MainImage().end(), range);
      const size_t records = c.memory_only ? 0 : platform::kAreaRecordsOffset;
      std::copy(planted.begin(), planted.end(), range + records);
    } else if (c.in_smram == kVolatileCopy) {
      std::copy(planted.begin(), planted.end(), range);
    }
    const Bytes before(range, range + size);

    ASSERT_NO_FATAL_FAILURE(Boot(BootPhase::kDriverStarted));
    EXPECT_TRUE(SyncStopped);
    EXPECT_EQ(Read(u"Planted", kVendor).status, EFI_NOT_FOUND);
    ASSERT_EQ(Write(u"WrittenAfterStart", kVendor, kNvBsRt, {7}), EFI_SUCCESS);
    ASSERT_EQ(Write(u"VolatileAfterStart", kVendor, kBsRt, {8}), EFI_SUCCESS);
    EXPECT_EQ(Read(u"WrittenAfterStart", kVendor).data, Bytes{7});
    EXPECT_EQ(Read(u"VolatileAfterStart", kVendor).data, Bytes{8});
    if (!c.memory_only) {
      const Bytes area = InUseArea();
      EXPECT_NE(std::search(area.begin(), area.end(), written.begin(), written.end()), area.end());
    }
    EXPECT_EQ(Bytes(range, range + size), before);
    // The half's own status bytes were never written either.
    EXPECT_EQ(Half().Abandoned(), 0);
    EXPECT_EQ(Half().Refreshed(), 0);
  }
}

TEST_F(Startup, FailuresOfTheMailboxAndTheCallbackEndStartup) {
  options.boot_half.publish_mailbox = false;
  EXPECT_EQ(Host().StartDriver(), EFI_NOT_FOUND);

  Host().Options().boot_half.publish_mailbox = true;
  Host().Options().boot_half.completion_status = EFI_ABORTED;
  Host().PowerCycle();
  EXPECT_EQ(Host().StartDriver(), EFI_ABORTED);
  EXPECT_EQ(Half().CompletionCalls(), 1u);
  EXPECT_EQ(Host().Phase(), BootPhase::kStartFailed);
  EXPECT_THROW(Host().ReadyToLock(), std::logic_error);
}

// With WriteBackMain the boot-time half's main image replaces the store,
// and so its flash area.
TEST_F(Startup, TheBootTimeMainImageIsWrittenBackWhenAsked) {
  options.boot_half.write_back_main = true;
  ASSERT_NO_FATAL_FAILURE(Boot(BootPhase::kBootHalfUp));
  const Bytes record = fixture::HeadRecordBytes(
      {.name = u"FromBootHalf", .guid = kVendor, .data = {4, 2}, .full_guid = true}, 0);
  std::copy(record.begin(), record.end(),
            Half().MainImage().begin() + platform::kAreaRecordsOffset);
  ASSERT_NO_FATAL_FAILURE(Boot(BootPhase::kDriverStarted));
  EXPECT_EQ(Read(u"FromBootHalf", kVendor).data, (Bytes{4, 2}));
  const Bytes area = InUseArea();
  const std::string_view name = "FromBootHalf";  // stored in 8 bits
  EXPECT_NE(std::search(area.begin(), area.end(), name.begin(), name.end()), area.end());
}

// The service's own variables: "HwErrRecSupport" at every start-up, the
// memory-overwrite pair at every ready-to-lock (the request variable only
// when it is missing), "NvramMailBox" never in the stores.
TEST_F(Startup, ServiceOwnedVariables) {
  ASSERT_NO_FATAL_FAILURE(Boot(BootPhase::kDriverStarted));
  const auto hw = Read(u"HwErrRecSupport", gEfiGlobalVariableGuid);
  EXPECT_EQ(hw.status, EFI_SUCCESS);
  EXPECT_EQ(hw.attributes, kNvBsRt);
  EXPECT_EQ(hw.data, (Bytes{1, 0}));
  EXPECT_EQ(Read(u"NvramMailBox", platform::kVariableServiceGuid).status, EFI_NOT_FOUND);
  EXPECT_EQ(Read(u"MemoryOverwriteRequestControl", gEfiMemoryOverwriteControlDataGuid).status,
            EFI_NOT_FOUND);
  EXPECT_EQ(
      Read(u"MemoryOverwriteRequestControlLock", gEfiMemoryOverwriteRequestControlLockGuid).status,
      EFI_NOT_FOUND);

  ASSERT_NO_FATAL_FAILURE(Boot(BootPhase::kReadyToLock));
  auto control = Read(u"MemoryOverwriteRequestControl", gEfiMemoryOverwriteControlDataGuid);
  auto lock = Read(u"MemoryOverwriteRequestControlLock", gEfiMemoryOverwriteRequestControlLockGuid);
  EXPECT_EQ(control.data, Bytes{0});
  EXPECT_EQ(control.attributes, kNvBsRt);
  EXPECT_EQ(lock.data, Bytes{0});
  EXPECT_EQ(lock.attributes, kNvBsRt);
  // Request memory clearing, then lock.
  ASSERT_EQ(
      Write(u"MemoryOverwriteRequestControl", gEfiMemoryOverwriteControlDataGuid, kNvBsRt, {1}),
      EFI_SUCCESS);
  ASSERT_EQ(Write(u"MemoryOverwriteRequestControlLock", gEfiMemoryOverwriteRequestControlLockGuid,
                  kNvBsRt, {1}),
            EFI_SUCCESS);

  Host().PowerCycle();
  ASSERT_NO_FATAL_FAILURE(Boot(BootPhase::kReadyToLock));
  EXPECT_EQ(Read(u"MemoryOverwriteRequestControl", gEfiMemoryOverwriteControlDataGuid).data,
            Bytes{1});
  EXPECT_EQ(
      Read(u"MemoryOverwriteRequestControlLock", gEfiMemoryOverwriteRequestControlLockGuid).data,
      Bytes{0});
}

}  // namespace
}  // namespace system_test

// A hand-off record whose spare is the main area, or shares bytes with it:
// the store runs without a spare. A write-back at start-up (a move into
// the spare) then neither programs the shared state byte twice nor loses
// what the store holds.
TEST(StartupSpare, ASpareOverlappingTheMainAreaIsNoSpare) {
  constexpr size_t kArea = 0x4000;
  for (const uint64_t shift : {uint64_t{0}, uint64_t{0x1000}}) {
    SCOPED_TRACE(shift);
    platform::Machine machine;
    platform::NvramFlash flash(kArea, true);
    flash.FormatArea(flash.MainOffset());
    platform::HostBootOptions options;
    NVRAM_HANDOFF_RECORD record = flash.HandoffRecord(0);
    record.BackupArea = record.MainArea + shift;
    options.record = record;
    const uint8_t value[3] = {1, 2, 3};
    {
      platform::HostBoot boot(machine, &flash, options);
      ASSERT_EQ(boot.StartDriver(), EFI_SUCCESS);
      ASSERT_EQ(boot.Client().SetVariable(u"KeptAcross", system_test::kVendor, 0x7, sizeof value, value),
                EFI_SUCCESS);
    }
    options.boot_half.write_back_main = true;
    {
      platform::HostBoot boot(machine, &flash, options);
      ASSERT_EQ(boot.StartDriver(), EFI_SUCCESS);
      EXPECT_EQ(boot.Client().Read(u"KeptAcross", system_test::kVendor).data, std::vector<uint8_t>(value, value + 3));
    }
    EXPECT_EQ(flash.Part().Violations(platform::FlashRule::kProgramSetsBit), 0u);
    platform::HostBootOptions plain;
    plain.record = record;
    platform::HostBoot again(machine, &flash, plain);
    ASSERT_EQ(again.StartDriver(), EFI_SUCCESS);
    EXPECT_EQ(again.Client().Read(u"KeptAcross", system_test::kVendor).data, std::vector<uint8_t>(value, value + 3));
  }
}
