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
