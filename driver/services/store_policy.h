// What the variable service tells the store engine (store/store_config.h):
// which variables the second compaction attempt of a full store still
// makes room for, which requests deserve that attempt, and that status
// codes stop once the operating system runs. Start-up hands
// gServiceStoreConfig, with the variables the board and Secure Boot keep
// under pressure (board/kept_variables.h), to StoreEngineConfigure.
#pragma once

#include "store/copy_filters.h"
#include "store/store_config.h"

extern const StoreEngineConfig gServiceStoreConfig;

// The variables the second compaction attempt keeps (null-terminated; the
// PressureFilter context, read through MatchAnyFilter).
extern const VariableFilter EssentialVariableFilters[];

// Listed in EssentialVariableTable under another vendor GUID than
// 77FA9ABD-0359-4D32-BD60-28F4E78F784B, whose "*" row only the preserve
// filter honours.
BOOLEAN EssentialListedFilter(const CHAR16 *Name, const EFI_GUID *Guid);
// Listed in EssentialGuidTable.
BOOLEAN EssentialGuidFilter(const CHAR16 *Name, const EFI_GUID *Guid);
// A defaults variable, or one that a read-only store of the set holds.
BOOLEAN HasDefaultFilter(const CHAR16 *Name, const EFI_GUID *Guid);

// The extra steps of the second compaction attempt: empty in this system,
// kept writable for a platform that adds steps.
extern CopyExtraStep CompactionCopySteps[];
// The CopyExtraStep form of the list (the PressureStep).
EFI_STATUS CompactionCopyStep(CopySourceLookup Lookup, CopySourceCopy Copy);

// Whether a write that found no room after the first compaction gets the
// second one: a growth below 512 bytes over the current value (a shrinking
// value counts as a very large growth), data below 1024 bytes, or a
// variable listed in EssentialVariableTable or EssentialGuidTable.
BOOLEAN DeservesSecondCompaction(const CHAR16 *Name, const EFI_GUID *Guid, UINTN DataSize,
                                 UINTN ExistingSize);
