// The store access operations over a real NOR flash part: the flash-backed
// table keeps the image equal to the flash, also after failures, and costs
// no flash operation it does not need; the memory-backed table only changes
// the image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "services/shared_flags.h"
#include "support/services.h"
#include "tests/nvram_fixture.h"

namespace {

using nvram_test::AreaFixture;
using nvram_test::kFlashFailed;
using nvram_test::kStoreErased;
using nvram_test::Reports;

class FlashOpsTest : public AreaFixture {
 protected:
  void SetUp() override {
    AreaFixture::SetUp();
    WireAccess(false);
    // A pattern with no erased byte, in flash and image alike.
    std::vector<uint8_t> pattern(kAreaSize);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 1) & 0x7F;
    flash->Load(0, pattern);
    image = pattern;
    flash->ResetCounters();
  }

  BOOLEAN EraseRange(size_t offset, size_t length) {
    StoreAccessOps *ops = Ops();
    EXPECT_TRUE(ops->BeginWrite(ops, Image() + offset, length));
    BOOLEAN erased = ops->EraseRange(ops, Image() + offset, length);
    ops->EndWrite(ops, Image() + offset, length);
    return erased;
  }
  BOOLEAN Write(size_t offset, size_t length, const void *source) {
    StoreAccessOps *ops = Ops();
    EXPECT_TRUE(ops->BeginWrite(ops, Image() + offset, length));
    BOOLEAN written = ops->Write(ops, Image() + offset, length, source);
    ops->EndWrite(ops, Image() + offset, length);
    return written;
  }
  void ExpectImageEqualsFlash() { EXPECT_EQ(image, FlashBytes(0, kAreaSize)); }
};

// Unaligned ranges erase every block they touch once and keep the bytes of
// those blocks outside the range; an aligned range needs nothing kept.
TEST_F(FlashOpsTest, ErasingARangeKeepsTheRestOfItsBlocks) {
  struct Case {
    size_t offset, length;
  } const cases[] = {
      {kBlock + 1234, 1},      // one byte: 4,095 bytes of its block restored
      {100, 2 * kBlock + 50},  // head of block 0 and tail of block 2 kept
      {kBlock, 2 * kBlock},    // aligned: blocks 1 and 2 only
      {kAreaSize - 1, 1},      // last byte of the area
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
    SetUp();
    std::vector<uint8_t> expected = image;
    std::fill_n(expected.begin() + c.offset, c.length, 0xFF);

    ASSERT_TRUE(EraseRange(c.offset, c.length));
    EXPECT_EQ(FlashBytes(0, kAreaSize), expected);
    ExpectImageEqualsFlash();
    const auto &erases = flash->Counters().erases_per_block;
    for (size_t block = 0; block < kAreaSize / kBlock; ++block) {
      const bool touched =
          block >= c.offset / kBlock && block <= (c.offset + c.length - 1) / kBlock;
      EXPECT_EQ(erases[block], touched ? 1u : 0u) << "block " << block;
    }
    EXPECT_TRUE(Reports().empty());
  }
}

TEST_F(FlashOpsTest, AnErasedRangeOrAnEmptyWriteCostsNoFlashOperation) {
  std::fill_n(image.begin() + 4000, 300, 0xFF);  // what the flash would show after an erase
  flash->Load(4000, std::vector<uint8_t>(300, 0xFF));
  flash->ResetCounters();
  StoreAccessOps *ops = Ops();
  EXPECT_TRUE(ops->EraseRange(ops, Image() + 4000, 300));  // aligned start: 8 bytes at a time
  EXPECT_TRUE(ops->EraseRange(ops, Image() + 4001, 299));  // unaligned start
  EXPECT_TRUE(ops->EraseRange(ops, Image() + 10, 0));
  EXPECT_TRUE(ops->Write(ops, Image() + 10, 0, "x"));
  const platform::FlashCounters &counters = flash->Counters();
  EXPECT_EQ(
      counters.read_calls + counters.enable_calls + counters.program_calls + counters.erase_calls,
      0u);
}

