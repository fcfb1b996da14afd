/*
 * Splits one page allocation into SCRATCH_SLOTS equal buffers and lends them out, a set bit of
 * BusyMask marking each slot in use until its release.
 */
#include "store/scratch_pool.h"

#include "support/pool.h"
#include "support/state.h"

DRIVER_STATE ScratchPool gScratchPool = {};

EFI_STATUS ScratchPoolCreate(UINT64 PoolSize) {
  if (gScratchPool.PoolBase != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  // The lower bound gives every slot at least one byte; the upper keeps the cast to UINT32 below
  // from losing bits.
  if (PoolSize < SCRATCH_SLOTS || PoolSize > 0xFFFFFFFFull) {
    return EFI_OUT_OF_RESOURCES;
  }
  VOID *Pool = PageAllocate(PoolSize);
  if (Pool == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  gScratchPool.PoolBase = (UINT8 *)Pool;
  gScratchPool.PoolSize = (UINT32)PoolSize;
  gScratchPool.BusyMask = 0;
  return EFI_SUCCESS;
}

VOID ScratchPoolDestroy(VOID) {
  if (gScratchPool.PoolBase != nullptr) {
    PageFree(gScratchPool.PoolBase, gScratchPool.PoolSize);
  }
  // A null PoolBase lets ScratchPoolCreate run again and makes later takes return null.
  gScratchPool.PoolBase = nullptr;
  gScratchPool.PoolSize = 0;
  gScratchPool.BusyMask = 0;
}

VOID *ScratchTake(UINTN Size) {
  UINT32 SlotSize = gScratchPool.PoolSize / SCRATCH_SLOTS;
  if (gScratchPool.PoolBase == nullptr || Size > SlotSize) {
    return nullptr;
  }
  // The lowest free slot wins, and its bytes are not cleared.
  for (UINT32 Slot = 0; Slot < SCRATCH_SLOTS; Slot++) {
    UINT8 Bit = (UINT8)(1u << Slot);
    if ((gScratchPool.BusyMask & Bit) == 0) {
      gScratchPool.BusyMask |= Bit;
      return gScratchPool.PoolBase + (UINTN)SlotSize * Slot;
    }
  }
  return nullptr;
}

VOID ScratchRelease(VOID *Buffer) {
  if (gScratchPool.PoolBase == nullptr || Buffer == nullptr) {
    return;
  }
  UINT32 SlotSize = gScratchPool.PoolSize / SCRATCH_SLOTS;
  for (UINT32 Slot = 0; Slot < SCRATCH_SLOTS; Slot++) {
    // Only a slot's exact start address releases it; any other pointer changes nothing.
    if ((UINT8 *)Buffer == gScratchPool.PoolBase + (UINTN)SlotSize * Slot) {
      gScratchPool.BusyMask &= (UINT8) ~(1u << Slot);
      return;
    }
  }
}
