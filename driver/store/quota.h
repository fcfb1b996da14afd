// The room a full store keeps from the callers that are not the firmware.
//
// In a non-volatile store, a write that is not the firmware's own
// (StoreWriteRequest::Firmware) and makes its variable's record grow must
// leave, after the compaction a full store would make:
//   - the outside callers' own variables (those the configuration's
//     QuotaFilter counts) within OutsideSharePercent of the store;
//   - KeyReservePercent and BootReservePercent of the store free; a
//     variable of BootReserveFilter's (boot options, the board's) only the
//     first, one of KeyReserveFilter's (the key databases) neither.
// Otherwise it answers EFI_OUT_OF_RESOURCES and nothing is written. A
// deletion, or a write that does not grow its record, is never refused
// for room. Sizes are those of the records a compaction writes, as the
// census counts them (store/census.h).
#pragma once

#include "store/census.h"

// Whether the quota counts the variable of live head record Head of Store
// (never in a volatile store).
BOOLEAN QuotaCountsRecord(const NvarHeader *Head, const StoreDescriptor *Store);

// Whether the quotas bind a write of Write into Store.
BOOLEAN QuotasBind(const StoreWriteRequest *Write, const StoreDescriptor *Store);

// EFI_SUCCESS when the write may take its room, given the store's census
// Measure and what the variable was worth before (Before); else
// EFI_OUT_OF_RESOURCES.
EFI_STATUS QuotaAdmits(const StoreWriteRequest *Write, const StoreDescriptor *Store,
                       const CompactionMeasure *Measure, const CensusShare *Before);

// The bytes a new variable of an outside caller's own may still take in
// Store after a compaction (of FreeBytes in Measure): within the share and
// above the reserve.
UINT64 QuotaRoom(const StoreDescriptor *Store, const CompactionMeasure *Measure);
