// QueryVariableInfo: the space a write could really use, measured on a
// compacted copy of the store the attributes select.
#pragma once

#include "uefi/base.h"

EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                    UINT64 *RemainingVariableStorageSize,
                                    UINT64 *MaximumVariableSize);
