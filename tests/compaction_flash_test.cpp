// Compaction and recovery of the flash-backed main store: the write-back
// through the spare area and in place, the flash work it costs, and the
// recovery when the flash changed under the image.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "store/compaction.h"
#include "store/store_write.h"
#include "tests/fixture/store_values.h"
#include "tests/nvram_board.h"
#include "tests/nvram_fixture.h"
#include "uefi/guids.h"

using fixture::Bytes;
using fixture::kVendorA;
using fixture::kVendorB;

namespace {

constexpr size_t kAreaSize = 0x4000;
constexpr size_t kBlocks = kAreaSize / platform::FlashDevice::kBlockSize;

class FlashStoreTest : public ::testing::Test {
 protected:
  explicit FlashStoreTest(bool with_spare)
      : board(std::make_unique<nvram_test::NvramBoard>(kAreaSize, with_spare)) {}
  bool WithSpare() const { return board->handoff_template.BackupArea != 0; }
  StoreDescriptor &Main() { return *gStoreSet.MainStore; }
  size_t AreaOffset(EFI_PHYSICAL_ADDRESS area) const { return area - board->flash->Base(); }
  uint8_t StateOf(EFI_PHYSICAL_ADDRESS area) const {
    return board->flash->Content()[AreaOffset(area) + 0x5F];
  }
  // A workload that leaves a store worth compacting: live variables with
  // long chains, and dead ones.
  std::map<std::u16string, Bytes> Fill() {
    std::map<std::u16string, Bytes> expected;
    for (uint8_t i = 0; i < 12; i++) {
      std::u16string name = u"Var" + std::u16string(1, char16_t(u'A' + i));
      const EFI_GUID &guid = i % 2 ? kVendorA : kVendorB;
      EXPECT_EQ(fixture::CreateIn(Main(), name, guid, Bytes(20, i)), EFI_SUCCESS);
      for (uint8_t u = 0; u < 10; u++) {
        EXPECT_EQ(fixture::UpdateIn(Main(), name, guid, Bytes(20 + u, uint8_t(i + u))),
                  EFI_SUCCESS);
      }
      expected[name] = Bytes(29, uint8_t(i + 9));
      if (i % 3 == 0) {
        EXPECT_EQ(fixture::DeleteIn(Main(), name, guid), EFI_SUCCESS);
        expected.erase(name);
      }
    }
    return expected;
  }
  void ExpectValues(const std::map<std::u16string, Bytes> &expected) {
    for (uint8_t i = 0; i < 12; i++) {
      std::u16string name = u"Var" + std::u16string(1, char16_t(u'A' + i));
      auto it = expected.find(name);
      EXPECT_EQ(fixture::ValueIn(Main(), name, i % 2 ? kVendorA : kVendorB),
                it == expected.end() ? std::nullopt : std::optional<Bytes>(it->second))
          << i;
    }
  }
  void Compact() { EXPECT_EQ(StoreCompact(&Main()), EFI_SUCCESS); }

