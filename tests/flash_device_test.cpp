#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/flash_fixture.h"

using platform::FaultMode;
using platform::FlashDevice;
using platform::FlashOp;
using platform::FlashRule;
using platform::FlashViolation;

TEST_F(FlashTest, ProgrammingOnlyClearsBits) {
  // Sources with 1 bits over programmed ones, on purpose.
  flash->Permit(FlashRule::kProgramSetsBit);
  flash->Load(100, std::vector<uint8_t>{0xFF, 0xF0, 0x0F, 0xA5});
  ASSERT_EQ(Program(100, {0x3C, 0x3C, 0x3C, 0xFF}), EFI_SUCCESS);
  // Each cell ends as old AND source: 0xF0 with 0x3C gives 0x30, 0x0F with 0x3C gives 0x0C, and a
  // source of 0xFF leaves 0xA5 alone.
  EXPECT_EQ(Bytes(100, 4), (std::vector<uint8_t>{0x3C, 0x30, 0x0C, 0xA5}));
  EXPECT_EQ(Byte(99), 0xFF);
  EXPECT_EQ(Byte(104), 0xFF);

  // The source may be the flash itself, read as memory-mapped content.
  ASSERT_EQ(Program(101, Bytes(100, 3)), EFI_SUCCESS);
  // Cells 101 to 103 held 0x30, 0x0C, 0xA5 and are ANDed with 0x3C, 0x30, 0x0C, the values one
  // cell earlier, which gives 0x30, 0x00, 0x04.
  EXPECT_EQ(Bytes(100, 4), (std::vector<uint8_t>{0x3C, 0x30, 0x00, 0x0C & 0xA5}));
}

TEST_F(FlashTest, EraseRestoresEveryTouchedBlockWhole) {
  flash->Permit(FlashRule::kPartialBlockErase);  // ranges that are not whole blocks, on purpose
  Fill(0, kBlocks * kBlock, 0x00);
  struct Case {
    size_t offset, length;
    size_t first_block, last_block;
  } cases[] = {
      {kBlock + 1234, 1, 1, 1},        // one byte inside a block
      {kBlock - 1, 2, 0, 1},           // two bytes across a boundary
      {2 * kBlock, kBlock, 2, 2},      // exactly one aligned block
      {kBlock + 1, 2 * kBlock, 1, 3},  // unaligned, three blocks
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
    Fill(0, kBlocks * kBlock, 0x00);
    ASSERT_EQ(Erase(c.offset, c.length), EFI_SUCCESS);
    for (size_t block = 0; block < kBlocks; ++block) {
      const uint8_t expected = block >= c.first_block && block <= c.last_block ? 0xFF : 0x00;
      EXPECT_EQ(Bytes(block * kBlock, kBlock), std::vector<uint8_t>(kBlock, expected))
          << "block " << block;
    }
  }
}

