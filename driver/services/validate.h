// The gate every SetVariable request passes before any hook or store sees
// it: UEFI attribute and runtime rules, the name tables of the UEFI-defined
// vendor GUIDs, the hardware-error record name form, then the variable check.
#pragma once

#include "services/set_request.h"
#include "uefi/base.h"

// EFI_SUCCESS or the status of the first rule that fails, for a request of
// Caller. Never changes its inputs.
EFI_STATUS ValidateSetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                               UINTN DataSize, const VOID *Data,
                               SetVariableCaller Caller = SetVariableCallerService);
// The same for a request (its Validated flag is the caller's to set).
static inline EFI_STATUS ValidateSetRequest(const SetVariableRequest *Request) {
  return ValidateSetVariable(Request->Name, Request->Guid, Request->Attributes, Request->DataSize,
                             Request->Data, Request->Caller);
}

// TRUE when Name may be written under EFI_GLOBAL_VARIABLE with exactly these
// attributes (EFI_VARIABLE_APPEND_WRITE already removed).
BOOLEAN GlobalVariableNameAccepted(const CHAR16 *Name, UINT32 Attributes);
