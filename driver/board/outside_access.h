// What callers outside SMM may reach once boot services have ended. The
// operating system's requests arrive through the communication buffer;
// from the end of boot services on, the setup browser's state (which holds
// the stored passwords) is out of its reach, and while a password is
// installed so is the password-protection switch of "Setup". SMM drivers
// and the boot-time setup browser are not affected.
#pragma once

#include "uefi/base.h"

// FALSE when the variable is hidden from callers outside SMM: its reads
// answer EFI_NOT_FOUND and listings skip it, as for a variable without
// runtime access.
BOOLEAN OutsideCallerMayRead(const CHAR16 *Name, const EFI_GUID *Guid);
// EFI_SUCCESS when a SetVariable from outside SMM may go on to the
// service; EFI_WRITE_PROTECTED when it would write, delete or append to a
// hidden variable, or change the protection switch while a password is
// installed.
EFI_STATUS OutsideCallerWriteCheck(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                                   UINTN DataSize, const VOID *Data);
