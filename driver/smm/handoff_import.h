// The variables the pre-memory phase handed over in hand-off blocks.
#pragma once

#include "board/essential_variables.h"  // gZorPeiVarStrGuid
#include "uefi/base.h"

// Remembers the hand-off variable store HOB (authenticated format first),
// or none.
VOID FindHandoffVariableStore(VOID);
// Collects the variable-name HOBs into "ZorPeiVarStr" and re-creates the
// variables of the hand-off variable store through ProcessSetVariable.
// EFI_NOT_FOUND without a store, EFI_INVALID_PARAMETER for a store whose
// header is not healthy, else the last failure of a variable (or success).
EFI_STATUS ImportHandoffVariables(VOID);
