// The ready-to-lock step of the memory-overwrite request control: it
// writes the two variables through the pipeline as any service does, and
// then turns the screening on.
#include "services/mor.h"
#include "services/read_services.h"
#include "services/set_variable.h"
#include "uefi/guids.h"

VOID MorReadyToLock(VOID) {
  const UINT8 Zero = 0;
  SetVariableAndSync(gMorLockName, &gEfiMemoryOverwriteRequestControlLockGuid,
                     MOR_VARIABLE_ATTRIBUTES, 1, &Zero);
  UINTN Size = 0;
  if (GetVariable((CHAR16 *)gMorRequestName, (EFI_GUID *)&gEfiMemoryOverwriteControlDataGuid,
                  nullptr, &Size, nullptr) == EFI_NOT_FOUND) {
    SetVariableAndSync(gMorRequestName, &gEfiMemoryOverwriteControlDataGuid,
                       MOR_VARIABLE_ATTRIBUTES, 1, &Zero);
  }
  MorScreeningActive = TRUE;
}
