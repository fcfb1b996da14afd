// The variables a compaction of a full store keeps whatever the pressure:
// those whose loss would hand their protection to whoever writes them
// next. Without "Setup" or "ZORUIBSetup" the next boot has no setup
// password; without a Secure Boot variable the operating system could
// create its own. Start-up gives the list to the store engine.
#pragma once

#include "store/copy_filters.h"

// "Setup", "ZORUIBSetup", and the variables whose presence grants Secure
// Boot key access.
BOOLEAN IsBoardKeptVariable(const CHAR16 *Name, const EFI_GUID *Guid);
// A variable whose deletion the variable check or a lock policy would
// refuse to a caller outside SMM: read-only by property, locked, or
// protected by a check handler. A compaction leaving it out would delete
// what no such caller may.
BOOLEAN IsLockedVariable(const CHAR16 *Name, const EFI_GUID *Guid);

// IsSecureBootVariable, IsBoardKeptVariable, IsLockedVariable and the boot
// options with "BootOrder" (null-terminated; a MatchAnyFilter context).
extern const VariableFilter CompactionKeptFilters[];

// The quotas' filters (CopyFilter form, context unused). A variable of the
// outside callers' own: a name that is neither UEFI-defined (the global
// and the image-security GUIDs, the hardware error records) nor the
// board's (its essential, kept and Secure Boot variables, and those a
// defaults store holds).
BOOLEAN IsOutsideOwnVariable(const VOID *Context, const CHAR16 *Name, const EFI_GUID *Guid);
// The key databases and the Secure Boot variables, whose updates may use
// the whole store.
BOOLEAN IsKeyDatabaseVariable(const VOID *Context, const CHAR16 *Name, const EFI_GUID *Guid);
// The boot options with "BootOrder", and the board's essential and kept
// variables, whose writes may use the boot reserve.
BOOLEAN IsBootOrBoardVariable(const VOID *Context, const CHAR16 *Name, const EFI_GUID *Guid);
// The boot options with "BootOrder": what they hold is measured against
// the boot reserve.
BOOLEAN IsBootRoomVariable(const VOID *Context, const CHAR16 *Name, const EFI_GUID *Guid);