// A program that needs a bit set and an erase that is not whole blocks are
// reported with their address (the suite's handler fails the test), unless
// the part was told to permit them; either way the part acts as silicon does.
TEST_F(FlashTest, ViolationsAreReportedWithTheAddressUnlessPermitted) {
  struct Case {
    const char *what;
    std::function<EFI_STATUS()> request;
    FlashRule rule;
    size_t offset;  // where the report points
    const char *message;
    std::vector<uint8_t> after;  // bytes 0x1000..0x1003 afterwards
  } cases[] = {
      {"program over a 0 bit",
       [this] {
         return Program(0x1001, {0x00, 0x3C, 0x0F});
       },
       FlashRule::kProgramSetsBit,
       0x1002,
       ": cell 0xf0, source 0x3c would set bits 0xc",
       {0x0F, 0x00, 0x30, 0x0F}},
      {"erase inside a block",
       [this] { return Erase(0x1002, 1); },
       FlashRule::kPartialBlockErase,
       0x1002,
       " of 0x1 bytes is not whole 4 KiB blocks",
       {0xFF, 0xFF, 0xFF, 0xFF}},
      {"erase across a boundary",
       [this] { return Erase(0x1000, kBlock + 1); },
       FlashRule::kPartialBlockErase,
       0x1000,
       " of 0x1001 bytes",
       {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case &c : cases) {
    for (const bool permitted : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << (permitted ? ", permitted" : ""));
      SetUp();
      flash->Load(0x1000, std::vector<uint8_t>{0x0F, 0xFF, 0xF0, 0x0F});
      std::vector<FlashViolation> reports;
      auto suite = FlashDevice::SetViolationHandler(
          [&](const FlashViolation &violation) { reports.push_back(violation); });
      flash->Permit(c.rule, permitted);
      const EFI_STATUS status = c.request();
      FlashDevice::SetViolationHandler(suite);

      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(Bytes(0x1000, 4), c.after);
      EXPECT_EQ(flash->Violations(c.rule), 1u);
      if (permitted) {
        EXPECT_TRUE(reports.empty());
        continue;
      }
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].rule, c.rule);
      EXPECT_EQ(reports[0].address, At(c.offset));
      const std::string text = reports[0].Describe();
      std::ostringstream address;
      address << std::hex << "0x" << At(c.offset);
      EXPECT_EQ(text.find(address.str()), text.find("0x")) << text;
      EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
  }
  // Whole blocks, and programs that only clear bits, are no violation.
  SetUp();
  ASSERT_EQ(Erase(kBlock, 2 * kBlock), EFI_SUCCESS);
  ASSERT_EQ(Program(kBlock, {0xF0, 0x00}), EFI_SUCCESS);
  ASSERT_EQ(Program(kBlock, {0x30, 0x00}), EFI_SUCCESS);
  EXPECT_EQ(flash->Violations(FlashRule::kProgramSetsBit) +
                flash->Violations(FlashRule::kPartialBlockErase),
            0u);
}

TEST_F(FlashTest, EraseAndProgramNeedTheWriteBracket) {
  const uint8_t zero = 0;
  EXPECT_EQ(ops->WriteFlash(At(0), 1, &zero), EFI_ACCESS_DENIED);
  EXPECT_EQ(ops->EraseFlash(At(0), 1), EFI_ACCESS_DENIED);
  EXPECT_EQ(Byte(0), 0xFF);

  ASSERT_EQ(ops->EnableFlashWrite(), EFI_SUCCESS);
  EXPECT_EQ(ops->WriteFlash(At(0), 1, &zero), EFI_SUCCESS);
  ASSERT_EQ(ops->DisableFlashWrite(), EFI_SUCCESS);
  EXPECT_EQ(ops->EraseFlash(At(0), 1), EFI_ACCESS_DENIED);
  // The byte programmed inside the bracket is still zero, so the erase refused after closing had
  // no effect.
  EXPECT_EQ(Byte(0), 0x00);

  // Reading needs no bracket.
  uint8_t read = 0xAA;
  EXPECT_EQ(ops->ReadFlash(At(0), 1, &read), EFI_SUCCESS);
  EXPECT_EQ(read, 0x00);
  // Refused requests are not counted: two erases and one program were turned away, and only the
  // accepted program shows.
  EXPECT_EQ(flash->Counters().erase_calls, 0u);
  EXPECT_EQ(flash->Counters().program_calls, 1u);
}

