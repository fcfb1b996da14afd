// QueryVariableInfo: the space a write could really use, measured on a
// compacted copy of the store the attributes select.
#pragma once

#include "uefi/base.h"

EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                    UINT64 *RemainingVariableStorageSize,
                                    UINT64 *MaximumVariableSize);

// QueryVariableInfo as one caller sees it: the firmware (Firmware) is
// told all the room a compaction would leave; any other caller the room
// the quotas leave a new variable of its own (store/quota.h), which a
// boot option or a key-database update may exceed.
EFI_STATUS QueryVariableInfoFor(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                UINT64 *RemainingVariableStorageSize,
                                UINT64 *MaximumVariableSize, BOOLEAN Firmware);
