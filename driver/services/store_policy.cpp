// The service's policy for the store engine.
#include "services/store_policy.h"

#include "services/shared_flags.h"
#include "support/memory.h"
#include "support/state.h"
#include "uefi/guids.h"

DRIVER_STATE CopyExtraStep CompactionCopySteps[] = {nullptr};

BOOLEAN ServiceStatusReportsAllowed(VOID) { return !RuntimeEntered; }

BOOLEAN HasDefaultFilter(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (Name == nullptr || Guid == nullptr) {
    return FALSE;
  }
  if (IsDefaultsVariable(Name, Guid)) {
    return TRUE;
  }
  for (UINT32 Index = 0; Index < gStoreSet.Count && Index < STORE_SET_CAPACITY; Index++) {
    const StoreDescriptor *Store = &gStoreSet.Stores[Index];
    UINTN Length = 0;
    if ((Store->StoreFlags & STORE_FLAG_READ_ONLY) != 0 &&
        LookupVariableInStore(Name, Guid, &Length, Store) != nullptr) {
      return TRUE;
    }
  }
  return FALSE;
}

EFI_STATUS CompactionCopyStep(const CopyStepServices *Step) {
  return RunCopySteps(CompactionCopySteps, Step);
}

BOOLEAN DeservesSecondCompaction(const CHAR16 *Name, const EFI_GUID *Guid, UINTN DataSize,
                                 UINTN ExistingSize) {
  // The second attempt keeps only the essential variables (and what must
  // never go), so that a store filled by other variables never blocks the
  // firmware's own: it is for a write of a variable that the essential
  // filters keep, and for no other. The engine offers it to firmware
  // writes only; any other request that does not fit is refused with
  // nothing dropped.
  return MatchAnyFilter(EssentialVariableFilters, Name, Guid);
}
