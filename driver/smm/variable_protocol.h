// The tables through which other SMM drivers reach the variable services.
#pragma once

#include "uefi/system_table.h"

// The four services in UEFI order. EFI_SMM_VARIABLE_PROTOCOL carries
// SmmProtocolSetVariable (a trusted source); the service table installed
// under VariableServiceGuid carries the plain SetVariable.
typedef struct {
  EFI_GET_VARIABLE SmmGetVariable;
  EFI_GET_NEXT_VARIABLE_NAME SmmGetNextVariableName;
  EFI_SET_VARIABLE SmmSetVariable;
  EFI_QUERY_VARIABLE_INFO SmmQueryVariableInfo;
} EFI_SMM_VARIABLE_PROTOCOL;

extern const EFI_SMM_VARIABLE_PROTOCOL gSmmVariableProtocol;
extern const EFI_SMM_VARIABLE_PROTOCOL gVariableServiceTable;
