/*
 * Answers reads and enumeration: arguments are checked first, then the hooks are asked, and the
 * stores answer if every hook declines. GetStoredVariable is the store half of GetVariable and can
 * also be called directly.
 */
#include "services/read_services.h"

#include "services/hook_lists.h"
#include "services/shared_flags.h"
#include "store/store.h"

EFI_STATUS EFIAPI GetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                              VOID *Data) {
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr ||
      (Data == nullptr && *DataSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = RunGetVariableHooks(GetVariableHooks, Name, Guid, Attributes, DataSize, Data);
  if (Status != EFI_UNSUPPORTED) {
    return Status;
  }
  return GetStoredVariable(Name, Guid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI GetStoredVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes,
                                    UINTN *DataSize, VOID *Data) {
  // Checked again because callers may come here without passing through GetVariable.
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr ||
      (Data == nullptr && *DataSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN NameLength = 0;
  StoreDescriptor *Store = nullptr;
  NvarHeader *Head = nullptr;
  NvarHeader *Tail = nullptr;
  if (!LookupVariableInSet(Name, Guid, &NameLength, &Store, &Head, &Tail, nullptr, nullptr,
                           nullptr)) {
    return EFI_NOT_FOUND;
  }
  // A variable hidden at runtime gives the same answer as one that does not exist.
  if (InRuntimeMode() && (Head->Flags & RECORD_FLAG_RUNTIME) == 0) {
    return EFI_NOT_FOUND;
  }
  // The data come from Tail, while the flags and attributes come from Head.
  EFI_STATUS Status = ReadRecordData(Tail, NameLength, nullptr, DataSize, Data, Store);
  // EFI_BUFFER_TOO_SMALL goes on, so that the attributes are filled in as well; Status still
  // carries it to the caller at the end.
  if ((EFI_ERROR(Status) && Status != EFI_BUFFER_TOO_SMALL) || Attributes == nullptr) {
    return Status;
  }
  EFI_STATUS AttributeStatus = RecordAttributes(Head, Store, Attributes);
  return EFI_ERROR(AttributeStatus) ? AttributeStatus : Status;
}

EFI_STATUS EFIAPI GetNextVariableName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid) {
  if (NameSize == nullptr || Name == nullptr || Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The name must end inside the caller's size; only whole units inside it
  // are read.
  UINTN Units = *NameSize / sizeof(CHAR16);
  UINTN Index = 0;
  while (Index < Units && Name[Index] != 0) {
    Index++;
  }
  // No terminator was found. A size of 5 bytes gives 2 units and the odd byte is not read; a size
  // of 0 or 1 gives none and is refused.
  if (Index == Units) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = RunGetNextVariableNameHooks(GetNextVariableNameHooks, NameSize, Name, Guid);
  if (Status != EFI_UNSUPPORTED) {
    return Status;
  }
  // A hook may have emptied Name by now, in which case the listing starts with the stores' first
  // variable. The last argument applies the runtime restriction to names.
  return NextNameInSet(NameSize, Name, Guid, gStoreSet.Count, gStoreSet.Stores,
                       &gStoreSet.EnumerationHint, InRuntimeMode());
}
