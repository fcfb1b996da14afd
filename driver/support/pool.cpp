/*
 * Obtains pool blocks and pages from the SMM services and routes each freed block by its address.
 * PoolFree relies on IsInSmram, which scans the range array stored by PoolBindSmramRanges; until
 * that binding no address counts as SMRAM, so blocks would go to the boot services pool. The array
 * is kept by pointer, not copied, so it must stay allocated as long as blocks are freed.
 */
#include "support/pool.h"

#include "support/library_setup.h"
#include "support/memory.h"
#include "support/services.h"
#include "support/state.h"

DRIVER_STATE static const EFI_SMRAM_DESCRIPTOR *SmramRanges = nullptr;
DRIVER_STATE static UINTN SmramRangeCount = 0;

VOID PoolBindSmramRanges(const EFI_SMRAM_DESCRIPTOR *Ranges, UINTN Count) {
  SmramRanges = Ranges;
  // A null array forces the count to 0, so IsInSmram never indexes it.
  SmramRangeCount = Ranges == nullptr ? 0 : Count;
}

VOID *PoolAllocate(UINTN Size) {
  if (gSmst == nullptr) {
    return nullptr;
  }
  VOID *Block = nullptr;
  if (EFI_ERROR(gSmst->SmmAllocatePool(EfiRuntimeServicesData, Size, &Block))) {
    return nullptr;
  }
  return Block;
}

VOID *PoolAllocateCopy(UINTN Size, const VOID *Source) {
  // A null Source passes only with Size 0, where nothing is read from it.
  if (Source == nullptr && Size != 0) {
    return nullptr;
  }
  VOID *Block = PoolAllocate(Size);
  if (Block != nullptr) {
    MemCopy(Block, Source, Size);
  }
  return Block;
}

VOID *PoolReallocate(UINTN OldSize, UINTN NewSize, VOID *OldBlock) {
  VOID *NewBlock = PoolAllocate(NewSize);
  if (NewBlock == nullptr) {
    return nullptr;
  }
  if (NewSize != 0) {
    MemZero(NewBlock, NewSize);
  }
  if (OldBlock != nullptr) {
    // Growing 16 bytes to 64 copies 16 and leaves 48 zeros; shrinking 64 to 16 copies just 16.
    UINTN Keep = OldSize < NewSize ? OldSize : NewSize;
    if (Keep != 0 && NewBlock != OldBlock) {
      MemCopy(NewBlock, OldBlock, Keep);
    }
    PoolFree(OldBlock);
  }
  return NewBlock;
}

VOID PoolFree(VOID *Block) {
  if (Block == nullptr) {
    return;
  }
  if (IsInSmram((EFI_PHYSICAL_ADDRESS)(UINTN)Block)) {
    if (gSmst != nullptr) {
      gSmst->SmmFreePool(Block);
    }
  } else if (gBS != nullptr) {
    gBS->FreePool(Block);
  }
}

BOOLEAN IsInSmram(EFI_PHYSICAL_ADDRESS Address) {
  for (UINTN Index = 0; Index < SmramRangeCount; Index++) {
    const EFI_SMRAM_DESCRIPTOR *Range = &SmramRanges[Index];
    // Written as an offset so that a range ending at the top of the
    // address space does not wrap.
    if (Address >= Range->CpuStart && Address - Range->CpuStart < Range->PhysicalSize) {
      return TRUE;
    }
  }
  return FALSE;
}

VOID *PageAllocate(UINTN Size) {
  // Rounding up adds 4095, so a larger Size would wrap to a tiny page count. 0x1001 bytes take 2
  // pages.
  if (gSmst == nullptr || Size == 0 || Size > UINT64_MAX - (EFI_PAGE_SIZE - 1)) {
    return nullptr;
  }
  EFI_PHYSICAL_ADDRESS Memory = 0;
  if (EFI_ERROR(gSmst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData,
                                        EFI_SIZE_TO_PAGES(Size), &Memory))) {
    return nullptr;
  }
  return (VOID *)(UINTN)Memory;
}

VOID PageFree(VOID *Block, UINTN Size) {
  if (gSmst == nullptr || Block == nullptr || Size == 0 ||
      Size > UINT64_MAX - (EFI_PAGE_SIZE - 1)) {
    return;
  }
  gSmst->SmmFreePages((EFI_PHYSICAL_ADDRESS)(UINTN)Block, EFI_SIZE_TO_PAGES(Size));
}
