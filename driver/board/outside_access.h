// What callers outside SMM may reach once the board's own code has handed
// over. Until the ready-to-boot notification the callers outside SMM are
// the firmware's drivers, then the board's boot manager and setup browser;
// from ready-to-boot on they are code the board did not write (operating
// system loaders, the operating system), whose requests arrive through the
// communication buffer. From then on they cannot read or replace the setup
// browser's state (it holds the stored passwords), unlock setup through the
// lock mailbox, change the password-protection switch of "Setup", write the
// variables that steer the board's own reads or the defaults stores, or
// create a variable the firmware keeps.
// SMM drivers are not affected.
#pragma once

#include "uefi/base.h"

// The ready-to-boot notification: the board's code hands over. It is
// registered whatever else start-up found, so that the hand-over never
// depends on the Secure Boot state.
EFI_STATUS EFIAPI OutsideCallersHandOver(const EFI_GUID *Protocol, VOID *Interface,
                                         EFI_HANDLE Handle);
// TRUE from the ready-to-boot notification on (and once runtime has been
// entered, should the notification never come): the callers outside SMM
// are no longer the board's own code.
BOOLEAN OutsideCallersUntrusted(VOID);
// FALSE when the variable is hidden from callers outside SMM: its reads
// answer EFI_NOT_FOUND and listings skip it, as for a variable without
// runtime access.
BOOLEAN OutsideCallerMayRead(const CHAR16 *Name, const EFI_GUID *Guid);
// TRUE when an outside caller may create the variable once the board's
// code has handed over: FALSE for the variables the firmware keeps through
// a media change (the essential variables) other than the Secure Boot keys,
// which their own signatures govern, and the memory-overwrite variables.
BOOLEAN OutsideCallerMayCreate(const CHAR16 *Name, const EFI_GUID *Guid);
// EFI_SUCCESS when a SetVariable from outside SMM may go on to the
// service; EFI_WRITE_PROTECTED when, from ready-to-boot on, it would write,
// delete or append to a hidden variable, a variable that steers the
// board's reads or a defaults variable, write the lock mailbox with
// anything but a lock, change the protection switch, or create a variable
// OutsideCallerMayCreate refuses.
EFI_STATUS OutsideCallerWriteCheck(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                                   UINTN DataSize, const VOID *Data);
