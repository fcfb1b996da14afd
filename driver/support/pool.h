// SMRAM pool memory (EfiRuntimeServicesData) and the SMRAM range test.
#pragma once

#include "uefi/base.h"

// A block of Size bytes from the SMRAM pool, contents undefined; null when
// the pool refuses.
VOID *PoolAllocate(UINTN Size);
// A new block holding a copy of Size bytes of Source; null on failure.
VOID *PoolAllocateCopy(UINTN Size, const VOID *Source);
// A new block of NewSize bytes, zeroed, holding the first min(OldSize,
// NewSize) bytes of OldBlock (which may be null), which is freed. Null on
// failure, and then the old block is untouched and still the caller's.
VOID *PoolReallocate(UINTN OldSize, UINTN NewSize, VOID *OldBlock);
// Gives the block back to the SMRAM pool when it lies in SMRAM, to the boot
// services pool otherwise (chosen by address alone). Null is ignored.
VOID PoolFree(VOID *Block);
// TRUE when Address lies in one of the SMRAM ranges captured at start-up.
BOOLEAN IsInSmram(EFI_PHYSICAL_ADDRESS Address);

// SMRAM pages (AllocateAnyPages, EfiRuntimeServicesData) for store images
// and other long-lived buffers; Size is rounded up to whole 4 KiB pages.
// Null for a size of 0 or when SMRAM refuses. PageFree takes the same Size.
VOID *PageAllocate(UINTN Size);
VOID PageFree(VOID *Block, UINTN Size);
