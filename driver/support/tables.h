// Configuration-table and hand-off-block lookups.
#pragma once

#include "uefi/hob.h"

// The EFI system table's configuration table under Guid: EFI_SUCCESS with
// *Table set, or EFI_NOT_FOUND with *Table null (EFI_INVALID_PARAMETER for a
// null Table).
EFI_STATUS FindSystemConfigTable(const EFI_GUID *Guid, VOID **Table);
// The start of the HOB list, or null. The first successful lookup is kept
// for every later call; a failed one is repeated next time.
VOID *GetHobList(VOID);
// Moves *Hob to the next GUID HOB named Guid after the one it designates
// (never the starting HOB itself). EFI_NOT_FOUND leaves *Hob unchanged;
// EFI_INVALID_PARAMETER for a null Guid, Hob or *Hob.
EFI_STATUS FindNextGuidHob(const EFI_GUID *Guid, VOID **Hob);
// The SMM configuration table registered under Guid, or null.
VOID *FindSmmConfigTable(const EFI_GUID *Guid);
