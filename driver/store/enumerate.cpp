// Name enumeration for GetNextVariableName and for store copies.
#include "store/store.h"
#include "support/memory.h"

namespace {

NvarHeader *NextCandidate(const NvarHeader *Record, const StoreDescriptor *Store,
                          BOOLEAN RuntimeOnly) {
  NvarHeader *Candidate = NextLiveVariable(Record, Store);
  while (RuntimeOnly && Candidate != nullptr && (Candidate->Flags & RECORD_FLAG_RUNTIME) == 0) {
    Candidate = NextLiveVariable(Candidate, Store);
  }
  return Candidate;
}

// The variable after Name/Guid in Store (the first one for an empty name).
// EFI_INVALID_PARAMETER when the given name is not in the store (in
// runtime-only mode: not there with RECORD_FLAG_RUNTIME); EFI_NOT_FOUND,
// with LastFound cleared, when no variable follows.
EFI_STATUS FindCandidate(StoreDescriptor *Store, const CHAR16 *Name, const EFI_GUID *Guid,
                         BOOLEAN RuntimeOnly, NvarHeader **Candidate) {
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  NvarHeader *Next;
  if (Name[0] == 0) {
    Next = FirstLiveVariable(Store);
    while (RuntimeOnly && Next != nullptr && (Next->Flags & RECORD_FLAG_RUNTIME) == 0) {
      Next = NextLiveVariable(Next, Store);
    }
  } else {
    // The previous step's record still designates the given variable when
    // it was deleted in between, which keeps the enumeration going.
    NvarHeader *Given = Store->LastFound;
    if (Given == nullptr || !RecordIsValid(Given, Store) ||
        !MatchRecordName(Given, Name, Guid, nullptr, Store)) {
      Given = LookupVariableInStore(Name, Guid, nullptr, Store);
    }
    if (Given == nullptr || (RuntimeOnly && (Given->Flags & RECORD_FLAG_RUNTIME) == 0)) {
      return EFI_INVALID_PARAMETER;
    }
    Next = NextCandidate(Given, Store, RuntimeOnly);
  }
  if (Next == nullptr) {
    Store->LastFound = nullptr;
    return EFI_NOT_FOUND;
  }
  *Candidate = Next;
  return EFI_SUCCESS;
}

BOOLEAN HeldByEarlierStore(const NvarHeader *Candidate, UINT32 StoreIndex,
                           const StoreDescriptor *Stores) {
  const StoreDescriptor *Own = &Stores[StoreIndex];
  for (UINT32 Index = 0; Index < StoreIndex; Index++) {
    const StoreDescriptor *Earlier = &Stores[Index];
    for (NvarHeader *Record = FirstLiveVariable(Earlier); Record != nullptr;
         Record = NextLiveVariable(Record, Earlier)) {
      if (SameVariableIdentity(Candidate, Own, Record, Earlier)) {
        return TRUE;
      }
    }
  }
  return FALSE;
}

// The first candidate from Candidate on that can be listed: its name is
// not empty (an empty name given back starts the listing over) and ends
// inside the record, its GUID lies inside the image and, in a store that
// hides shadowed variables, no earlier store holds it.
NvarHeader *SettleCandidate(NvarHeader *Candidate, UINT32 StoreIndex, const StoreDescriptor *Stores,
                            BOOLEAN RuntimeOnly) {
  const StoreDescriptor *Store = &Stores[StoreIndex];
  BOOLEAN HideShadowed = (Store->StoreFlags & STORE_FLAG_HIDE_SHADOWED) != 0;
  while (Candidate != nullptr) {
    UINTN Characters = 0;
    if (RecordName(Candidate, nullptr, &Characters) != nullptr && Characters != 0 &&
        RecordGuid(Candidate, Store) != nullptr &&
        !(HideShadowed && HeldByEarlierStore(Candidate, StoreIndex, Stores))) {
      return Candidate;
    }
    Candidate = NextCandidate(Candidate, Store, RuntimeOnly);
  }
  return nullptr;
}

// Writes the candidate's name as UTF-16 and its GUID; the needed size in
// bytes always goes to *NameSize.
EFI_STATUS EmitName(NvarHeader *Candidate, StoreDescriptor *Store, UINTN *NameSize, CHAR16 *Name,
                    EFI_GUID *Guid) {
  UINTN Characters = 0;
  const UINT8 *Stored = RecordName(Candidate, nullptr, &Characters);
  UINTN Required = sizeof(CHAR16) * (Characters + 1);
  UINTN Capacity = *NameSize;
  *NameSize = Required;
  if (Capacity < Required) {
    return EFI_BUFFER_TOO_SMALL;
  }
  for (UINTN Index = 0; Index < Characters; Index++) {
    Name[Index] = StoredNameChar(Candidate, Stored, Index);
  }
  Name[Characters] = 0;
  MemCopy(Guid, RecordGuid(Candidate, Store), sizeof(EFI_GUID));
  Store->LastFound = Candidate;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS NextNameInStore(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid, StoreDescriptor *Store) {
  if (NameSize == nullptr || Name == nullptr || Guid == nullptr || Store == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  NvarHeader *Candidate = nullptr;
  EFI_STATUS Status = FindCandidate(Store, Name, Guid, FALSE, &Candidate);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Candidate = SettleCandidate(Candidate, 0, Store, FALSE);
  if (Candidate == nullptr) {
    Store->LastFound = nullptr;
    return EFI_NOT_FOUND;
  }
  return EmitName(Candidate, Store, NameSize, Name, Guid);
}

EFI_STATUS NextNameInSet(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid, UINT32 Count,
                         StoreDescriptor *Stores, UINT32 *Hint, BOOLEAN RuntimeOnly) {
  if (NameSize == nullptr || Name == nullptr || Guid == nullptr ||
      (Stores == nullptr && Count != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  CHAR16 FirstCharacter = Name[0];
  UINT32 Index = 0;
  if (Hint != nullptr) {
    if (Name[0] == 0 || *Hint >= Count) {
      *Hint = 0;
    }
    Index = *Hint;
  }
  EFI_STATUS Status = Name[0] == 0 ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
  while (Index < Count) {
    StoreDescriptor *Store = &Stores[Index];
    NvarHeader *Candidate = nullptr;
    Status = FindCandidate(Store, Name, Guid, RuntimeOnly, &Candidate);
    if (Status == EFI_SUCCESS) {
      Candidate = SettleCandidate(Candidate, Index, Stores, RuntimeOnly);
      if (Candidate == nullptr) {
        Status = EFI_NOT_FOUND;
      } else {
        Status = EmitName(Candidate, Store, NameSize, Name, Guid);
        if (EFI_ERROR(Status)) {
          Name[0] = FirstCharacter;
        }
        if (Hint != nullptr) {
          *Hint = Index;
        }
        return Status;
      }
    }
    if (Status == EFI_NOT_FOUND) {
      // The given name was this store's last variable (or the store has
      // none): the next store is listed from its first variable.
      Store->LastFound = nullptr;
      Name[0] = 0;
    } else if (Hint != nullptr && Index != 0 && Index == *Hint) {
      // The given name is not where the last step found its predecessor:
      // search the whole set.
      *Hint = 0;
      Index = 0;
      continue;
    }
    Index++;
  }
  if (Hint != nullptr) {
    *Hint = 0;
  }
  return Status;
}
