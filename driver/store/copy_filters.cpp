// Filters and extra steps of the engine's store copies.
#include "store/copy_filters.h"

#include "store/store_config.h"
#include "support/endian.h"
#include "support/format.h"
#include "support/memory.h"
#include "uefi/guids.h"

// The null entry ends the walk in MatchAnyFilter, so a new filter goes in front of it.
const VariableFilter PreserveFilters[] = {PreservedListedFilter, nullptr};

const CopyExtraStep BootOptionCopySteps[] = {CopyBootOptions, nullptr};

namespace {

// "BootOrder" is read into this many bytes: at most 50 entries.
const UINTN kBootOrderBytes = 100;
// "Boot" and four hexadecimal digits, with the terminator.
const UINTN kBootOptionUnits = 9;
const UINTN kBootOptionCharacters = 8;

}  // namespace

BOOLEAN PreservedListedFilter(const CHAR16 *Name, const EFI_GUID *Guid) {
  return MatchPatternList(StoreEngineSettings()->EssentialVariables, Name, Guid);
}

BOOLEAN MatchAnyFilter(const VOID *Context, const CHAR16 *Name, const EFI_GUID *Guid) {
  const VariableFilter *List = (const VariableFilter *)Context;
  if (List == nullptr) {
    return FALSE;
  }
  for (; *List != nullptr; List++) {
    if ((*List)(Name, Guid)) {
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN RebuildDefaultsFilter(const VOID *Context, const CHAR16 *Name, const EFI_GUID *Guid) {
  // RebuildDefaults copies the defaults variables itself, from the source it chose. Were they
  // accepted here, one that the built-in image lacks would come back from the old store.
  if (Name == nullptr || Guid == nullptr || IsDefaultsVariable(Name, Guid)) {
    return FALSE;
  }
  const RebuildFilterContext *Rebuild = (const RebuildFilterContext *)Context;
  if (Rebuild == nullptr) {
    return TRUE;
  }
  if (Rebuild->Mode & REBUILD_KEEP_WITHOUT_DEFAULT) {
    UINTN Length = 0;
    // A null Defaults means that nothing has a standard default, so every variable reaching this
    // test is kept. One that has a default is not refused yet: with REBUILD_MODE_STARTUP it still
    // goes through the preserve filters below.
    if (Rebuild->Defaults == nullptr ||
        LookupVariableInStore(Name, Guid, &Length, Rebuild->Defaults) == nullptr) {
      return TRUE;
    }
  }
  if (Rebuild->Mode & REBUILD_KEEP_PRESERVED) {
    return MatchAnyFilter(PreserveFilters, Name, Guid);
  }
  return FALSE;
}

EFI_STATUS RunCopySteps(const CopyExtraStep *List, const CopyStepServices *Step) {
  if (List == nullptr) {
    return EFI_SUCCESS;
  }
  for (; *List != nullptr; List++) {
    EFI_STATUS Status = (*List)(Step);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS BootOptionCopyStep(const CopyStepServices *Step) {
  return RunCopySteps(BootOptionCopySteps, Step);
}

EFI_STATUS CopyBootOptions(const CopyStepServices *Step) {
  if (Step == nullptr || Step->Lookup == nullptr || Step->Copy == nullptr) {
    return EFI_SUCCESS;
  }
  UINT8 Order[kBootOrderBytes];
  UINTN OrderSize = sizeof(Order);
  if (EFI_ERROR(
          Step->Lookup(Step, u"BootOrder", &gEfiGlobalVariableGuid, nullptr, &OrderSize, Order))) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = Step->Copy(Step, u"BootOrder", &gEfiGlobalVariableGuid);
  if (EFI_ERROR(Status) && Status != EFI_ALREADY_STARTED) {
    return Status;
  }
  for (UINTN Entry = 0; 2 * Entry + 1 < OrderSize; Entry++) {
    UINT32 Option = ReadLe16(Order + 2 * Entry);
    CHAR16 Name[kBootOptionUnits];
    if (FormatUnicodeString(Name, sizeof(Name), u"Boot%04X", Option) != kBootOptionCharacters) {
      return EFI_OUT_OF_RESOURCES;
    }
    Status = Step->Copy(Step, Name, &gEfiGlobalVariableGuid);
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND && Status != EFI_ALREADY_STARTED) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

BOOLEAN IsBootOption(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (Name == nullptr || Guid == nullptr || !GuidEqual(Guid, &gEfiGlobalVariableGuid)) {
    return FALSE;
  }
  static const CHAR16 kOrder[] = u"BootOrder";
  // A shorter Name stops the loop at its own terminator, so nothing beyond it is read.
  UINTN Index = 0;
  while (kOrder[Index] != 0 && Name[Index] == kOrder[Index]) Index++;
  if (kOrder[Index] == 0 && Name[Index] == 0) return TRUE;
  for (Index = 0; Index < 4; Index++) {
    if (Name[Index] != u"Boot"[Index]) return FALSE;
  }
  // A terminator is no digit, so "Boot001" fails at index 7 and the check after the loop reads
  // index 8 only when eight characters matched. That check refuses "Boot00012".
  for (; Index < kBootOptionCharacters; Index++) {
    CHAR16 Digit = Name[Index];
    if (!((Digit >= u'0' && Digit <= u'9') || (Digit >= u'A' && Digit <= u'F'))) return FALSE;
  }
  return Name[kBootOptionCharacters] == 0;
}
