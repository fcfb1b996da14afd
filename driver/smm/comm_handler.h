// The variable service's SMI handler for the communication buffer.
#pragma once

#include "uefi/smm.h"

// Carries out one request of the communication buffer and writes its status
// over the command word. Always answers EFI_SUCCESS to the SMM core; a buffer
// that is refused (inside SMRAM, shorter than 8 bytes after alignment) is
// left untouched.
EFI_STATUS EFIAPI VariableSmiHandler(EFI_HANDLE DispatchHandle, const VOID *Context,
                                     VOID *CommBuffer, UINTN *CommBufferSize);
