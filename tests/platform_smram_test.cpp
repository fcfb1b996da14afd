// SMRAM arena: the SMST pool and page services, their accounting and fault
// injection, the range GetCapabilities reports, and the buffer validation
// service.
#include <gtest/gtest.h>

#include <set>

#include "platform/machine.h"
#include "uefi/guids.h"

namespace {

using platform::Machine;

// Each test powers on its own machine with a small arena and works it from two sides. It allocates
// and frees through the function pointers of the SMST, then reads the counters of m.Smram() to see
// what the arena recorded. Faults, caps and hooks are set on the same arena object, so they act on
// the allocations made through the SMST.
class Smram : public ::testing::Test {
 protected:
  void SetUp() override {
    m.PowerOn();
    smst = m.Smst();
  }

  // Uses EXPECT because gtest's fatal ASSERT needs a function returning void. After a failure the
  // caller still gets a pointer, possibly null, so check it before dereferencing.
  VOID *Pool(UINTN size) {
    VOID *block = nullptr;
    EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, size, &block), EFI_SUCCESS);
    return block;
  }

  // The end is exclusive: a block whose last byte is the arena's last byte passes.
  bool InArena(const void *p, size_t size) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return a >= m.Smram().Base() && a + size <= m.Smram().Base() + m.Smram().Size();
  }

  // 1 MiB is 256 pages of 4 KiB. GetCapabilitiesReportsTheArena expects exactly this size.
  static platform::MachineOptions OneMegabyte() {
    platform::MachineOptions options;
    options.smram_size = 1u << 20;
    return options;
  }
  Machine m{OneMegabyte()};
  EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
};

TEST_F(Smram, PoolBlocksAreDisjointAlignedAndAccounted) {
  // A request for 0 bytes must still yield a block that counts as live. 70000 bytes spill past 17
  // pages (69632).
  const UINTN sizes[] = {0, 1, 24, 4096, 70000};
  std::vector<UINT8 *> blocks;
  for (UINTN size : sizes) {
    auto *block = static_cast<UINT8 *>(Pool(size));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(InArena(block, size));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u);
    // blocks[i] has size sizes[i] because both follow the same order. The new block is pushed
    // after this loop, so it is never compared with itself.
    for (size_t i = 0; i < blocks.size(); ++i)  // each block's bytes are its own
      EXPECT_TRUE(block + size <= blocks[i] || blocks[i] + sizes[i] <= block);
    blocks.push_back(block);
  }
  EXPECT_EQ(m.Smram().LivePoolBlocks(), 5u);
  // The counter holds the sizes asked for, 74121 in total, with no rounding or bookkeeping added.
  EXPECT_EQ(m.Smram().LivePoolBytes(), 0u + 1 + 24 + 4096 + 70000);

  for (UINT8 *block : blocks) EXPECT_EQ(smst->SmmFreePool(block), EFI_SUCCESS);
  EXPECT_EQ(m.Smram().LivePoolBlocks(), 0u);
  EXPECT_EQ(m.Smram().LiveBytes(), 0u);
  EXPECT_EQ(m.Smram().FreeBytes(), m.Smram().Size());  // free space merged back whole
  EXPECT_EQ(m.Smram().BadFrees(), 0u);
}

