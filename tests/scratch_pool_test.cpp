// The scratch pool's three slots.
#include <gtest/gtest.h>

#include "store/scratch_pool.h"
#include "tests/fixture/powered.h"

namespace {

using ScratchPoolTest = fixture::PoweredTest;

TEST_F(ScratchPoolTest, LendsTheLowestFreeSlot) {
  EXPECT_EQ(ScratchTake(1), nullptr) << "no pool yet";
  // A slot is a third of the pool, rounded down: 0x3002 bytes give 0x1000 each, and the two left
  // over take a fourth page.
  ASSERT_EQ(ScratchPoolCreate(3 * 0x1000 + 2), EFI_SUCCESS);
  EXPECT_EQ(ScratchPoolCreate(0x3000), EFI_ALREADY_STARTED);
  EXPECT_EQ(machine.Smram().LivePages(), 4u);
  UINT8 *base = gScratchPool.PoolBase;

  EXPECT_EQ(ScratchTake(0x1001), nullptr) << "one byte more than a slot";
  UINT8 *first = static_cast<UINT8 *>(ScratchTake(0x1000));
  UINT8 *second = static_cast<UINT8 *>(ScratchTake(1));
  // A request for no bytes still occupies a whole slot.
  UINT8 *third = static_cast<UINT8 *>(ScratchTake(0));
  EXPECT_EQ(first, base);
  EXPECT_EQ(second, base + 0x1000);
  EXPECT_EQ(third, base + 0x2000);
  EXPECT_EQ(ScratchTake(1), nullptr) << "all three lent";

  ScratchRelease(second + 1);
  ScratchRelease(nullptr);
  // This address is just past the third slot, in the leftover bytes.
  ScratchRelease(base + 0x3000);
  EXPECT_EQ(gScratchPool.BusyMask, 0x7) << "only a slot's own address releases it";
  ScratchRelease(second);
  EXPECT_EQ(ScratchTake(8), second);
  ScratchRelease(first);
  // The second release changes nothing; mask 0x6 shows the other two slots still lent.
  ScratchRelease(first);
  EXPECT_EQ(gScratchPool.BusyMask, 0x6);

  ScratchPoolDestroy();
  EXPECT_EQ(machine.Smram().LivePages(), 0u);
  EXPECT_EQ(ScratchTake(1), nullptr);
  // Two bytes divided by three slots round down to 0.
  EXPECT_EQ(ScratchPoolCreate(2), EFI_OUT_OF_RESOURCES) << "slots of no bytes";
  EXPECT_EQ(ScratchPoolCreate(0x100000000ull), EFI_OUT_OF_RESOURCES);
}

}  // namespace