TEST_F(FlashOpsTest, WithEveryScratchBufferLentOnlyAlignedErasesWork) {
  TakeAllScratchSlots();
  ASSERT_EQ(lent.size(), 3u);

  ASSERT_TRUE(EraseRange(kBlock, kBlock));
  EXPECT_EQ(flash->Counters().erases_per_block[1], 1u);
  EXPECT_TRUE(Reports().empty());

  const std::vector<uint8_t> before = FlashBytes(0, kAreaSize);
  EXPECT_FALSE(EraseRange(2 * kBlock + 1, 10));
  EXPECT_EQ(FlashBytes(0, kAreaSize), before);  // nothing erased
  EXPECT_EQ(flash->Counters().erase_calls, 1u);
  ExpectImageEqualsFlash();
  EXPECT_EQ(Reports(), std::vector<nvram_test::StatusReport>{kFlashFailed});
}

// A flash table whose WriteFlash programs only the first few bytes of a
// range and then fails, as a part that gives up half-way would.
FlashOperationTable g_tearing;
size_t g_bytes_before_failure;

EFI_STATUS EFIAPI TearingWrite(EFI_PHYSICAL_ADDRESS address, UINTN length, const VOID *source) {
  const UINTN done = std::min<UINTN>(length, g_bytes_before_failure);
  EFI_STATUS status = platform::FlashDevice::Operations()->WriteFlash(address, done, source);
  return EFI_ERROR(status) ? status : EFI_DEVICE_ERROR;
}

TEST_F(FlashOpsTest, AFailedProgramLeavesTheImageShowingTheFlash) {
  g_tearing = *platform::FlashDevice::Operations();
  g_tearing.WriteFlash = TearingWrite;
  gFlashStoreAccess.FlashService = &g_tearing;
  flash->Load(512, std::vector<uint8_t>(8, 0xFF));
  std::fill_n(image.begin() + 512, 8, 0xFF);

  // The signature of a record, from a separate source: two of its four
  // bytes reach the flash.
  g_bytes_before_failure = 2;
  EXPECT_FALSE(Write(512, 4, "NVAR"));
  EXPECT_EQ(ImageBytes(512, 4), (std::vector<uint8_t>{'N', 'V', 0xFF, 0xFF}));
  ExpectImageEqualsFlash();

  // A record composed in the image and programmed from the image itself:
  // what did not reach the flash is taken back out of the image.
  std::memcpy(Image() + 516, "\x13\x00\xFF\xFF", 4);
  g_bytes_before_failure = 1;
  EXPECT_FALSE(Write(516, 4, Image() + 516));
  EXPECT_EQ(ImageBytes(516, 4), (std::vector<uint8_t>{0x13, 0xFF, 0xFF, 0xFF}));
  ExpectImageEqualsFlash();
  EXPECT_EQ(Reports().size(), 2u);
}

TEST_F(FlashOpsTest, AFailedEraseLeavesTheImageShowingTheFlash) {
  flash->InjectFault(platform::FlashOp::kErase, 1, platform::FaultMode::kTransient);
  EXPECT_FALSE(EraseRange(300, 5000));
  ExpectImageEqualsFlash();
  EXPECT_EQ(Reports(), std::vector<nvram_test::StatusReport>{kFlashFailed});
}

