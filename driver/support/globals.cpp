/*
 * Defines the driver's shared UEFI and SMM table pointers, all initially null.
 */
#include "support/services.h"
#include "support/state.h"

DRIVER_STATE EFI_SYSTEM_TABLE *gST = nullptr;
DRIVER_STATE EFI_BOOT_SERVICES *gBS = nullptr;
DRIVER_STATE EFI_RUNTIME_SERVICES *gRT = nullptr;
DRIVER_STATE EFI_SMM_SYSTEM_TABLE2 *gSmst = nullptr;
