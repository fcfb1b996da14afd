// Memory-overwrite request control: "MemoryOverwriteRequestControl" and
// its lock, screened on every public SetVariable once ready-to-lock passed.
#pragma once

#include "uefi/base.h"

// EFI_UNSUPPORTED when the request goes on to SetVariableAndSync unchanged;
// any other status is the request's result.
EFI_STATUS MorScreening(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                        UINTN DataSize, const VOID *Data);

// The ready-to-lock steps: the lock variable is written 0, the request
// variable 0 when it does not exist, and screening starts.
VOID MorReadyToLock(VOID);

// Forgets any key (start-up).
VOID MorClearKey(VOID);

extern BOOLEAN MorScreeningActive;
extern BOOLEAN MorLocked;