// Which failures reach the status-code recorder: before runtime all of
// them; after it, erase failures still do, enable and program failures not.
TEST_F(FlashOpsTest, FlashFailuresReportTheErrorStatusCode) {
  struct Case {
    platform::FlashOp op;
    bool runtime;
    size_t reports;
  } const cases[] = {
      {platform::FlashOp::kEnable, false, 1},  {platform::FlashOp::kEnable, true, 0},
      {platform::FlashOp::kProgram, false, 1}, {platform::FlashOp::kProgram, true, 0},
      {platform::FlashOp::kErase, false, 1},   {platform::FlashOp::kErase, true, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(c.op) << " runtime " << c.runtime);
    SetUp();
    RuntimeEntered = c.runtime;
    flash->InjectFault(c.op, 1, platform::FaultMode::kTransient);
    StoreAccessOps *ops = Ops();
    BOOLEAN ok = FALSE;
    switch (c.op) {
      case platform::FlashOp::kEnable:
        ok = ops->BeginWrite(ops, Image(), 1);
        break;
      case platform::FlashOp::kProgram:
        ok = Write(0, 1, "\x00");
        break;
      default:
        ok = EraseRange(7, 1);
        break;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(Reports().size(), c.reports);
    for (const auto &report : Reports()) EXPECT_EQ(report, kFlashFailed);
    ExpectImageEqualsFlash();
  }
}

TEST_F(FlashOpsTest, WriteProgramsTheFlashAndTheImageAlike) {
  flash->Load(64, std::vector<uint8_t>(16, 0xFF));
  std::fill_n(image.begin() + 64, 16, 0xFF);
  flash->ResetCounters();
  const uint8_t guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_TRUE(Write(64, 16, guid));
  ExpectImageEqualsFlash();
  EXPECT_EQ(std::memcmp(Image() + 64, guid, 16), 0);
  EXPECT_EQ(flash->Counters().program_calls, 1u);
  EXPECT_EQ(flash->Counters().bytes_programmed, 16u);
  EXPECT_FALSE(flash->WriteEnabled());
}

// The memory-backed table: EraseStore keeps the volume and file headers
// when the image has them, and erases everything otherwise.
using MemoryAccessTest = AreaFixture;

TEST_F(MemoryAccessTest, EraseStoreKeepsOnlyTheHeaders) {
  struct Case {
    bool header;
    nvram_test::HeaderForm form;
    bool runtime;
  } const cases[] = {
      {false, nvram_test::kPlainHeader, false},
      {true, nvram_test::kPlainHeader, false},
      {true, nvram_test::kExtHeader, false},
      {true, nvram_test::kFarHeader, true},
  };
  StoreAccessOps *ops = &MemoryStoreAccess;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "header " << c.header << " at " << c.form.FirstFile());
    nvram_test::ClearReports();
    std::vector<uint8_t> store(8192, 0x11);
    size_t kept = 0;
    if (c.header) {
      const std::vector<uint8_t> header = nvram_test::AreaHeader(store.size(), 0xF0, c.form);
      std::copy(header.begin(), header.end(), store.begin());
      kept = c.form.HeaderLength();
    }
    std::vector<uint8_t> expected(store.begin(), store.begin() + kept);
    expected.resize(store.size(), 0xFF);
    RuntimeEntered = c.runtime;

    ASSERT_EQ(ops->EraseStore(ops, store.data(), store.size()), EFI_SUCCESS);
    EXPECT_EQ(store, expected);
    EXPECT_EQ(Reports().size(), c.runtime ? 0u : 1u);
    for (const auto &report : Reports()) EXPECT_EQ(report, kStoreErased);
  }
  // Writes and erases of ranges change the image only.
  uint8_t bytes[4] = {1, 2, 3, 4};
  EXPECT_TRUE(ops->Write(ops, bytes + 1, 2, "\x09\x08"));
  EXPECT_TRUE(ops->EraseRange(ops, bytes, 1));
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{0xFF, 9, 8, 4}));
  EXPECT_EQ(ops->VerifyStore(ops, bytes), EFI_SUCCESS);
  EXPECT_EQ(ops->CompleteStoreUpdate(ops, TRUE, bytes), EFI_SUCCESS);
  EXPECT_EQ(flash->Counters().CutPoints(), 0u);
}

// A virtual address change moves every pointer of the flash-backed object.
constexpr UINT64 kVirtualShift = 0x7000000000ull;
EFI_STATUS EFIAPI ShiftPointer(UINTN, VOID **address) {
  *address = reinterpret_cast<VOID *>(reinterpret_cast<uintptr_t>(*address) + kVirtualShift);
  return EFI_SUCCESS;
}

TEST_F(FlashOpsTest, ConvertPointersMovesEveryPointer) {
  WireAccess(true);
  EFI_RUNTIME_SERVICES runtime{};
  runtime.ConvertPointer = ShiftPointer;
  gRT = &runtime;
  const FlashStoreAccess before = gFlashStoreAccess;
  ASSERT_EQ(Ops()->ConvertPointers(Ops(), Image()), EFI_SUCCESS);
  gRT = nullptr;
  EXPECT_EQ(gFlashStoreAccess.MainArea, before.MainArea + kVirtualShift);
  EXPECT_EQ(gFlashStoreAccess.BackupArea, before.BackupArea + kVirtualShift);
  EXPECT_EQ(gFlashStoreAccess.AreaDelta, before.AreaDelta + static_cast<INT64>(kVirtualShift));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(gFlashStoreAccess.FlashService),
            reinterpret_cast<uintptr_t>(before.FlashService) + kVirtualShift);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(gFlashStoreAccess.Ops.ReloadStore),
            reinterpret_cast<uintptr_t>(before.Ops.ReloadStore) + kVirtualShift);
}

}  // namespace
