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
