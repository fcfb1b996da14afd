#include "policy/variable_policy.h"

// The policy engine is not part of this build yet; lock requests are
// answered as unsupported rather than pretending to lock anything.
EFI_STATUS RequestVariableLock(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (Name == nullptr || Name[0] == 0 || Guid == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_UNSUPPORTED;
}
