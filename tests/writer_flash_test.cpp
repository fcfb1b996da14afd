// The record writer on the flash-backed main store: what a failed program
// of each part of a record leaves behind, before and after a power cycle,
// and what an update programs.
#include <gtest/gtest.h>

#include <algorithm>

#include "store/compaction.h"
#include "store/store_write.h"
#include "tests/fixture/store_values.h"
#include "tests/nvram_board.h"

using fixture::Bytes;
using fixture::kVendorA;
using fixture::kVendorB;
using platform::FaultMode;
using platform::FlashOp;

namespace {

constexpr size_t kAreaSize = 0x4000;

class WriterFlashTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(board.Start(), EFI_SUCCESS); }

  StoreDescriptor &Main() { return *gStoreSet.MainStore; }
  size_t Cursor() { return Main().WriteCursor - Main().StoreBase; }
  // The area in use, as the flash holds it.
  Bytes InUse() const {
    auto content = board.flash->Content();
    size_t offset = gFlashStoreAccess.MainArea - board.flash->Base();
    return Bytes(content.begin() + offset, content.begin() + offset + kAreaSize);
  }
  bool ImageMatchesFlash() {
    const Bytes area = InUse();
    return std::equal(area.begin(), area.end(), Main().StoreBase);
  }
  void Restart() {
    ASSERT_EQ(board.Restart(), EFI_SUCCESS);
    ASSERT_TRUE(ImageMatchesFlash());
  }
  // Compaction as the SetVariable pipeline runs it, with nothing to add.
  void Compact() { EXPECT_EQ(StoreCompact(&Main()), EFI_SUCCESS); }

  nvram_test::NvramBoard board{kAreaSize, /*with_spare=*/true};
};

TEST_F(WriterFlashTest, FailedSignatureProgramLeavesARecordReadersStepOver) {
  ASSERT_EQ(fixture::CreateIn(Main(), u"A", kVendorA, {1}), EFI_SUCCESS);
  const size_t begun = Cursor();
  // The GUID is known: the body is the first program, the signature the second.
  board.flash->InjectFault(FlashOp::kProgram, 2, FaultMode::kTransient);
  EXPECT_EQ(fixture::CreateIn(Main(), u"B", kVendorA, {2, 2}), EFI_DEVICE_ERROR);
  const size_t size = 10 + 1 + 2 + 2;
  EXPECT_EQ(Cursor(), begun + size) << "the cursor moves past the uncommitted record";
  EXPECT_EQ(Main().LastRecordSpan, 0u);
  EXPECT_TRUE(IsStoreConsistent(&Main()));
  EXPECT_TRUE(ImageMatchesFlash());
  EXPECT_EQ(Bytes(Main().StoreBase + begun, Main().StoreBase + begun + 4), Bytes(4, 0xFF));
  EXPECT_EQ(fixture::ValueIn(Main(), u"B", kVendorA), std::nullopt);

  ASSERT_EQ(fixture::CreateIn(Main(), u"C", kVendorA, {3}), EFI_SUCCESS);
  const size_t cursor = Cursor();
  Restart();
  EXPECT_EQ(fixture::ValueIn(Main(), u"A", kVendorA), Bytes{1});
  EXPECT_EQ(fixture::ValueIn(Main(), u"B", kVendorA), std::nullopt);
  EXPECT_EQ(fixture::ValueIn(Main(), u"C", kVendorA), Bytes{3});
  EXPECT_EQ(Cursor(), cursor);
  EXPECT_TRUE(IsStoreConsistent(&Main()));
}

TEST_F(WriterFlashTest, FailedLinkLeavesTheStoreInconsistentAndTheOldValueReadable) {
  ASSERT_EQ(fixture::CreateIn(Main(), u"A", kVendorA, {1}), EFI_SUCCESS);
  const size_t cursor = Cursor();
  board.flash->InjectFault(FlashOp::kProgram, 3, FaultMode::kTransient);  // body, signature, link
  EXPECT_EQ(fixture::UpdateIn(Main(), u"A", kVendorA, {2}), EFI_DEVICE_ERROR);
  EXPECT_EQ(Cursor(), cursor) << "the cursor stays on the committed, unlinked update";
  EXPECT_EQ(Main().LastRecordSpan, 11u);
  EXPECT_FALSE(IsStoreConsistent(&Main()));
  EXPECT_EQ(fixture::ValueIn(Main(), u"A", kVendorA), Bytes{1});

  // The pipeline compacts an inconsistent store before writing to it.
  Compact();
  EXPECT_TRUE(IsStoreConsistent(&Main()));
  EXPECT_EQ(fixture::ValueIn(Main(), u"A", kVendorA), Bytes{1});
  ASSERT_EQ(fixture::UpdateIn(Main(), u"A", kVendorA, {3}), EFI_SUCCESS);
  Restart();
  EXPECT_EQ(fixture::ValueIn(Main(), u"A", kVendorA), Bytes{3});
}

