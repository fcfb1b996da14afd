#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <set>
#include <vector>

#include "tests/flash_fixture.h"

using platform::CutAt;

TEST_F(FlashTest, CutInProgramTearsOneByteAndStopsThere) {
  struct Case {
    uint8_t old, source;
  } cases[] = {
      {0xFF, 0x00},  // all eight bits to clear
      {0xFF, 0xA5},  // four
      {0x3C, 0x00},  // four, of a partly programmed byte
      {0xFF, 0xFE},  // one: cleared or not
      {0x0F, 0x0F},  // none: the byte stays
  };
  for (const Case &c : cases) {
    // Programming only turns ones into zeros, so the bits at stake are those set in old and clear
    // in source: 0xFF programmed with 0xA5 gives 0x5A, four bits.
    const uint8_t to_clear = c.old & static_cast<uint8_t>(~c.source);
    std::set<uint8_t> torn_values;
    for (uint64_t seed = 0; seed < 32; ++seed) {
      SCOPED_TRACE(testing::Message() << std::hex << "old " << int(c.old) << " source "
                                      << int(c.source) << std::dec << " seed " << seed);
      SetUp();
      Fill(0, 8, c.old);
      // Counted from one, the fourth programmed byte is offset 3: bytes 0 to 2 are complete, byte
      // 3 is torn and bytes 4 to 7 keep the old value. A byte with no bit to clear still counts,
      // as the 0x0F case shows.
      flash->ArmPowerLoss(CutAt::kProgrammedByte, 4, seed);
      ASSERT_EQ(Program(0, std::vector<uint8_t>(8, c.source)), EFI_DEVICE_ERROR);

      ASSERT_TRUE(flash->PowerLost());
      ASSERT_TRUE(flash->LastCut().has_value());
      EXPECT_EQ(flash->LastCut()->kind, CutAt::kProgrammedByte);
      EXPECT_EQ(flash->LastCut()->address, At(3));
      EXPECT_EQ(Bytes(0, 3), std::vector<uint8_t>(3, c.old & c.source));
      EXPECT_EQ(Bytes(4, 4), std::vector<uint8_t>(4, c.old));
      const uint8_t torn = Byte(3);
      const uint8_t cleared = c.old & static_cast<uint8_t>(~torn);
      EXPECT_EQ(torn & static_cast<uint8_t>(~c.old), 0) << "a torn program set a bit";
      EXPECT_EQ(cleared & static_cast<uint8_t>(~to_clear), 0) << "cleared a bit not asked for";
      // Two or more bits leave room for a result strictly between untouched and finished, and the
      // tear must land there. With one bit, as for 0xFF to 0xFE, either end is a valid tear, and
      // the check on torn_values below wants both to occur.
      if (std::popcount(to_clear) >= 2) {
        EXPECT_NE(cleared, 0) << "torn byte left as it was";
        EXPECT_NE(cleared, to_clear) << "torn byte fully programmed";
      }
      torn_values.insert(torn);
    }
    // The seed, not chance, picks the tear: different seeds tear differently.
    if (std::popcount(to_clear) >= 1) {
      EXPECT_GE(torn_values.size(), 2u);
    }
  }
}

TEST_F(FlashTest, AfterACutEveryOperationFailsUntilPowerCycle) {
  Fill(0, 16, 0xFF);
  flash->ArmPowerLoss(CutAt::kProgrammedByte, 2, 7);
  ASSERT_EQ(Program(0, {0x00, 0x00, 0x00}), EFI_DEVICE_ERROR);
  const std::vector<uint8_t> after_cut = Bytes(0, 16);

  uint8_t buffer[4] = {};
  const uint8_t zero = 0;
  EXPECT_EQ(ops->ReadFlash(At(0), sizeof buffer, buffer), EFI_DEVICE_ERROR);
  EXPECT_EQ(ops->EnableFlashWrite(), EFI_DEVICE_ERROR);
  EXPECT_EQ(ops->WriteFlash(At(8), 1, &zero), EFI_DEVICE_ERROR);
  EXPECT_EQ(ops->EraseFlash(At(0), 1), EFI_DEVICE_ERROR);
  EXPECT_EQ(ops->DisableFlashWrite(), EFI_DEVICE_ERROR);
  EXPECT_EQ(Bytes(0, 16), after_cut);

  flash->PowerCycle();
  EXPECT_FALSE(flash->PowerLost());
  ASSERT_TRUE(flash->LastCut().has_value());
  ASSERT_EQ(ops->ReadFlash(At(0), sizeof buffer, buffer), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), Bytes(0, 4));
  EXPECT_EQ(Bytes(0, 16), after_cut);
  // Write access comes back closed, and the spent cut does not strike again.
  EXPECT_EQ(ops->WriteFlash(At(8), 1, &zero), EFI_ACCESS_DENIED);
  // Program opens write access itself, unlike the bare WriteFlash above. The torn byte at offset 1
  // needs no erase first, since going to zero only clears bits.
  ASSERT_EQ(Program(0, {0x00, 0x00, 0x00}), EFI_SUCCESS);
  EXPECT_EQ(Bytes(0, 3), std::vector<uint8_t>(3, 0x00));
}

