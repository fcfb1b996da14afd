// The small-block heap: a fixed 64 KiB region of zero-filled 128-byte
// granules for the certificate parser, independent of the SMRAM pool.
// Absent (every request fails, frees and resets do nothing) when start-up
// could not allocate its region.
#pragma once

#include "uefi/base.h"

#define HEAP_REGION_SIZE 0x10000u
#define HEAP_GRANULE 128u
#define HEAP_MAX_UNITS 255u

// A zero-filled block of Size rounded up to whole granules (a request of 0
// bytes takes one granule); null above 255 granules or when the heap is full
// or absent. The first free block large enough, newest first, is reused
// whole.
VOID *HeapAllocate(UINTN Size);
// Frees and zeroes a block handed out by HeapAllocate; any other address is
// ignored.
VOID HeapFree(VOID *Block);
// Discards every block, zeroing only the blocks and descriptors handed out
// since the last reset (the whole region the first time).
VOID HeapReset(VOID);
