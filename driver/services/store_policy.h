// What the variable service tells the store engine (store/store_config.h):
// which variables the second compaction attempt of a full store still
// makes room for, which requests deserve that attempt, and that status
// codes stop once the operating system runs. The board's configuration
// (board/board_composition.h) is made of these, the variables the board
// and Secure Boot keep under pressure and the board's essential variables.
#pragma once

#include "store/copy_filters.h"
#include "store/store_config.h"

// Status codes go out until the operating system runs (StatusReportsAllowed).
BOOLEAN ServiceStatusReportsAllowed(VOID);

// The variables the second compaction attempt keeps (null-terminated; the
// PressureFilter context, read through MatchAnyFilter): the board's, whose
// composition defines the list (board/essential_variables.cpp), with
// HasDefaultFilter among them.
extern const VariableFilter EssentialVariableFilters[];

// A defaults variable, or one that a read-only store of the set holds.
BOOLEAN HasDefaultFilter(const CHAR16 *Name, const EFI_GUID *Guid);

// The extra steps of the second compaction attempt: empty in this system,
// kept writable for a platform that adds steps.
extern CopyExtraStep CompactionCopySteps[];
// The CopyExtraStep form of the list (the PressureStep).
EFI_STATUS CompactionCopyStep(const CopyStepServices *Step);

// Whether a firmware write that found no room after the first compaction
// gets the second one: a variable the essential filters keep.
BOOLEAN DeservesSecondCompaction(const CHAR16 *Name, const EFI_GUID *Guid, UINTN DataSize,
                                 UINTN ExistingSize);