TEST_F(FlashTest, CutInEraseLeavesOneBlockPartlyErased) {
  constexpr uint8_t kOld = 0x5A;
  for (uint64_t seed = 0; seed < 16; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    SetUp();
    Fill(0, kBlocks * kBlock, kOld);
    flash->ArmPowerLoss(CutAt::kBlockErase, 2, seed);
    ASSERT_EQ(Erase(0, 3 * kBlock), EFI_DEVICE_ERROR);  // blocks 0, 1 and 2

    ASSERT_TRUE(flash->LastCut().has_value());
    EXPECT_EQ(flash->LastCut()->kind, CutAt::kBlockErase);
    EXPECT_EQ(flash->LastCut()->address, At(kBlock));
    EXPECT_EQ(Bytes(0, kBlock), std::vector<uint8_t>(kBlock, 0xFF));
    const std::vector<uint8_t> torn = Bytes(kBlock, kBlock);
    EXPECT_NE(torn, std::vector<uint8_t>(kBlock, 0xFF)) << "torn block fully erased";
    EXPECT_NE(torn, std::vector<uint8_t>(kBlock, kOld)) << "torn block untouched";
    // An erase moves bits towards one, so the ones of 0x5A must survive in a half-erased byte:
    // 0x7A would pass, 0x52 would not.
    for (size_t i = 0; i < kBlock; ++i)
      ASSERT_EQ(torn[i] & kOld, kOld) << "an erase cleared a bit at " << i;
    EXPECT_EQ(Bytes(2 * kBlock, 2 * kBlock), std::vector<uint8_t>(2 * kBlock, kOld));
    // The torn erase of block 1 counts as one; block 2 was in the request but is never reached.
    EXPECT_EQ(flash->Counters().erases_per_block, (std::vector<uint64_t>{1, 1, 0, 0}));

    // The same seed tears the same way.
    SetUp();
    Fill(0, kBlocks * kBlock, kOld);
    flash->ArmPowerLoss(CutAt::kBlockErase, 2, seed);
    Erase(0, 3 * kBlock);
    EXPECT_EQ(Bytes(kBlock, kBlock), torn);
  }
}

// The power-loss sweep: count (and log) the cut points of a workload once,
// then cut at each in turn; every cut point is struck exactly where the count
// and the log say.
TEST_F(FlashTest, SweepStrikesEachCountedCutPoint) {
  auto workload = [&] {
    ops->EnableFlashWrite();
    ops->EraseFlash(At(0), 2 * kBlock);  // blocks 0 and 1
    const uint8_t record[5] = {0x4E, 0x56, 0x41, 0x52, 0x00};
    ops->WriteFlash(At(kBlock - 8), sizeof record, record);
    ops->WriteFlash(At(kBlock + 16), 3, record);
    ops->DisableFlashWrite();
  };
  struct Point {
    CutAt kind;
    size_t offset;
  };
  const std::vector<Point> expected = {
      {CutAt::kBlockErase, 0},
      {CutAt::kBlockErase, kBlock},
      {CutAt::kProgrammedByte, kBlock - 8},
      {CutAt::kProgrammedByte, kBlock - 7},
      {CutAt::kProgrammedByte, kBlock - 6},
      {CutAt::kProgrammedByte, kBlock - 5},
      {CutAt::kProgrammedByte, kBlock - 4},
      {CutAt::kProgrammedByte, kBlock + 16},
      {CutAt::kProgrammedByte, kBlock + 17},
      {CutAt::kProgrammedByte, kBlock + 18},
  };

  flash->LogEvents(true);
  workload();
  const uint64_t points = flash->Counters().CutPoints();
  ASSERT_EQ(points, expected.size());
  // The log lists the same points in the same order.
  ASSERT_EQ(flash->EventLog().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(flash->EventLog()[i].kind, expected[i].kind) << "event " << i + 1;
    EXPECT_EQ(flash->EventLog()[i].address, At(expected[i].offset)) << "event " << i + 1;
  }

  for (uint64_t n = 1; n <= points + 1; ++n) {
    SCOPED_TRACE(testing::Message() << "cut point " << n);
    SetUp();
    flash->ArmPowerLoss(CutAt::kAnyEvent, n, n);
    workload();
    if (n > points) {
      EXPECT_FALSE(flash->PowerLost());
      EXPECT_FALSE(flash->LastCut().has_value());
      continue;
    }
    ASSERT_TRUE(flash->PowerLost());
    ASSERT_TRUE(flash->LastCut().has_value());
    EXPECT_EQ(flash->LastCut()->kind, expected[n - 1].kind);
    EXPECT_EQ(flash->LastCut()->address, At(expected[n - 1].offset));
  }
}
