// GetVariable and GetNextVariableName of the variable service, with the
// UEFI signatures and results, answered from gStoreSet after the hook
// lists. Once in runtime mode (services/shared_flags.h) a variable without
// EFI_VARIABLE_RUNTIME_ACCESS can be neither read nor listed.
#pragma once

#include "uefi/base.h"

// Name, Guid and DataSize are required; Data may be null only with a size
// of 0. Attributes (optional) are reported with EFI_BUFFER_TOO_SMALL too.
EFI_STATUS EFIAPI GetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                              VOID *Data);
// GetVariable without the hooks: what the stores hold, for the subsystems
// that must not see the hooks' answers.
EFI_STATUS EFIAPI GetStoredVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes,
                                    UINTN *DataSize, VOID *Data);
// The name in the buffer must end within *NameSize bytes; an empty name
// starts the enumeration. EFI_NOT_FOUND with an empty name after the last
// variable; EFI_BUFFER_TOO_SMALL with the needed size and the name
// unchanged; EFI_INVALID_PARAMETER for a name that no store holds.
EFI_STATUS EFIAPI GetNextVariableName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid);
