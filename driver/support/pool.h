// SMRAM pool memory (EfiRuntimeServicesData) and the SMRAM range test.
#pragma once

#include "uefi/base.h"

VOID *PoolAllocate(UINTN Size);
VOID *PoolAllocateCopy(UINTN Size, const VOID *Source);
// A new block of NewSize bytes, zeroed, holding the first min(OldSize,
// NewSize) bytes of OldBlock, which is freed. Null on failure, and then the
// old block is untouched and still the caller's.
VOID *PoolReallocate(UINTN OldSize, UINTN NewSize, VOID *OldBlock);
// Gives the block back to the SMRAM pool when it lies in SMRAM, to the boot
// services pool otherwise.
VOID PoolFree(VOID *Block);
BOOLEAN IsInSmram(EFI_PHYSICAL_ADDRESS Address);

// SMRAM pages (AllocateAnyPages, EfiRuntimeServicesData) for store images
// and other long-lived buffers; Size is rounded up to whole 4 KiB pages.
VOID *PageAllocate(UINTN Size);
VOID PageFree(VOID *Block, UINTN Size);