TEST_F(Smram, BadFreesAreRefusedAndCounted) {
  auto *block = static_cast<UINT8 *>(Pool(64));
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 2, &pages),
            EFI_SUCCESS);
  int on_stack = 0;

  // block + 8 is still 8-byte aligned, so an alignment check alone would not refuse it.
  EXPECT_EQ(smst->SmmFreePool(block + 8), EFI_INVALID_PARAMETER);  // inside a block
  EXPECT_EQ(smst->SmmFreePool(&on_stack), EFI_INVALID_PARAMETER);  // never handed out
  // Pool and page memory are kept apart: the start of a live page run is no valid pool block, and
  // the reverse is tried below.
  EXPECT_EQ(smst->SmmFreePool(reinterpret_cast<VOID *>(pages)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(smst->SmmFreePages(pages, 1), EFI_INVALID_PARAMETER);  // other page count
  EXPECT_EQ(smst->SmmFreePages(reinterpret_cast<UINTN>(block), 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(m.Smram().BadFrees(), 5u);
  EXPECT_EQ(m.Smram().LiveBlocks(), 2u);  // nothing was freed by them

  EXPECT_EQ(smst->SmmFreePool(block), EFI_SUCCESS);
  EXPECT_EQ(smst->SmmFreePool(block), EFI_INVALID_PARAMETER);  // twice
  EXPECT_EQ(smst->SmmFreePages(pages, 2), EFI_SUCCESS);
  // The five refusals above plus the double free; the successful frees add nothing.
  EXPECT_EQ(m.Smram().BadFrees(), 6u);
}

TEST_F(Smram, PagesAreWholeAlignedPagesAndTheArenaIsBounded) {
  std::vector<EFI_PHYSICAL_ADDRESS> runs;
  // Takes runs of three pages until the arena refuses, so the loop ends only on
  // EFI_OUT_OF_RESOURCES or a failed assertion.
  for (;;) {
    EFI_PHYSICAL_ADDRESS run = 0;
    EFI_STATUS status = smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 3, &run);
    if (status == EFI_OUT_OF_RESOURCES) break;
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(run % EFI_PAGE_SIZE, 0u);
    EXPECT_TRUE(InArena(reinterpret_cast<void *>(run), 3 * EFI_PAGE_SIZE));
    runs.push_back(run);
  }
  // 256 / 3 gives 85 runs, or 255 pages. The count is met only if runs are packed without gaps and
  // no page goes to bookkeeping.
  EXPECT_EQ(runs.size(), m.Smram().Size() / (3 * EFI_PAGE_SIZE));
  EXPECT_EQ(m.Smram().LivePages(), runs.size() * 3);
  EXPECT_EQ(std::set<EFI_PHYSICAL_ADDRESS>(runs.begin(), runs.end()).size(), runs.size());

  // One page is left at most, so a pool block of two pages cannot fit.
  VOID *block = nullptr;
  EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 2 * EFI_PAGE_SIZE, &block),
            EFI_OUT_OF_RESOURCES);
  for (EFI_PHYSICAL_ADDRESS run : runs) EXPECT_EQ(smst->SmmFreePages(run, 3), EFI_SUCCESS);
  EXPECT_EQ(m.Smram().LiveBlocks(), 0u);
  EXPECT_EQ(m.Smram().FreeBytes(), m.Smram().Size());
}

TEST_F(Smram, RefusesBadArguments) {
  VOID *block = nullptr;
  EFI_PHYSICAL_ADDRESS run = 0;
  EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(smst->SmmAllocatePool(EfiBootServicesData, 8, &block), EFI_INVALID_PARAMETER);
  // With the largest UINTN, rounding the size up or adding a header would wrap to a small number
  // and seem to fit.
  EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, ~UINTN{0}, &block), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 0, &run),
            EFI_INVALID_PARAMETER);
  // Here the conversion from pages to bytes would overflow, so the count has to be refused before
  // it is multiplied.
  EXPECT_EQ(smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, ~UINTN{0}, &run),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(m.Smram().LiveBlocks(), 0u);
}

TEST_F(Smram, FailsTheChosenAllocationOnce) {
  // With 2, two allocations succeed, the third fails, and the fault is then spent: the fourth
  // succeeds.
  m.Smram().FailAllocationAfter(2);
  VOID *a = nullptr, *b = nullptr, *c = nullptr;
  EFI_PHYSICAL_ADDRESS pages = 0;
  EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 16, &a), EFI_SUCCESS);
  EXPECT_EQ(smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &pages),
            EFI_SUCCESS);  // pages count too
  EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 16, &b), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 16, &c), EFI_SUCCESS);
  EXPECT_EQ(m.Smram().FailedAllocations(), 1u);
  EXPECT_EQ(m.Smram().LiveBlocks(), 3u);
  smst->SmmFreePool(a);
  smst->SmmFreePool(c);
  smst->SmmFreePages(pages, 1);
}

