// The scratch pool: three equal store-sized buffers in SMRAM, lent for the
// duration of one operation (a fresh image for a compaction, the name and
// data buffers of a store copy, the partial blocks around a flash erase).
// Every borrower gives its slots back before its service call returns, on
// every path.
#pragma once

#include "uefi/base.h"

#define SCRATCH_SLOTS 3u

struct ScratchPool {
  UINT8 *PoolBase;  // null: no pool
  UINT32 PoolSize;  // a slot is PoolSize / 3 bytes
  UINT8 BusyMask;   // bit i set while slot i is lent
};

extern ScratchPool gScratchPool;

// Takes PoolSize bytes of SMRAM pages for the pool, all slots free.
// EFI_ALREADY_STARTED while a pool exists, EFI_OUT_OF_RESOURCES when the
// size leaves a slot empty, does not fit 32 bits or the pages are not
// granted.
EFI_STATUS ScratchPoolCreate(UINT64 PoolSize);
// Gives the pool's pages back; there is no pool afterwards.
VOID ScratchPoolDestroy(VOID);
// The lowest free slot, or null when there is no pool, Size exceeds a slot
// or all three are lent. Its content is whatever the last borrower left.
VOID *ScratchTake(UINTN Size);
// Gives back the slot that starts exactly at Buffer; any other pointer,
// null included, is ignored.
VOID ScratchRelease(VOID *Buffer);
