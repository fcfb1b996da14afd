// The filters and extra steps of the engine's own store copies: what a
// recovery after a media change keeps, what the defaults rebuild keeps, and
// the boot-option step both run after the copy. The policy of the second
// compaction attempt comes from above (store/store_config.h).
#pragma once

#include "store/compaction.h"

// A member of a filter list: TRUE to keep the variable.
typedef BOOLEAN (*VariableFilter)(const CHAR16 *Name, const EFI_GUID *Guid);

// The CopyFilter form of a null-terminated filter list (Context is the
// list): TRUE when a member keeps the variable; FALSE for a null or empty
// list.
BOOLEAN MatchAnyFilter(const VOID *Context, const CHAR16 *Name, const EFI_GUID *Guid);

// Listed in the board's essential variables (StoreEngineConfig).
BOOLEAN PreservedListedFilter(const CHAR16 *Name, const EFI_GUID *Guid);
// "BootOrder" or a "Boot####" boot option (four upper-case hexadecimal
// digits) under EFI_GLOBAL_VARIABLE.
BOOLEAN IsBootOption(const CHAR16 *Name, const EFI_GUID *Guid);

// The variables a recovery after a media change keeps (null-terminated).
extern const VariableFilter PreserveFilters[];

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

// Runs the steps of a null-terminated list in order; the first error ends
// the walk. EFI_SUCCESS for a null or empty list.
EFI_STATUS RunCopySteps(const CopyExtraStep *List, const CopyStepServices *Step);

// The boot-option step as a list, and its CopyExtraStep form.
extern const CopyExtraStep BootOptionCopySteps[];
EFI_STATUS BootOptionCopyStep(const CopyStepServices *Step);

// Copies "BootOrder" and every "Boot####" it lists (entries whose variable
// does not exist are skipped). A "BootOrder" that cannot be read, or that
// holds more than 50 entries, copies nothing and succeeds.
EFI_STATUS CopyBootOptions(const CopyStepServices *Step);