  std::unique_ptr<nvram_test::NvramBoard> board;
};

class CompactionFlashTest : public FlashStoreTest, public ::testing::WithParamInterface<bool> {
 protected:
  CompactionFlashTest() : FlashStoreTest(GetParam()) {}
};

class RecoveryTest : public FlashStoreTest {
 protected:
  RecoveryTest() : FlashStoreTest(/*with_spare=*/true) {}
  // What RecoverStore did to the main store; it must not fail.
  StoreRecovery Recover() {
    StoreRecovery recovery = STORE_RECOVERY_NONE;
    EXPECT_EQ(RecoverStore(&Main(), &recovery), EFI_SUCCESS);
    return recovery;
  }
};

// A compaction erases each block of the area it writes exactly once, and
// never touches the other area; with a spare the old area is retired only
// after the new one is complete.
TEST_P(CompactionFlashTest, CompactionErasesEachBlockOfTheTargetAreaOnce) {
  ASSERT_EQ(board->Start(), EFI_SUCCESS);
  const auto expected = Fill();
  const EFI_PHYSICAL_ADDRESS before = gFlashStoreAccess.MainArea;
  const EFI_PHYSICAL_ADDRESS target = WithSpare() ? gFlashStoreAccess.BackupArea : before;
  const size_t used = Main().WriteCursor - Main().StoreBase;
  board->flash->ResetCounters();
  Compact();
  const platform::FlashCounters &counters = board->flash->Counters();
  EXPECT_EQ(gFlashStoreAccess.MainArea, target);
  EXPECT_EQ(counters.block_erases, kBlocks);
  for (size_t block = 0; block < counters.erases_per_block.size(); block++) {
    const bool in_target =
        block * platform::FlashDevice::kBlockSize >= AreaOffset(target) &&
        block * platform::FlashDevice::kBlockSize < AreaOffset(target) + kAreaSize;
    EXPECT_EQ(counters.erases_per_block[block], in_target ? 1u : 0u) << "block " << block;
  }
  EXPECT_LT(size_t(Main().WriteCursor - Main().StoreBase), used / 4);
  EXPECT_EQ(StateOf(target), 0xF0);
  if (WithSpare()) {
    EXPECT_EQ(StateOf(before), 0xE0);
  }
  ExpectValues(expected);
  EXPECT_TRUE(IsStoreConsistent(&Main()));

  ASSERT_EQ(board->Restart(), EFI_SUCCESS);
  EXPECT_EQ(gFlashStoreAccess.MainArea, target);
  ExpectValues(expected);
  ASSERT_EQ(fixture::UpdateIn(Main(), u"VarB", kVendorA, {1}), EFI_SUCCESS);
}

// An outside updater installed a complete area (0xF8) in the spare: the
// store takes it, and of what was written since start-up only the
// preserved variables and the boot options come along.
TEST_F(RecoveryTest, AfterAMediaChangeOnlyPreservedVariablesAndBootOptionsStay) {
  ASSERT_EQ(board->Start(), EFI_SUCCESS);
  const EFI_GUID &global = gEfiGlobalVariableGuid;
  ASSERT_EQ(fixture::CreateIn(Main(), u"PK", global, {1}), EFI_SUCCESS);
  ASSERT_EQ(fixture::CreateIn(Main(), u"BootOrder", global, {1, 0}), EFI_SUCCESS);
  ASSERT_EQ(fixture::CreateIn(Main(), u"Boot0001", global, {2}), EFI_SUCCESS);
  ASSERT_EQ(fixture::CreateIn(Main(), u"Mine", kVendorA, {3}), EFI_SUCCESS);
  EXPECT_EQ(Recover(), STORE_RECOVERY_NONE) << "nothing changed yet";

  const Bytes header = nvram_test::AreaHeader(kAreaSize, 0xF8);
  fixture::StoreImage update(kAreaSize, header.size());
  update.Put({.name = u"Shipped", .guid = kVendorB, .data = {4}});
  update.Put({.name = u"Boot0001", .guid = global, .data = {5}});
  std::copy(header.begin(), header.end(), update.bytes.begin());
  const EFI_PHYSICAL_ADDRESS spare = gFlashStoreAccess.BackupArea;
  board->flash->Load(AreaOffset(spare), update.bytes);

  EXPECT_EQ(Recover(), STORE_RECOVERY_MEDIA_CHANGED);
  for (int boot = 0; boot < 2; boot++) {
    SCOPED_TRACE(boot);
    EXPECT_EQ(gFlashStoreAccess.MainArea, spare);
    EXPECT_EQ(StateOf(spare), 0xF0);
    EXPECT_EQ(fixture::ValueIn(Main(), u"Shipped", kVendorB), Bytes{4});
    EXPECT_EQ(fixture::ValueIn(Main(), u"PK", global), Bytes{1});
    EXPECT_EQ(fixture::ValueIn(Main(), u"BootOrder", global), (Bytes{1, 0}));
    EXPECT_EQ(fixture::ValueIn(Main(), u"Boot0001", global), Bytes{5}) << "the update's own";
    EXPECT_EQ(fixture::ValueIn(Main(), u"Mine", kVendorA), std::nullopt);
    EXPECT_EQ(Recover(), STORE_RECOVERY_NONE);
    ASSERT_EQ(board->Restart(), EFI_SUCCESS);
  }
}

// The area in use was retired from outside and the other one holds an
// older store: the store reloads it and every variable it lacks comes back
// from the image.
TEST_F(RecoveryTest, AChangedVolumeIsReloadedAndGetsBackWhatItLacks) {
  ASSERT_EQ(board->Start(), EFI_SUCCESS);
  ASSERT_EQ(fixture::CreateIn(Main(), u"Mine", kVendorA, {3}), EFI_SUCCESS);
  ASSERT_EQ(fixture::CreateIn(Main(), u"Both", kVendorA, {1}), EFI_SUCCESS);
  const EFI_PHYSICAL_ADDRESS in_use = gFlashStoreAccess.MainArea;
  const EFI_PHYSICAL_ADDRESS other = gFlashStoreAccess.BackupArea;
  const Bytes header = nvram_test::AreaHeader(kAreaSize, 0xF0);
  fixture::StoreImage older(kAreaSize, header.size());
  older.Put({.name = u"Both", .guid = kVendorA, .data = {9}});
  std::copy(header.begin(), header.end(), older.bytes.begin());
  board->flash->Load(AreaOffset(other), older.bytes);
  board->flash->Load(AreaOffset(in_use) + 0x5F, Bytes{0xE0});

  EXPECT_EQ(Recover(), STORE_RECOVERY_RELOADED);
  EXPECT_EQ(gFlashStoreAccess.MainArea, other);
  EXPECT_EQ(fixture::ValueIn(Main(), u"Both", kVendorA), Bytes{9}) << "the reloaded value";
  EXPECT_EQ(fixture::ValueIn(Main(), u"Mine", kVendorA), Bytes{3});
  ASSERT_EQ(board->Restart(), EFI_SUCCESS);
  EXPECT_EQ(fixture::ValueIn(Main(), u"Mine", kVendorA), Bytes{3});
}

INSTANTIATE_TEST_SUITE_P(Areas, CompactionFlashTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "WithSpare" : "InPlace"; });

}  // namespace
