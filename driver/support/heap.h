// The small-block heap: a fixed 64 KiB region of zero-filled 128-byte
// granules for the certificate parser, independent of the SMRAM pool.
#pragma once

#include "uefi/base.h"

#define HEAP_REGION_SIZE 0x10000u
#define HEAP_GRANULE 128u
#define HEAP_MAX_UNITS 255u

VOID *HeapAllocate(UINTN Size);
VOID HeapFree(VOID *Block);
VOID HeapReset(VOID);
