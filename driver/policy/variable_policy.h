// The variable-policy engine's entry for locking single variables.
#pragma once

#include "uefi/base.h"

// Makes one variable read-only for the rest of the boot.
EFI_STATUS RequestVariableLock(const CHAR16 *Name, const EFI_GUID *Guid);
