// The platform tables the driver runs on, bound once by start-up.
#pragma once

#include "uefi/smm.h"

extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;
extern EFI_SMM_SYSTEM_TABLE2 *gSmst;

// Called once at start-up. Binds the system tables, captures the SMRAM
// ranges from EFI_SMM_ACCESS2_PROTOCOL, takes the 64 KiB small-block heap
// region from the SMRAM pool and locates the status-code protocol. Fails
// (EFI_INVALID_PARAMETER for missing tables, else the failure met) only when
// the SMRAM ranges cannot be captured; a missing heap region or status-code
// protocol leaves those services absent.
EFI_STATUS SupportLibraryInitialize(EFI_SYSTEM_TABLE *SystemTable, EFI_SMM_SYSTEM_TABLE2 *Smst);
