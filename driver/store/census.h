// What a compaction would leave of a store, kept as a running census of
// its live variables instead of being measured on a fresh copy per
// question.
//
// The census of a store is the size of the record a compaction would give
// each of its live variables (one head record holding the current value),
// summed, and how many of those records name a GuidTable entry of each
// vendor GUID. It is taken once by a compaction into a fresh image (as
// MeasureCompaction measures it, and walking the copy for the GUIDs), then
// kept in step by every write through StoreWriteVariable: the engine tells
// it what a variable's record was worth before the write and looks the
// variable up again after it. A compaction, and anything else that moves
// the records or the cursor (a write-back, a reload, the start-up scan, a
// record written outside the write path), leaves it standing for a state
// the store is no longer in, and the next question takes it again. What
// is kept stands only while the store's base, size, first record and
// cursor are the ones it was kept for. Start-up takes it once the stores
// are complete.
#pragma once

#include "store/store_write.h"

// What one variable's record would be in a compacted copy.
struct CensusShare {
  BOOLEAN Counted;  // FALSE: the census could not follow the write
  UINT64 Bytes;     // 0 for a variable that would not be copied
  UINT32 GuidKey;   // its vendor GUID's entry in the store, or none
  BOOLEAN Quota;    // the quota counts it (store/quota.h)
  BOOLEAN Boot;     // the boot room holds it (store/quota.h)
  BOOLEAN Held;     // the store held the variable (Quota was asked)
};

// What StoreCompact would leave of Store: the census when it is current,
// else a fresh copy measured (and kept). The errors of MeasureCompaction.
EFI_STATUS StoreCensus(StoreDescriptor *Store, CompactionMeasure *Measure);

// Before a write of Name/Guid into Store, whose live head there is Head
// (null when Store holds none): what the variable is worth now.
VOID CensusBefore(StoreDescriptor *Store, const NvarHeader *Head, CensusShare *Share);
// After the write, which answered Status: Store's census moves by the
// variable's new worth (its head looked up again), or is dropped when the
// write compacted the store or the census could not follow it.
VOID CensusAfter(StoreDescriptor *Store, const CHAR16 *Name, const EFI_GUID *Guid,
                 const CensusShare *Before, EFI_STATUS Status);
// Takes the census of Store unless it is current (start-up, once the
// stores are complete).
VOID CensusTake(StoreDescriptor *Store);
// Drops the census of Store.
VOID ForgetCensus(const StoreDescriptor *Store);
