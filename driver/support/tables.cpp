#include "support/tables.h"

#include "support/memory.h"
#include "support/services.h"
#include "support/state.h"
#include "uefi/guids.h"

DRIVER_STATE static VOID *HobList = nullptr;

namespace {

VOID *FindInConfigTable(const EFI_CONFIGURATION_TABLE *Table, UINTN Entries, const EFI_GUID *Guid) {
  if (Table == nullptr || Guid == nullptr) {
    return nullptr;
  }
  for (UINTN Index = 0; Index < Entries; Index++) {
    if (GuidEqual(&Table[Index].VendorGuid, Guid)) {
      return Table[Index].VendorTable;
    }
  }
  return nullptr;
}

}  // namespace

EFI_STATUS FindSystemConfigTable(const EFI_GUID *Guid, VOID **Table) {
  if (Table == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Table = nullptr;
  if (gST == nullptr || Guid == nullptr) {
    return EFI_NOT_FOUND;
  }
  for (UINTN Index = 0; gST->ConfigurationTable != nullptr && Index < gST->NumberOfTableEntries;
       Index++) {
    if (GuidEqual(&gST->ConfigurationTable[Index].VendorGuid, Guid)) {
      *Table = gST->ConfigurationTable[Index].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

VOID *GetHobList(VOID) {
  if (HobList == nullptr) {
    VOID *Table = nullptr;
    if (!EFI_ERROR(FindSystemConfigTable(&gEfiHobListGuid, &Table))) {
      HobList = Table;
    }
  }
  return HobList;
}

EFI_STATUS FindNextGuidHob(const EFI_GUID *Guid, VOID **Hob) {
  if (Guid == nullptr || Hob == nullptr || *Hob == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Headers are copied out, so that a list with odd lengths is read without
  // misaligned access.
  const UINT8 *Current = (const UINT8 *)*Hob;
  EFI_HOB_GENERIC_HEADER Header;
  MemCopy(&Header, Current, sizeof(Header));
  for (;;) {
    // A length shorter than a HOB header cannot lead anywhere; it ends the
    // walk instead of circling on the same HOB.
    if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST ||
        Header.HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return EFI_NOT_FOUND;
    }
    Current += Header.HobLength;
    MemCopy(&Header, Current, sizeof(Header));
    // A GUID HOB too short to hold its name is no match.
    if (Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        Header.HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        MemCompare(Current + sizeof(Header), Guid, sizeof(EFI_GUID)) == 0) {
      *Hob = (VOID *)Current;
      return EFI_SUCCESS;
    }
  }
}

VOID *FindSmmConfigTable(const EFI_GUID *Guid) {
  if (gSmst == nullptr) {
    return nullptr;
  }
  return FindInConfigTable(gSmst->SmmConfigurationTable, gSmst->NumberOfTableEntries, Guid);
}
