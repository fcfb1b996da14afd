// Configuration-table and hand-off-block lookups.
#pragma once

#include "uefi/hob.h"

EFI_STATUS FindSystemConfigTable(const EFI_GUID *Guid, VOID **Table);
VOID *GetHobList(VOID);
// Moves *Hob to the next GUID HOB named Guid after the one it designates
// (never the starting HOB itself).
EFI_STATUS FindNextGuidHob(const EFI_GUID *Guid, VOID **Hob);
VOID *FindSmmConfigTable(const EFI_GUID *Guid);
