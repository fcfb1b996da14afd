// What survives a store copy: the filter lists a compaction, a recovery or
// a defaults rebuild hands to CopyStore, and the extra steps that run after
// the copy. All filters read EssentialVariableTable and EssentialGuidTable
// through MatchPatternList.
#pragma once

#include "store/compaction.h"

// A member of a filter list: TRUE to keep the variable.
typedef BOOLEAN (*VariableFilter)(const CHAR16 *Name, const EFI_GUID *Guid);

// Null-terminated filter lists.
// The variables a recovery after a media change keeps.
extern const VariableFilter PreserveFilters[];
// The variables the second compaction attempt under pressure keeps.
extern const VariableFilter EssentialVariableFilters[];

// Listed in EssentialVariableTable.
BOOLEAN PreservedListedFilter(const CHAR16 *Name, const EFI_GUID *Guid);
// Listed in EssentialVariableTable under another vendor GUID than
// 77FA9ABD-0359-4D32-BD60-28F4E78F784B, whose "*" row only the preserve
// filter honours.
BOOLEAN EssentialListedFilter(const CHAR16 *Name, const EFI_GUID *Guid);
// Listed in EssentialGuidTable.
BOOLEAN EssentialGuidFilter(const CHAR16 *Name, const EFI_GUID *Guid);
// A defaults variable, or one that a read-only store of the set holds.
BOOLEAN HasDefaultFilter(const CHAR16 *Name, const EFI_GUID *Guid);

// "BootOrder" or a "Boot####" boot option (four upper-case hexadecimal
// digits) under EFI_GLOBAL_VARIABLE.
BOOLEAN IsBootOption(const CHAR16 *Name, const EFI_GUID *Guid);

// The CopyFilter form of a filter list (Context is a VariableFilter list):
// TRUE when a member keeps the variable; FALSE for a null or empty list.
BOOLEAN MatchAnyFilter(const VOID *Context, const CHAR16 *Name, const EFI_GUID *Guid);

// The context of RebuildDefaultsFilter.
struct RebuildFilterContext {
  const StoreDescriptor *Defaults;  // the source's "StdDefaults" store, or null
  UINT32 Mode;                      // REBUILD_KEEP_* bits
};

// The defaults rebuild's filter (Context a RebuildFilterContext or null):
// never the defaults variables themselves; with REBUILD_KEEP_WITHOUT_DEFAULT
// a variable without a standard default; with REBUILD_KEEP_PRESERVED a
// preserved one.
BOOLEAN RebuildDefaultsFilter(const VOID *Context, const CHAR16 *Name, const EFI_GUID *Guid);

// Null-terminated extra-step lists.
extern const CopyExtraStep BootOptionCopySteps[];
// Empty in this system; kept writable for a platform that adds steps.
extern CopyExtraStep CompactionCopySteps[];

// Runs the steps of List in order; the first error ends the walk.
// EFI_SUCCESS for a null or empty list.
EFI_STATUS RunCopySteps(const CopyExtraStep *List, CopySourceLookup Lookup, CopySourceCopy Copy);
// The CopyExtraStep forms of the two lists.
EFI_STATUS BootOptionCopyStep(CopySourceLookup Lookup, CopySourceCopy Copy);
EFI_STATUS CompactionCopyStep(CopySourceLookup Lookup, CopySourceCopy Copy);

// Copies "BootOrder" and every "Boot####" it lists (entries whose variable
// does not exist are skipped). A "BootOrder" that cannot be read, or that
// holds more than 50 entries, copies nothing and succeeds.
EFI_STATUS CopyBootOptions(CopySourceLookup Lookup, CopySourceCopy Copy);
