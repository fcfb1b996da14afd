// The bounded view of a communication buffer: every access checked where it
// happens (exact fits, fields past the end, lengths that wrap), and the
// preamble that opens a view over a buffer from outside SMRAM.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "smm/comm_buffer.h"
#include "support/buffer_validation.h"
#include "support/comm_view.h"
#include "support/pool.h"
#include "tests/fixture/powered.h"

namespace {

constexpr UINTN kMax = ~(UINTN)0;

class CommViewTest : public fixture::PoweredTest {
 protected:
  void SetUp() override {
    fixture::PoweredTest::SetUp();
    BindBufferValidation(machine.Smram().BufferValidation());
  }
  void TearDown() override {
    BindBufferValidation(nullptr);
    fixture::PoweredTest::TearDown();
  }
};

// A view of 16 bytes over 24 of memory: what lies past its length must
// never be read or written.
TEST_F(CommViewTest, EveryAccessIsCheckedAgainstTheLength) {
  struct Case {
    const char *what;
    UINTN offset, size;
    bool fits;
  } cases[] = {
      {"the whole request", 0, 16, true},
      {"an exact fit at the end", 8, 8, true},
      {"nothing, at the end", 16, 0, true},
      {"one byte past the end", 9, 8, false},
      {"starting past the end", 17, 0, false},
      {"a size that wraps the offset back into range", 8, kMax - 7, false},
      {"an offset at the top of the address space", kMax, 2, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> memory(24, 0xA5);
    const CommView view = {memory.data(), 16};
    EXPECT_EQ(CommViewFits(&view, c.offset, c.size), c.fits);
    EXPECT_EQ(CommViewAt(&view, c.offset, c.size), c.fits ? memory.data() + c.offset : nullptr);

    const size_t copy = c.fits ? c.size : 24;  // a refused access may touch nothing
    std::vector<uint8_t> source(copy, 0x3C), out(copy, 0x77);
    EXPECT_EQ(CommViewWrite(&view, c.offset, source.data(), c.size),
              c.fits ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
    std::vector<uint8_t> expected(24, 0xA5);
    if (c.fits) std::memset(expected.data() + c.offset, 0x3C, c.size);
    EXPECT_EQ(memory, expected);
    EXPECT_EQ(CommViewRead(&view, c.offset, out.data(), c.size),
              c.fits ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
    EXPECT_EQ(out, c.fits ? source : std::vector<uint8_t>(copy, 0x77));
  }
}

// Fields are placed by their wire struct: offset and width of the member.
TEST_F(CommViewTest, AFieldPastTheEndIsRefused) {
  std::vector<uint8_t> memory(sizeof(SMM_VARIABLE_ACCESS_HEADER), 0);
  const CommView whole = {memory.data(), memory.size()};
  ASSERT_EQ(COMM_VIEW_WRITE(&whole, SMM_VARIABLE_ACCESS_HEADER, DataSize, 0x0102030405060708u),
            EFI_SUCCESS);
  UINT64 value;
  std::memcpy(&value, memory.data() + 40, 8);
  EXPECT_EQ(value, 0x0102030405060708u);
  EXPECT_EQ(COMM_VIEW_FIELD(&whole, SMM_VARIABLE_ACCESS_HEADER, Attributes),
            reinterpret_cast<UINT32 *>(memory.data() + 24));

  // Four bytes short: the u64 at 40 no longer fits, the u32 at 24 still does.
  const std::vector<uint8_t> before = memory;
  const CommView shorter = {memory.data(), memory.size() - 4};
  EXPECT_EQ(COMM_VIEW_WRITE(&shorter, SMM_VARIABLE_ACCESS_HEADER, DataSize, 0u),
            EFI_INVALID_PARAMETER);
  value = 7;
  EXPECT_EQ(COMM_VIEW_READ(&shorter, SMM_VARIABLE_ACCESS_HEADER, DataSize, &value),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(COMM_VIEW_FIELD(&shorter, SMM_VARIABLE_ACCESS_HEADER, DataSize), nullptr);
  EXPECT_NE(COMM_VIEW_FIELD(&shorter, SMM_VARIABLE_ACCESS_HEADER, Attributes), nullptr);
  EXPECT_EQ(memory, before);
}

TEST_F(CommViewTest, PoolCopiesOnlyOfRangesThatFit) {
  std::vector<uint8_t> memory = {1, 2, 3, 4, 5, 6, 7, 8};
  const CommView view = {memory.data(), memory.size()};
  const size_t blocks = machine.Smram().LivePoolBlocks();

  VOID *copy = nullptr;
  ASSERT_EQ(CommViewCopyToPool(&view, 4, 4, &copy), EFI_SUCCESS);
  EXPECT_TRUE(machine.Smram().Overlaps(reinterpret_cast<uintptr_t>(copy), 4));
  EXPECT_EQ(std::memcmp(copy, memory.data() + 4, 4), 0);
  PoolFree(copy);

  for (UINTN size : {UINTN{5}, kMax - 3}) {
    copy = &memory;
    EXPECT_EQ(CommViewCopyToPool(&view, 4, size, &copy), EFI_INVALID_PARAMETER);
    EXPECT_EQ(copy, nullptr);
  }
  machine.Smram().FailAllocationAfter(0);
  copy = &memory;
  EXPECT_EQ(CommViewCopyToPool(&view, 0, 8, &copy), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(copy, nullptr);
  machine.Smram().ClearFaults();
  EXPECT_EQ(machine.Smram().LivePoolBlocks(), blocks);
}

// The preamble under the variable handler's rules (8-byte aligned start,
// the command word at least) and the policy handler's (where the buffer
// starts, a 20-byte header, at most 16 KiB).
TEST_F(CommViewTest, OpenAcceptsOnlyWhatBothRulesAllow) {
  const CommBufferRules aligned = {8, 8, kMax};
  const CommBufferRules bounded = {1, 20, 0x4000};
  alignas(8) static uint8_t host[0x4010];
  uint8_t *smram = static_cast<uint8_t *>(PoolAllocate(64));
  ASSERT_NE(smram, nullptr);
  struct Case {
    const char *what;
    const CommBufferRules *rules;
    void *buffer;
    UINTN size;
    ptrdiff_t skip;        // -1: refused
    bool unasked = false;  // refused before the validation service is asked
  } cases[] = {
      {"aligned", &aligned, host, 16, 0},
      {"4 past a boundary, 12 bytes: 8 left", &aligned, host + 4, 12, 4},
      {"4 past a boundary, 11 bytes: 7 left", &aligned, host + 4, 11, -1},
      {"7 past a boundary, 8 bytes", &aligned, host + 7, 8, -1},
      {"shorter than the command word", &aligned, host, 7, -1},
      {"in SMRAM", &aligned, smram, 64, -1},
      {"reaching into SMRAM", &aligned, reinterpret_cast<void *>(machine.Smram().Base() - 8), 16,
       -1},
      {"a length that wraps the address space", &aligned,
       reinterpret_cast<void *>(~uintptr_t{0} - 15), 32, -1, true},
      {"policy: the header exactly", &bounded, host + 3, 20, 0},
      {"policy: 16 KiB", &bounded, host, 0x4000, 0},
      {"policy: one byte above 16 KiB", &bounded, host, 0x4001, -1, true},
      {"policy: shorter than the header", &bounded, host, 19, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const size_t asked = machine.Smram().BufferValidations();
    UINTN size = c.size;
    CommView view = {host, 99};
    const BOOLEAN opened = CommViewOpen(c.buffer, &size, c.rules, &view);
    EXPECT_EQ(opened, c.skip >= 0);
    if (c.skip >= 0) {
      EXPECT_EQ(view.Base, static_cast<uint8_t *>(c.buffer) + c.skip);
      EXPECT_EQ(view.Length, c.size - c.skip);
    } else {
      EXPECT_EQ(view.Length, 0u);
    }
    if (c.unasked) {
      EXPECT_EQ(machine.Smram().BufferValidations(), asked);
    }
  }
  UINTN size = 16;
  CommView view;
  EXPECT_FALSE(CommViewOpen(nullptr, &size, &aligned, &view));
  EXPECT_FALSE(CommViewOpen(host, nullptr, &aligned, &view));
  BindBufferValidation(nullptr);
  EXPECT_FALSE(CommViewOpen(host, &size, &aligned, &view));
  PoolFree(smram);
}

}  // namespace
