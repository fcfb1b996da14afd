// The service's policy for the store engine.
#include "services/store_policy.h"

#include "services/shared_flags.h"
#include "support/memory.h"
#include "support/state.h"
#include "uefi/guids.h"

const VariableFilter EssentialVariableFilters[] = {EssentialListedFilter, EssentialGuidFilter,
                                                   HasDefaultFilter, nullptr};

DRIVER_STATE CopyExtraStep CompactionCopySteps[] = {nullptr};

namespace {

// 77FA9ABD-0359-4D32-BD60-28F4E78F784B: its "*" row is preserved across a
// media change but gives no room under pressure.
const EFI_GUID kPreservedOnlyGuid = EFI_GUID_INIT(0x77FA9ABD, 0x0359, 0x4D32, 0xBD, 0x60, 0x28,
                                                   0xF4, 0xE7, 0x8F, 0x78, 0x4B);

}  // namespace

BOOLEAN ServiceStatusReportsAllowed(VOID) { return !RuntimeEntered; }

BOOLEAN EssentialListedFilter(const CHAR16 *Name, const EFI_GUID *Guid) {
  return !GuidEqual(Guid, &kPreservedOnlyGuid) &&
         MatchPatternList(StoreEngineSettings()->EssentialVariables, Name, Guid);
}

BOOLEAN EssentialGuidFilter(const CHAR16 *Name, const EFI_GUID *Guid) {
  return MatchPatternList(StoreEngineSettings()->EssentialGuids, Name, Guid);
}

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
  // The second attempt keeps only the essential variables, so that a store
  // filled by other variables never blocks those or a boot option: it is
  // for a write of a variable that the essential filters keep, or of a boot
  // option, and for no other. Any other request that does not fit is
  // refused with nothing dropped.
  return MatchAnyFilter(EssentialVariableFilters, Name, Guid) || IsBootOption(Name, Guid);
}