TEST_F(WriterFlashTest, FailedGuidEntryStaysCountedAndIsNotReused) {
  board.flash->InjectFault(FlashOp::kProgram, 1, FaultMode::kTransient);
  EXPECT_EQ(fixture::CreateIn(Main(), u"A", kVendorA, {1}), EFI_DEVICE_ERROR);
  EXPECT_EQ(Main().GuidCount, 1u);
  EXPECT_EQ(Cursor(), Main().HeaderLength);
  EXPECT_TRUE(IsStoreConsistent(&Main()));
  ASSERT_EQ(fixture::CreateIn(Main(), u"B", kVendorB, {2}), EFI_SUCCESS);
  EXPECT_EQ(Main().StoreBase[Main().HeaderLength + 10], 1) << "GuidIndex";
  Restart();
  EXPECT_EQ(fixture::ValueIn(Main(), u"B", kVendorB), Bytes{2});
  EXPECT_EQ(fixture::ValueIn(Main(), u"A", kVendorA), std::nullopt);
}

// A power cut in the middle of the 3-byte link leaves it with only some
// of its bits cleared: it reads beyond the cursor. The variable keeps the
// value before the update, the store asks for a compaction, and the writer
// never programs over the torn link.
TEST_F(WriterFlashTest, LinkCutOffKeepsTheOldValueUntilCompaction) {
  for (bool from_head : {true, false}) {
    for (uint64_t byte = 1; byte <= 3; byte++) {
      SCOPED_TRACE(testing::Message() << (from_head ? "head" : "update") << " link byte " << byte);
      board.flash->EraseAll();
      Restart();
      ASSERT_EQ(fixture::CreateIn(Main(), u"A", kVendorA, {1}), EFI_SUCCESS);
      if (!from_head) {
        ASSERT_EQ(fixture::UpdateIn(Main(), u"A", kVendorA, {2}), EFI_SUCCESS);
      }
      const Bytes old = from_head ? Bytes{1} : Bytes{2};
      // The update programs 11 record bytes, 4 signature bytes, then the link.
      board.flash->ArmPowerLoss(platform::CutAt::kProgrammedByte, 11 + 4 + byte, 7 * byte);
      EXPECT_EQ(fixture::UpdateIn(Main(), u"A", kVendorA, {9}), EFI_DEVICE_ERROR);
      ASSERT_TRUE(board.flash->PowerLost());

      Restart();
      EXPECT_EQ(fixture::ValueIn(Main(), u"A", kVendorA), old);
      EXPECT_FALSE(IsStoreConsistent(&Main()));
      const uint64_t programs = board.flash->Counters().program_calls;
      EXPECT_EQ(fixture::UpdateIn(Main(), u"A", kVendorA, {4}), EFI_DEVICE_ERROR);
      EXPECT_EQ(board.flash->Counters().program_calls, programs);

      Compact();
      EXPECT_TRUE(IsStoreConsistent(&Main()));
      EXPECT_EQ(fixture::ValueIn(Main(), u"A", kVendorA), old);
      ASSERT_EQ(fixture::UpdateIn(Main(), u"A", kVendorA, {4}), EFI_SUCCESS);
      Restart();
      EXPECT_EQ(fixture::ValueIn(Main(), u"A", kVendorA), Bytes{4});
    }
  }
}

// An update programs its record, its signature and its link, and no other
// byte of the flash.
TEST_F(WriterFlashTest, AnUpdateProgramsExactlyItsRecordSignatureAndLink) {
  ASSERT_EQ(fixture::CreateIn(Main(), u"Setup", kVendorA, Bytes(8, 1)), EFI_SUCCESS);
  const Bytes before(board.flash->Content().begin(), board.flash->Content().end());
  const size_t record = Cursor();
  const size_t area = gFlashStoreAccess.MainArea - board.flash->Base();
  board.flash->ResetCounters();
  ASSERT_EQ(fixture::UpdateIn(Main(), u"Setup", kVendorA, Bytes(20, 2)), EFI_SUCCESS);
  const size_t size = 10 + 20;
  const platform::FlashCounters &counters = board.flash->Counters();
  EXPECT_EQ(counters.program_calls, 3u);
  EXPECT_EQ(counters.bytes_programmed, size + 4 + 3);
  EXPECT_EQ(counters.block_erases, 0u);
  auto after = board.flash->Content();
  const size_t head = Main().HeaderLength;
  for (size_t i = 0; i < after.size(); i++) {
    const bool in_record = i >= area + record && i < area + record + size;
    const bool in_link = i >= area + head + 6 && i < area + head + 9;
    if (!in_record && !in_link) {
      ASSERT_EQ(after[i], before[i]) << "byte " << i;
    }
  }
}

}  // namespace