TEST_F(FlashTest, RangesOutsideThePartAreRefused) {
  const EFI_PHYSICAL_ADDRESS base = flash->Base();
  const EFI_PHYSICAL_ADDRESS end = base + flash->Size();
  struct Case {
    EFI_PHYSICAL_ADDRESS address;
    UINTN length;
  } cases[] = {
      {base - 1, 1},              // starts below
      {base - 1, 2},              // starts below, ends inside
      {end, 1},                   // starts at the end
      {end - 1, 2},               // runs past the end
      {base, flash->Size() + 1},  // one byte too long
      {base + 8, ~UINTN{0} - 4},  // address + length wraps around
      {~EFI_PHYSICAL_ADDRESS{0}, 2},
  };
  std::vector<uint8_t> buffer(16, 0);
  ASSERT_EQ(ops->EnableFlashWrite(), EFI_SUCCESS);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << std::hex << "address " << c.address << " length " << c.length);
    EXPECT_EQ(ops->ReadFlash(c.address, c.length, buffer.data()), EFI_INVALID_PARAMETER);
    EXPECT_EQ(ops->EraseFlash(c.address, c.length), EFI_INVALID_PARAMETER);
    EXPECT_EQ(ops->WriteFlash(c.address, c.length, buffer.data()), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(ops->ReadFlash(base, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ops->WriteFlash(base, 1, nullptr), EFI_INVALID_PARAMETER);
  // The whole part, and empty ranges at either end, are inside.
  EXPECT_EQ(ops->EraseFlash(base, flash->Size()), EFI_SUCCESS);
  EXPECT_EQ(ops->WriteFlash(end, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ops->ReadFlash(base, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(flash->Counters().erase_calls, 1u);
  EXPECT_EQ(flash->Counters().program_calls, 1u);
}

TEST_F(FlashTest, CountersFollowTheOperations) {
  ASSERT_EQ(Program(10, {0x00, 0xFF, 0x0F}), EFI_SUCCESS);  // 3 bytes, 2 change
  ASSERT_EQ(Program(10, {0x00, 0xFF, 0x0F}), EFI_SUCCESS);  // same again: none change
  ASSERT_EQ(Erase(0, 2 * kBlock), EFI_SUCCESS);             // blocks 0 and 1
  ASSERT_EQ(Erase(kBlock, kBlock), EFI_SUCCESS);            // block 1
  uint8_t buffer[4];
  ASSERT_EQ(ops->ReadFlash(At(0), sizeof buffer, buffer), EFI_SUCCESS);

  const platform::FlashCounters &c = flash->Counters();
  EXPECT_EQ(c.program_calls, 2u);
  EXPECT_EQ(c.bytes_programmed, 6u);
  // Only the first program alters cells, 0xFF to 0x00 and 0xFF to 0x0F; its middle byte leaves
  // 0xFF as it was. The bytes programmed count all three bytes of both calls.
  EXPECT_EQ(c.bytes_changed, 2u);
  EXPECT_EQ(c.erase_calls, 2u);
  EXPECT_EQ(c.block_erases, 3u);
  EXPECT_EQ(c.erases_per_block, (std::vector<uint64_t>{1, 2, 0, 0}));
  EXPECT_EQ(c.read_calls, 1u);
  // Each of the four Program and Erase helper calls opens and closes the bracket once; the read
  // adds nothing.
  EXPECT_EQ(c.enable_calls, 4u);
  EXPECT_EQ(c.disable_calls, 4u);
  EXPECT_EQ(c.CutPoints(), 9u);

  flash->ResetCounters();
  EXPECT_EQ(flash->Counters().bytes_programmed, 0u);
  // A reset keeps one entry per block, set to zero, and does not empty the vector.
  EXPECT_EQ(flash->Counters().erases_per_block, (std::vector<uint64_t>(kBlocks, 0)));
}

TEST_F(FlashTest, NthOperationFailsOnceOrFromThenOn) {
  const uint8_t zero = 0;
  const std::function<EFI_STATUS(int)> call[] = {
      /* kRead    */ [&](int) {
        uint8_t b;
        return ops->ReadFlash(At(0), 1, &b);
      },
      /* kEnable  */ [&](int) { return ops->EnableFlashWrite(); },
      /* kErase   */
      [&](int i) { return ops->EraseFlash(At(i * kBlock % (kBlocks * kBlock)), kBlock); },
      /* kProgram */ [&](int i) { return ops->WriteFlash(At(i), 1, &zero); },
  };
  struct Case {
    FlashOp op;
    FaultMode mode;
    const char *failures;  // one mark per call: 'x' fails
  } cases[] = {
      {FlashOp::kRead, FaultMode::kTransient, "..x.."},
      {FlashOp::kEnable, FaultMode::kPersistent, ".xxxx"},
      {FlashOp::kErase, FaultMode::kTransient, "..x.."},
      {FlashOp::kProgram, FaultMode::kTransient, "..x.."},
      {FlashOp::kProgram, FaultMode::kPersistent, "..xxx"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "op " << static_cast<int>(c.op) << " mode " << static_cast<int>(c.mode));
    SetUp();
    Fill(0, kBlocks * kBlock, 0x55);
    ASSERT_EQ(ops->EnableFlashWrite(), EFI_SUCCESS);
    flash->InjectFault(c.op, std::string(c.failures).find('x') + 1, c.mode);
    for (int i = 0; c.failures[i] != 0; ++i) {
      const bool fails = c.failures[i] == 'x';
      EXPECT_EQ(call[static_cast<int>(c.op)](i), fails ? EFI_DEVICE_ERROR : EFI_SUCCESS)
          << "call " << i + 1;
      // A failed command leaves the content as it was.
      if (fails && c.op == FlashOp::kProgram) {
        EXPECT_EQ(Byte(i), 0x55);
      }
      if (fails && c.op == FlashOp::kErase) {
        EXPECT_EQ(Byte(i * kBlock), 0x55);
      }
    }
    flash->ClearFaults();
    EXPECT_EQ(call[static_cast<int>(c.op)](0), EFI_SUCCESS);
  }
}

TEST_F(FlashTest, FailedEnableLeavesWriteAccessClosed) {
  flash->InjectFault(FlashOp::kEnable, 1, FaultMode::kTransient);
  EXPECT_EQ(ops->EnableFlashWrite(), EFI_DEVICE_ERROR);
  // Had the failed enable opened the bracket anyway, this erase would succeed. The fault is
  // transient, so the second enable works.
  EXPECT_EQ(ops->EraseFlash(At(0), kBlock), EFI_ACCESS_DENIED);
  EXPECT_EQ(ops->EnableFlashWrite(), EFI_SUCCESS);
  EXPECT_EQ(ops->EraseFlash(At(0), kBlock), EFI_SUCCESS);
}

TEST_F(FlashTest, MappedFlashIsReadOnlyToTheCpu) {
  // This style runs the death test in a freshly started copy of the test program, and the crash
  // stays in that child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The volatile access keeps the compiler from dropping a store whose result is never read.
  auto *cell = reinterpret_cast<volatile uint8_t *>(flash->Base());
  EXPECT_EQ(*cell, 0xFF);
  EXPECT_DEATH(*cell = 0, "");
}

TEST(FlashFile, ContentSurvivesReopening) {
  const std::string path = testing::TempDir() + "flash_file_test.img";
  const size_t size = 2 * FlashDevice::kBlockSize;
  {
    // The scope ends the part's life before the file is measured and reopened, so the second half
    // sees only what reached the file.
    auto flash = FlashDevice::CreateFile(path, size);
    EXPECT_EQ(flash->Content()[size - 1], 0xFF);
    flash->MakeCurrent();
    FlashOperationTable *ops = FlashDevice::Operations();
    const uint8_t record[] = {'N', 'V', 'A', 'R'};
    ASSERT_EQ(ops->EnableFlashWrite(), EFI_SUCCESS);
    ASSERT_EQ(ops->WriteFlash(flash->AddressOf(4096), sizeof record, record), EFI_SUCCESS);
    ops->DisableFlashWrite();
  }
  ASSERT_EQ(std::filesystem::file_size(path), size);
  {
    auto flash = FlashDevice::OpenFile(path);
    ASSERT_EQ(flash->Size(), size);
    EXPECT_EQ(flash->Content()[4095], 0xFF);
    // The length is given because no terminator was written after the four bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&flash->Content()[4096]), 4), "NVAR");
  }
  // One byte more than two blocks is not a whole number of blocks and is refused as a bad
  // argument; the missing file below gives a system error instead.
  std::filesystem::resize_file(path, size + 1);
  EXPECT_THROW(FlashDevice::OpenFile(path), std::invalid_argument);
  std::filesystem::remove(path);
  EXPECT_THROW(FlashDevice::OpenFile(path), std::system_error);
}
