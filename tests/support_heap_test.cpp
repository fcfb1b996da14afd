#include <algorithm>
#include <vector>

#include "support/heap.h"
#include "tests/support/support_fixture.h"

namespace {

class HeapTest : public SupportTest {
 protected:
  void SetUp() override {
    SupportTest::SetUp();
    Start();
    for (const auto &Allocation : Fake().Allocations) {
      if (Allocation.Size == HEAP_REGION_SIZE) {
        Region = reinterpret_cast<uintptr_t>(Allocation.Block);
      }
    }
    ASSERT_NE(Region, 0u);
  }
  // Offset of a block from the start of the heap region (the header takes
  // 32 bytes, the oldest descriptor the last 16).
  uintptr_t At(void *Block) { return reinterpret_cast<uintptr_t>(Block) - Region; }

  uintptr_t Region = 0;
};

constexpr uintptr_t kDataStart = 32;

TEST_F(HeapTest, RoundsRequestsUpToWholeGranules) {
  struct {
    UINTN Size;
    uintptr_t NextOffset;  // where the following block starts
  } const Cases[] = {{1, 128}, {128, 128}, {129, 256}, {0, 128}};
  for (const auto &Case : Cases) {
    HeapReset();
    void *First = HeapAllocate(Case.Size);
    void *Second = HeapAllocate(1);
    ASSERT_NE(First, nullptr);
    EXPECT_EQ(At(First), kDataStart) << Case.Size;
    EXPECT_EQ(At(Second), kDataStart + Case.NextOffset) << Case.Size;
  }

  HeapReset();
  EXPECT_NE(HeapAllocate(HEAP_MAX_UNITS * HEAP_GRANULE), nullptr);
  HeapReset();
  EXPECT_EQ(HeapAllocate(HEAP_MAX_UNITS * HEAP_GRANULE + 1), nullptr);
  EXPECT_EQ(HeapAllocate(UINT64_MAX), nullptr);
}

TEST_F(HeapTest, ReusesTheNewestFreeBlockThatFitsWithoutSplitting) {
  void *Three = HeapAllocate(3 * HEAP_GRANULE);
  void *One = HeapAllocate(1);
  HeapFree(Three);
  EXPECT_EQ(HeapAllocate(2 * HEAP_GRANULE), Three);
  // The reused block kept its three granules; four need a new block after
  // the newest one.
  EXPECT_EQ(At(HeapAllocate(4 * HEAP_GRANULE)), At(One) + HEAP_GRANULE);

  // Two free blocks fit: the newer one wins.
  void *Older = HeapAllocate(HEAP_GRANULE);
  void *Newer = HeapAllocate(HEAP_GRANULE);
  HeapFree(Older);
  HeapFree(Newer);
  EXPECT_EQ(HeapAllocate(1), Newer);
  EXPECT_EQ(HeapAllocate(1), Older);
}

TEST_F(HeapTest, BlocksAreZeroWhenHandedOut) {
  auto *Block = static_cast<uint8_t *>(HeapAllocate(200));
  ASSERT_NE(Block, nullptr);
  for (int Index = 0; Index < 256; Index++) {
    EXPECT_EQ(Block[Index], 0);
    Block[Index] = 0xCC;
  }
  HeapFree(Block);
  auto *Again = static_cast<uint8_t *>(HeapAllocate(256));
  ASSERT_EQ(Again, Block);
  for (int Index = 0; Index < 256; Index++) EXPECT_EQ(Again[Index], 0) << Index;

  // After a reset the heap starts over at the first data byte.
  Again[0] = 0xCC;
  HeapReset();
  EXPECT_EQ(HeapAllocate(1), Block);
  EXPECT_EQ(Block[0], 0);
}

// A reset zeroes only what the blocks and descriptors since the last one
// used, and that must be all a later block can be given: blocks of every
// size, written over, after rounds that left descriptors deep in the
// region or blocks high in it.
TEST_F(HeapTest, BlocksAreZeroAfterResetsOfEveryShape) {
  struct {
    UINTN Size;  // of each block of the round
    int Blocks;  // how many (until the heap is full when more)
    bool Free;   // freed (and zeroed) before the reset, or left in use
  } const Rounds[] = {{1, 1000, false},    {HEAP_MAX_UNITS * HEAP_GRANULE, 10, false},
                      {300, 1000, true},   {1, 1000, false},
                      {5000, 1000, false}, {0, 3, false}};
  for (int Pass = 0; Pass < 2; Pass++) {
    for (const auto &Round : Rounds) {
      HeapReset();
      std::vector<uint8_t *> Blocks;
      for (int Index = 0; Index < Round.Blocks; Index++) {
        auto *Block = static_cast<uint8_t *>(HeapAllocate(Round.Size));
        if (Block == nullptr) break;
        UINTN Span = Round.Size == 0
                         ? HEAP_GRANULE
                         : (Round.Size + HEAP_GRANULE - 1) / HEAP_GRANULE * HEAP_GRANULE;
        for (UINTN Byte = 0; Byte < Span; Byte++) {
          ASSERT_EQ(Block[Byte], 0)
              << "round of " << Round.Size << ", block " << Index << ", byte " << Byte;
        }
        std::fill(Block, Block + Span, uint8_t(0xA5));
        Blocks.push_back(Block);
      }
      ASSERT_FALSE(Blocks.empty());
      if (Round.Free) {
        for (uint8_t *Block : Blocks) HeapFree(Block);
      }
    }
  }
}

TEST_F(HeapTest, FreeIgnoresAddressesItDidNotHandOut) {
  auto *Block = static_cast<uint8_t *>(HeapAllocate(HEAP_GRANULE));
  Block[0] = 0xCC;
  HeapFree(Block + 1);
  HeapFree(nullptr);
  uint8_t Outside = 0xCC;
  HeapFree(&Outside);
  EXPECT_EQ(Outside, 0xCC);
  EXPECT_EQ(Block[0], 0xCC);
  // Still in use: the next request gets a block of its own.
  EXPECT_NE(HeapAllocate(1), Block);

  // A second free of the same block does nothing.
  HeapFree(Block);
  EXPECT_EQ(HeapAllocate(1), Block);
  HeapFree(Block);
  HeapFree(Block);
  EXPECT_EQ(HeapAllocate(1), Block);
  EXPECT_NE(HeapAllocate(1), Block);
}

TEST_F(HeapTest, ZeroByteRequestsNeverShareAnAddress) {
  std::vector<void *> Blocks;
  for (int Index = 0; Index < 4; Index++) {
    Blocks.push_back(HeapAllocate(0));
    ASSERT_NE(Blocks.back(), nullptr);
  }
  for (size_t A = 0; A < Blocks.size(); A++)
    for (size_t B = A + 1; B < Blocks.size(); B++) EXPECT_NE(Blocks[A], Blocks[B]);
}

TEST_F(HeapTest, FullHeapStopsBelowTheDescriptors) {
  // 65536 bytes: header 32, blocks upward, 16-byte descriptors downward
  // from offset 65520. The first block uses the placeholder descriptor.
  const UINTN Largest = HEAP_MAX_UNITS * HEAP_GRANULE;
  EXPECT_EQ(At(HeapAllocate(Largest)), kDataStart);
  EXPECT_EQ(At(HeapAllocate(Largest)), kDataStart + Largest);  // descriptor at 65504
  EXPECT_EQ(HeapAllocate(Largest), nullptr);
  // 65312 + 128 = 65440 stays below the next descriptor at 65488.
  EXPECT_EQ(At(HeapAllocate(1)), 65312u);
  // Freed blocks still serve.
  HeapFree(reinterpret_cast<void *>(Region + kDataStart));
  EXPECT_EQ(At(HeapAllocate(1000)), kDataStart);

  // A block whose end would touch its own descriptor is refused: five
  // blocks, 510 granules in all, end at 65312; the sixth descriptor sits at
  // 65440.
  HeapReset();
  for (UINTN Units : {255u, 252u, 1u, 1u, 1u}) {
    ASSERT_NE(HeapAllocate(Units * HEAP_GRANULE), nullptr) << Units;
  }
  EXPECT_EQ(HeapAllocate(1), nullptr);
}

TEST(HeapAbsent, EveryRequestFails) {
  platform::ReloadDriverImage();
  fake::Reset();
  fake::Current().RefuseAllocationIn = 2;  // the region, after the SMRAM map
  ASSERT_EQ(fake::Start(), EFI_SUCCESS);
  EXPECT_EQ(HeapAllocate(1), nullptr);
  HeapFree(nullptr);
  HeapReset();
  EXPECT_EQ(HeapAllocate(0), nullptr);
  platform::ReloadDriverImage();
}

}  // namespace