TEST_F(Smram, CapsTheBytesLeft) {
  // The cap overrides the real free space: three pages are refused though 256 are free, two use up
  // the allowance, and then even one byte fails until ClearFaults.
  m.Smram().LimitFreeBytes(2 * EFI_PAGE_SIZE);
  EFI_PHYSICAL_ADDRESS run = 0;
  EXPECT_EQ(smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 3, &run),
            EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 2, &run), EFI_SUCCESS);
  VOID *block = nullptr;
  EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 1, &block), EFI_OUT_OF_RESOURCES);
  m.Smram().ClearFaults();
  EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 1, &block), EFI_SUCCESS);
  smst->SmmFreePool(block);
  smst->SmmFreePages(run, 2);
}

TEST_F(Smram, AllocationHookRunsBeforeEachAllocation) {
  int calls = 0;
  // 99 tells a hook that never ran from one that saw no live blocks.
  size_t live_seen = 99;
  // The hook borrows locals of this test, so it may run only while the test body does.
  m.Smram().SetAllocationHook([&] {
    ++calls;
    live_seen = m.Smram().LivePoolBlocks();
  });
  VOID *block = Pool(10);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(live_seen, 0u);  // before the block was handed out
  smst->SmmFreePool(block);
}

TEST_F(Smram, GetCapabilitiesReportsTheArena) {
  EFI_SMM_ACCESS2_PROTOCOL *access = nullptr;
  ASSERT_EQ(m.SystemTable()->BootServices->LocateProtocol(&gEfiSmmAccess2ProtocolGuid, nullptr,
                                                          reinterpret_cast<VOID **>(&access)),
            EFI_SUCCESS);
  // The usual two calls: a size of 0 fetches the space needed, and the second call fills the map.
  UINTN size = 0;
  ASSERT_EQ(access->GetCapabilities(access, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(size, sizeof(EFI_SMRAM_DESCRIPTOR));
  // Room for two descriptors, though size admits only one.
  EFI_SMRAM_DESCRIPTOR map[2] = {};
  ASSERT_EQ(access->GetCapabilities(access, &size, map), EFI_SUCCESS);
  EXPECT_EQ(size, sizeof(EFI_SMRAM_DESCRIPTOR));
  EXPECT_EQ(map[0].PhysicalStart, m.Smram().Base());
  EXPECT_EQ(map[0].CpuStart, m.Smram().Base());
  EXPECT_EQ(map[0].PhysicalSize, 1u << 20);
}

TEST_F(Smram, BufferValidationAcceptsOnlyRangesWhollyOutside) {
  BUFFER_VALIDATION_PROTOCOL *validation = nullptr;
  ASSERT_EQ(smst->SmmLocateProtocol(&gBufferValidationProtocolGuid, nullptr,
                                    reinterpret_cast<VOID **>(&validation)),
            EFI_SUCCESS);
  // end is the first address after the arena, so a buffer may start there.
  const UINTN base = m.Smram().Base(), end = base + m.Smram().Size();
  struct Case {
    const char *what;
    UINTN address, size;
    bool outside;
  } cases[] = {
      {"just below", base - 16, 16, true},
      {"just above", end, 16, true},
      {"inside", base + 64, 16, false},
      {"over the start", base - 8, 16, false},
      {"over the end", end - 8, 16, false},
      {"around all of it", base - 16, end - base + 32, false},
      {"empty, outside", base - 16, 0, true},
      {"empty, inside", base, 0, false},
      {"wrapping", ~UINTN{0} - 8, 32, false},
      {"null", 0, 16, false},
  };
  // "around all of it" has both ends outside, so checking the ends alone would accept it.
  // "wrapping" adds up to 23 after overflow, so its computed end looks harmlessly low.
  for (const Case &c : cases) {
    EFI_STATUS status =
        validation->IsBufferOutsideSmram(reinterpret_cast<const VOID *>(c.address), c.size);
    EXPECT_EQ(status == EFI_SUCCESS, c.outside) << c.what;
  }
}

#if defined(__SANITIZE_ADDRESS__)
TEST_F(Smram, ReadingPastAPoolBlockIsCaught) {
  // volatile keeps the compiler from dropping a read whose result is unused. Index 20 is the first
  // byte past the block and lies inside an 8-byte unit, so the bound must hold to the byte, not to
  // a rounded size.
  auto *block = static_cast<volatile UINT8 *>(Pool(20));
  EXPECT_DEATH((void)block[20], "");
}
#endif

}  // namespace
