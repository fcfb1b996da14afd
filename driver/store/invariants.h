// Checks of the store engine's own bookkeeping, made at the engine's edges:
// on entry to and exit from the record writer's operations, the store copy,
// the write-back, the recovery and the write path. They test what the
// engine derives from an image (the descriptor's view, a record it has just
// committed, a store it has just compacted), so they hold for any image,
// however damaged.
//
// Host builds made for testing define SMMVAR_INVARIANT_CHECKS; there a
// failed check stops the run at once with its place and its text
// (StoreInvariantFailed, which the host provides). The firmware build
// compiles them out: STORE_INVARIANT then evaluates nothing.
#pragma once

#include "store/store.h"

// The view of Store is sane: it has an image that does not wrap around,
// GuidTableTop is the top entry of that image, FirstRecord lies at or past
// the header and at or below WriteCursor, WriteCursor inside the image, at
// most 256 GuidTable entries are counted, and LastFound (when set) is a
// record position below WriteCursor.
BOOLEAN StoreViewIsSane(const StoreDescriptor *Store);

// A record of Size bytes has just been committed at Record, the last one:
// it is valid, WriteCursor lies right after it, LastRecordSpan is its
// size, and the writer's margin below the GuidTable still holds.
BOOLEAN CommittedRecordIsSane(const StoreDescriptor *Store, const NvarHeader *Record, UINTN Size);

// Store has just been compacted: from FirstRecord to WriteCursor it holds
// nothing but live head records, one after another, none linked to
// another but the carried chain of a variable whose value cannot be read,
// and it is consistent for the next write.
BOOLEAN CompactedStoreIsSane(const StoreDescriptor *Store);

#if defined(SMMVAR_INVARIANT_CHECKS)
extern "C" [[noreturn]] VOID StoreInvariantFailed(const CHAR8 *File, UINT32 Line,
                                                  const CHAR8 *Check);
#define STORE_INVARIANT(Check) \
  ((Check) ? (VOID)0 : StoreInvariantFailed(__FILE__, __LINE__, #Check))
#else
#define STORE_INVARIANT(Check) ((VOID)0)
#endif
