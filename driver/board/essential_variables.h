// The board's essential variables: those a recovery after a media change
// keeps, and that a compaction of a full store still makes room for. They
// reach the store engine through its configuration (gBoardStoreConfig).
#pragma once

#include "store/compaction.h"

// Vendor GUID of "ZorPeiVarStr", the collected variable-name records.
extern const EFI_GUID gZorPeiVarStrGuid;  // 01368881-C4AD-4B1D-B631-D57A8EC8DB6B

// Listed by name (or "*") under their GUID.
extern const VariablePattern EssentialVariableTable[];
// Every variable of these GUIDs.
extern const VariablePattern EssentialGuidTable[];

// The members of EssentialVariableFilters (services/store_policy.h):
// listed in EssentialVariableTable under another vendor GUID than
// 77FA9ABD-0359-4D32-BD60-28F4E78F784B, whose "*" row only the preserve
// filter honours;
BOOLEAN EssentialListedFilter(const CHAR16 *Name, const EFI_GUID *Guid);
// of one of the GUIDs of EssentialGuidTable.
BOOLEAN EssentialGuidFilter(const CHAR16 *Name, const EFI_GUID *Guid);
