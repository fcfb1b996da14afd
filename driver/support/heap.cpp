#include "support/heap.h"

#include "support/library_setup.h"
#include "support/memory.h"
#include "support/state.h"

namespace {

// One block: its address and size in granules. Blocks are never split or
// merged; a descriptor with 0 units at the top marks where the next block
// begins.
struct HEAP_DESCRIPTOR {
  UINT64 Address;
  UINT8 Units;
  UINT8 InUse;
};

// At the start of the region. Blocks grow upward from DataStart, their
// descriptors downward from DescBase, the last descriptor slot.
struct HEAP_HEADER {
  UINT64 DataStart;
  UINT64 DataSize;
  UINT64 DescTop;   // newest descriptor; 0 until the first heap call
  UINT64 DescBase;  // oldest descriptor
};

static_assert(sizeof(HEAP_HEADER) + sizeof(HEAP_DESCRIPTOR) < HEAP_REGION_SIZE, "heap layout");
static_assert(HEAP_MAX_UNITS * HEAP_GRANULE <= HEAP_REGION_SIZE, "heap layout");

HEAP_DESCRIPTOR *Descriptor(UINT64 Address) { return (HEAP_DESCRIPTOR *)(UINTN)Address; }

}  // namespace

DRIVER_STATE static HEAP_HEADER *Heap = nullptr;

VOID HeapBindRegion(VOID *Region) {
  Heap = (HEAP_HEADER *)Region;
  if (Heap == nullptr) {
    return;
  }
  UINTN Start = (UINTN)Region;
  Heap->DataStart = Start + sizeof(HEAP_HEADER);
  Heap->DataSize = HEAP_REGION_SIZE - sizeof(HEAP_HEADER);
  Heap->DescTop = 0;
  Heap->DescBase = Start + HEAP_REGION_SIZE - sizeof(HEAP_DESCRIPTOR);
}

VOID HeapReset(VOID) {
  if (Heap == nullptr) {
    return;
  }
  if (Heap->DescTop == 0) {
    // The region as it was bound: all of it.
    MemZero((VOID *)(UINTN)Heap->DataStart, Heap->DataSize);
  } else {
    // Only what was handed out since the last reset: the blocks, up to the
    // end of the newest one, and the descriptors, from the newest one to
    // the top. Freed blocks were zeroed when they were freed; the rest of
    // the region is still zero from the reset before.
    HEAP_DESCRIPTOR *Newest = Descriptor(Heap->DescTop);
    UINT64 DataEnd = Newest->Address + (UINT64)Newest->Units * HEAP_GRANULE;
    UINT64 RegionEnd = Heap->DescBase + sizeof(HEAP_DESCRIPTOR);
    MemZero((VOID *)(UINTN)Heap->DataStart, (UINTN)(DataEnd - Heap->DataStart));
    MemZero((VOID *)(UINTN)Heap->DescTop, (UINTN)(RegionEnd - Heap->DescTop));
  }
  Heap->DescTop = Heap->DescBase;
  HEAP_DESCRIPTOR *Placeholder = Descriptor(Heap->DescBase);
  Placeholder->Address = Heap->DataStart;
  Placeholder->Units = 0;
  Placeholder->InUse = 0;
}

VOID *HeapAllocate(UINTN Size) {
  if (Heap == nullptr || Size > HEAP_MAX_UNITS * HEAP_GRANULE) {
    return nullptr;
  }
  if (Heap->DescTop == 0) {
    HeapReset();
  }
  if (Heap->DescTop > Heap->DescBase) {
    return nullptr;
  }
  // A request of 0 bytes takes one granule: a 0-unit block would look like
  // the placeholder and its address could be handed out again.
  UINT8 Units = Size == 0 ? 1 : (UINT8)((Size + HEAP_GRANULE - 1) / HEAP_GRANULE);

  for (UINT64 At = Heap->DescTop; At <= Heap->DescBase; At += sizeof(HEAP_DESCRIPTOR)) {
    HEAP_DESCRIPTOR *Candidate = Descriptor(At);
    if (Candidate->InUse == 0 && Candidate->Units >= Units) {
      Candidate->InUse = 1;
      return (VOID *)(UINTN)Candidate->Address;
    }
  }

  HEAP_DESCRIPTOR *Newest = Descriptor(Heap->DescTop);
  UINT64 Start = Newest->Address + (UINT64)Newest->Units * HEAP_GRANULE;
  UINT64 Slot = Newest->Units == 0 ? Heap->DescTop : Heap->DescTop - sizeof(HEAP_DESCRIPTOR);
  if (Start + (UINT64)Units * HEAP_GRANULE >= Slot) {
    return nullptr;
  }
  HEAP_DESCRIPTOR *Fresh = Descriptor(Slot);
  Fresh->Address = Start;
  Fresh->Units = Units;
  Fresh->InUse = 1;
  Heap->DescTop = Slot;
  return (VOID *)(UINTN)Start;
}

VOID HeapFree(VOID *Block) {
  if (Heap == nullptr) {
    return;
  }
  if (Heap->DescTop == 0) {
    HeapReset();
  }
  for (UINT64 At = Heap->DescTop; At <= Heap->DescBase; At += sizeof(HEAP_DESCRIPTOR)) {
    HEAP_DESCRIPTOR *Candidate = Descriptor(At);
    if (Candidate->InUse != 0 && Candidate->Address == (UINT64)(UINTN)Block) {
      Candidate->InUse = 0;
      MemZero(Block, (UINTN)Candidate->Units * HEAP_GRANULE);
      return;
    }
  }
}
