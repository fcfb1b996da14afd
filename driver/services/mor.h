// Memory-overwrite request control: "MemoryOverwriteRequestControl" and
// its lock, screened on every public SetVariable once ready-to-lock passed.
#pragma once

#include "uefi/base.h"

// A step of the public SetVariable, before anything is written. Any status
// but EFI_UNSUPPORTED is the request's result and nothing is written.
// EFI_UNSUPPORTED lets the request go on to SetVariableAndSync, with
// *DataSize and *Data replaced when the lock variable is to hold another
// value than the caller's (the lock state instead of a key).
EFI_STATUS MorScreening(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                        UINTN *DataSize, const VOID **Data);

// The ready-to-lock steps (mor_ready_to_lock.cpp): the lock variable is
// written 0, the request variable 0 when it does not exist, and screening
// starts.
VOID MorReadyToLock(VOID);

// Forgets any key (start-up).
VOID MorClearKey(VOID);

// The two variables and the attributes they are kept with.
extern const CHAR16 gMorRequestName[];  // "MemoryOverwriteRequestControl"
extern const CHAR16 gMorLockName[];     // "MemoryOverwriteRequestControlLock"
#define MOR_VARIABLE_ATTRIBUTES \
  (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)

extern BOOLEAN MorScreeningActive;
extern BOOLEAN MorLocked;
