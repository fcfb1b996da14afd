#include "board/kept_variables.h"

#include "auth/secure_boot.h"
#include "board/board_hooks.h"
#include "board/essential_variables.h"
#include "board/setup_password.h"
#include "services/store_policy.h"
#include "store/copy_filters.h"
#include "uefi/guids.h"
#include "policy/var_check.h"
#include "policy/variable_policy.h"
#include "support/memory.h"
#include "support/strings.h"

const VariableFilter CompactionKeptFilters[] = {IsSecureBootVariable, IsBoardKeptVariable,
                                                IsBootOption, IsLockedVariable, nullptr};

namespace {

struct KeptVariable {
  const CHAR16 *Name;
  const EFI_GUID *Guid;
};

const KeptVariable kBoardKeptVariables[] = {
    {u"Setup", &gSetupVariableGuid},
    {u"ZORUIBSetup", &gSetupBrowserStateGuid},
    {u"ZorSecureBootAccess", &gSecureBootAccessGuid},
    {u"SystemAccess", &gSystemAccessGuid},
};

}  // namespace

BOOLEAN IsBoardKeptVariable(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (Name == nullptr || Guid == nullptr) return FALSE;
  for (const KeptVariable &Kept : kBoardKeptVariables) {
    if (GuidEqual(Guid, Kept.Guid) && WideStrNCompare(Name, Kept.Name, STRING_MAX_LENGTH) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN IsLockedVariable(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (Name == nullptr || Guid == nullptr) return FALSE;
  // A deletion as the boot-time half would ask for it; any refusal keeps it.
  if (EFI_ERROR(CheckSetVariable(Name, Guid, 0, 0, nullptr, CheckSourceUntrusted))) return TRUE;
  // Locks hold before the check closes too.
  return IsVariablePolicyInitialized() &&
         EvaluateVariablePolicy(Name, Guid, 0, 0, nullptr) == EFI_WRITE_PROTECTED;
}

BOOLEAN IsKeyDatabaseVariable(const VOID *, const CHAR16 *Name, const EFI_GUID *Guid) {
  return IsSecureBootVariable(Name, Guid);
}

namespace {

// The board's variables the reserve and the share leave to it: those the
// essential filters name (the preserved-only GUID's are not among them).
BOOLEAN IsBoardRoomVariable(const CHAR16 *Name, const EFI_GUID *Guid) {
  return MatchAnyFilter(EssentialVariableFilters, Name, Guid);
}

}  // namespace

BOOLEAN IsBootOrBoardVariable(const VOID *, const CHAR16 *Name, const EFI_GUID *Guid) {
  return IsBootOption(Name, Guid) || IsBoardKeptVariable(Name, Guid) ||
         IsBoardRoomVariable(Name, Guid);
}

BOOLEAN IsBootRoomVariable(const VOID *, const CHAR16 *Name, const EFI_GUID *Guid) {
  return IsBootOption(Name, Guid);
}

// The hardware-error records are the operating system's own writes, and
// its share holds them too; under the board's preserved-only GUID it may
// create any name, so those count as its own as well.
BOOLEAN IsOutsideOwnVariable(const VOID *, const CHAR16 *Name, const EFI_GUID *Guid) {
  if (Name == nullptr || Guid == nullptr) return FALSE;
  if (GuidEqual(Guid, &gEfiGlobalVariableGuid) || GuidEqual(Guid, &gEfiImageSecurityDatabaseGuid)) {
    return FALSE;
  }
  return !IsSecureBootVariable(Name, Guid) && !IsBoardKeptVariable(Name, Guid) &&
         !IsBoardRoomVariable(Name, Guid);
}
