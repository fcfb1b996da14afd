/*
 * Checks library start, pool and page allocation and the SMRAM address test against the fake
 * tables. A test first adjusts the fake's map or protocols, then calls Start, which reads them,
 * and afterwards compares the blocks handed out with what the fake recorded. Changes to the map
 * must come before Start, while a refused allocation can be armed at any point.
 */
#include <cstring>
#include <vector>

#include "support/pool.h"
#include "support/services.h"
#include "tests/support/support_fixture.h"

namespace {

using PoolTest = SupportTest;

TEST_F(PoolTest, StartCapturesTablesAndSmramMap) {
  Fake().SmramMap.push_back({0x1000, 0x1000, 0x1000, EFI_SMRAM_CLOSED});
  Start();
  EXPECT_EQ(gST, &Fake().SystemTable);
  EXPECT_EQ(gBS, &Fake().BootServices);
  EXPECT_EQ(gRT, &Fake().RuntimeServices);
  EXPECT_EQ(gSmst, &Fake().Smst);
  // The map (2 x 32 bytes) and the heap region, both from the SMRAM pool.
  ASSERT_EQ(Fake().Allocations.size(), 2u);
  EXPECT_EQ(Fake().Allocations[0].Size, 64u);
  EXPECT_EQ(Fake().Allocations[1].Size, 0x10000u);
  // The added range spans 0x1000 to 0x1FFF, so 0x1800 is inside only if the second map entry was
  // taken in as well.
  EXPECT_TRUE(IsInSmram(0x1800));
}

TEST_F(PoolTest, StartFailsWithoutTheSmramMap) {
  Fake().HasAccessProtocol = false;
  EXPECT_EQ(fake::Start(), EFI_NOT_FOUND);

  fake::Reset();
  Fake().SmramMap.clear();
  EXPECT_TRUE(EFI_ERROR(fake::Start()));
  // A failed start leaves no ranges behind, so even the arena's first byte does not count as
  // SMRAM.
  EXPECT_FALSE(IsInSmram(reinterpret_cast<uintptr_t>(fake::ArenaStart())));

  // The map's buffer is refused: nothing is left allocated.
  fake::Reset();
  Fake().RefuseAllocationIn = 1;
  EXPECT_EQ(fake::Start(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Fake().LiveBlocks, 0u);
  EXPECT_TRUE(Fake().BootFrees.empty());

  EXPECT_EQ(SupportLibraryInitialize(nullptr, &Fake().Smst), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SupportLibraryInitialize(&Fake().SystemTable, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(PoolTest, AllocatesRuntimeDataFromTheSmramPool) {
  Start();
  // Start leaves its own blocks live, the map and the heap region, so the test counts from here
  // rather than from zero.
  size_t Before = Fake().LiveBlocks;
  void *Block = PoolAllocate(40);
  ASSERT_NE(Block, nullptr);
  EXPECT_EQ(Fake().Allocations.back().Type, EfiRuntimeServicesData);
  EXPECT_EQ(Fake().Allocations.back().Size, 40u);

  const char Source[] = "copy me";
  auto *Copy = static_cast<char *>(PoolAllocateCopy(sizeof(Source), Source));
  ASSERT_NE(Copy, nullptr);
  EXPECT_STREQ(Copy, Source);

  PoolFree(Block);
  PoolFree(Copy);
  PoolFree(nullptr);
  EXPECT_EQ(Fake().LiveBlocks, Before);
  EXPECT_EQ(Fake().BadFrees, 0u);

  Fake().RefuseAllocationIn = 1;
  EXPECT_EQ(PoolAllocate(8), nullptr);
  // One refusal serves one allocation, so it is armed again for the copy.
  Fake().RefuseAllocationIn = 1;
  EXPECT_EQ(PoolAllocateCopy(sizeof(Source), Source), nullptr);
}

TEST_F(PoolTest, FreeChoosesThePoolByAddress) {
  Start();
  size_t Before = Fake().LiveBlocks;
  void *Smram = PoolAllocate(16);
  // This memory belongs to the vector. Passing it to PoolFree does not release it, because the
  // fake boot-services pool only records the address.
  std::vector<uint8_t> Outside(16);
  PoolFree(Smram);
  PoolFree(Outside.data());
  EXPECT_EQ(Fake().LiveBlocks, Before);
  ASSERT_EQ(Fake().BootFrees.size(), 1u);
  EXPECT_EQ(Fake().BootFrees[0], Outside.data());
}

TEST_F(PoolTest, ReallocateKeepsTheCommonPrefixAndZeroesTheRest) {
  Start();
  size_t Before = Fake().LiveBlocks;

  auto *Big = static_cast<uint8_t *>(PoolAllocate(16));
  for (int Index = 0; Index < 16; Index++) Big[Index] = (uint8_t)(Index + 1);
  auto *Small = static_cast<uint8_t *>(PoolReallocate(16, 8, Big));
  ASSERT_NE(Small, nullptr);
  for (int Index = 0; Index < 8; Index++) EXPECT_EQ(Small[Index], Index + 1);
  // One block more than before, not two: the old block was freed once its prefix had been copied.
  EXPECT_EQ(Fake().LiveBlocks, Before + 1);

  auto *Grown = static_cast<uint8_t *>(PoolReallocate(8, 16, Small));
  ASSERT_NE(Grown, nullptr);
  for (int Index = 0; Index < 8; Index++) EXPECT_EQ(Grown[Index], Index + 1);
  // Fresh blocks come filled with kGarbage, so zeros here prove that the new tail was cleared.
  for (int Index = 8; Index < 16; Index++) EXPECT_EQ(Grown[Index], 0) << Index;
  EXPECT_EQ(Fake().LiveBlocks, Before + 1);

  // Refused: null, and the old block is untouched and still live.
  Fake().RefuseAllocationIn = 1;
  EXPECT_EQ(PoolReallocate(16, 64, Grown), nullptr);
  EXPECT_EQ(Fake().LiveBlocks, Before + 1);
  for (int Index = 0; Index < 8; Index++) EXPECT_EQ(Grown[Index], Index + 1);
  PoolFree(Grown);

  // Without an old block it is a zeroed allocation.
  auto *Fresh = static_cast<uint8_t *>(PoolReallocate(0, 4, nullptr));
  ASSERT_NE(Fresh, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(Fresh, Fresh + 4), std::vector<uint8_t>(4, 0));
  PoolFree(Fresh);
  EXPECT_EQ(Fake().LiveBlocks, Before);
  EXPECT_EQ(Fake().BadFrees, 0u);
}

TEST_F(PoolTest, IsInSmramTestsEveryRangeWithoutWrapping) {
  // The first field is 0 and the second holds the start that counts: were the first used, 0 and
  // 0xFFF would be inside.
  Fake().SmramMap.push_back({0, 0x1000, 0x1000, EFI_SMRAM_CLOSED});
  // This range ends at the very top of the address space. Its start plus its size wraps to 0, so a
  // comparison with that sum would reject every address in it.
  Fake().SmramMap.push_back({0, 0xFFFFFFFFFFFFF000ull, 0x1000, EFI_SMRAM_CLOSED});
  Start();
  struct {
    EFI_PHYSICAL_ADDRESS Address;
    BOOLEAN Inside;
  } const Cases[] = {
      {0, FALSE},
      {0xFFF, FALSE},
      {0x1000, TRUE},
      {0x1FFF, TRUE},
      {0x2000, FALSE},
      {0xFFFFFFFFFFFFEFFFull, FALSE},
      {0xFFFFFFFFFFFFF000ull, TRUE},
      {0xFFFFFFFFFFFFFFFFull, TRUE},
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(IsInSmram(Case.Address), Case.Inside) << std::hex << Case.Address;
  }
  auto Arena = reinterpret_cast<uintptr_t>(fake::ArenaStart());
  EXPECT_TRUE(IsInSmram(Arena + fake::ArenaSize() - 1));
  EXPECT_FALSE(IsInSmram(Arena + fake::ArenaSize()));
}

TEST_F(PoolTest, PagesAreRuntimeDataInWholePages) {
  Start();
  // 0x1001 bytes are one 4 KiB page and one byte, so two pages. PageFree gets the same byte count
  // and must round it the same way.
  void *Block = PageAllocate(0x1001);
  ASSERT_NE(Block, nullptr);
  ASSERT_EQ(Fake().PageAllocations.size(), 1u);
  EXPECT_EQ(Fake().PageAllocations[0].Type, AllocateAnyPages);
  EXPECT_EQ(Fake().PageAllocations[0].MemoryType, EfiRuntimeServicesData);
  EXPECT_EQ(Fake().PageAllocations[0].Pages, 2u);
  PageFree(Block, 0x1001);
  ASSERT_EQ(Fake().PageFrees.size(), 1u);
  EXPECT_EQ(Fake().PageFrees[0].Memory, reinterpret_cast<uintptr_t>(Block));
  EXPECT_EQ(Fake().PageFrees[0].Pages, 2u);

  // Zero bytes, a size whose rounding up would overflow and a size beyond the arena all give null,
  // and none adds a record.
  EXPECT_EQ(PageAllocate(0), nullptr);
  EXPECT_EQ(PageAllocate(UINT64_MAX), nullptr);
  EXPECT_EQ(PageAllocate(fake::ArenaSize() * 2), nullptr);
  EXPECT_EQ(Fake().PageAllocations.size(), 1u);
}

}  // namespace
