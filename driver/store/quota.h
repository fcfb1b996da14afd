// The room a full store keeps from the callers that are not the firmware.
//
// In a non-volatile store, a write that is not the firmware's own
// (StoreWriteRequest::Firmware) and makes its variable's record grow must
// leave, after the compaction a full store would make:
//   - the outside callers' own variables (those the configuration's
//     QuotaFilter counts) within OutsideSharePercent of the store;
//   - KeyReservePercent of the store free, and the boot room: what of
//     BootReservePercent of the store the variables of BootRoomFilter's
//     (boot options) do not hold yet. A variable of BootReserveFilter's
//     (the board's) leaves only the first, one of KeyReserveFilter's (the
//     key databases) neither. A boot option takes what it grows by from
//     the boot room first and needs no more free space than that; what
//     it grows by past the boot room leaves the key reserve free.
// Key-database updates and new boot options thus each find their own room
// in a store the outside callers filled, whichever comes first, and the
// boot room is measured on what the store holds, so a later start finds
// the same.
// Otherwise it answers EFI_OUT_OF_RESOURCES and nothing is written. A
// deletion, or a write that does not grow its record, is never refused
// for room. Sizes are those of the records a compaction writes, as the
// census counts them (store/census.h).
#pragma once

#include "store/census.h"

// What the quotas count the variable of live head record Head of Store as
// (never anything in a volatile store): QUOTA_CLASS_* bits.
#define QUOTA_CLASS_SHARE 1u      // the outside callers' own (QuotaFilter)
#define QUOTA_CLASS_BOOT_ROOM 2u  // held in the boot room (BootRoomFilter)
UINT8 QuotaClassesOfRecord(const NvarHeader *Head, const StoreDescriptor *Store);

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
