#include "policy/var_check.h"

#include "support/state.h"

DRIVER_STATE BOOLEAN VarCheckLocked = FALSE;

// While the check is open (no properties and no check handlers registered
// yet) every write passes.
EFI_STATUS CheckSetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                            UINTN DataSize, const VOID *Data, CheckSource Source) {
  return EFI_SUCCESS;
}

EFI_STATUS LockVariableCheck(VOID) {
  VarCheckLocked = TRUE;
  return EFI_SUCCESS;
}

// The property table is not part of this build yet: no property can be set
// or found.
EFI_STATUS SmmVariablePropertySet(const CHAR16 *Name, const EFI_GUID *Guid,
                                  const VAR_CHECK_VARIABLE_PROPERTY *Property) {
  if (VarCheckLocked) return EFI_ACCESS_DENIED;
  return EFI_UNSUPPORTED;
}

EFI_STATUS SmmVariablePropertyGet(const CHAR16 *Name, const EFI_GUID *Guid,
                                  VAR_CHECK_VARIABLE_PROPERTY *Property) {
  return EFI_NOT_FOUND;
}
