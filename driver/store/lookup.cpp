// Lookups over the whole set, and reads of a variable's value and
// attributes.
#include "store/name_cache.h"
#include "store/store.h"
#include "support/memory.h"

// Finds the visible occurrence, the first in set order, and, when WritableHead is given, the first
// one from there on in a store that is not read-only, which may be the same. The writable outputs
// are cleared up front and stay null if there is no such occurrence; the visible ones are written
// only when TRUE is returned.
BOOLEAN LookupVariableInSet(const CHAR16 *Name, const EFI_GUID *Guid, UINTN *NameLength,
                            StoreDescriptor **VisibleStore, NvarHeader **VisibleHead,
                            NvarHeader **VisibleTail, NvarHeader **WritableHead,
                            NvarHeader **WritableTail, StoreDescriptor **WritableStore) {
  BOOLEAN WantWritable = WritableHead != nullptr;
  UINTN Length = 0;
  StoreDescriptor *Visible = nullptr;
  NvarHeader *Head = nullptr;
  NvarHeader *Tail = nullptr;
  UINT32 Start = 0;

  if (WantWritable) {
    *WritableHead = nullptr;
  }
  if (WritableTail != nullptr) {
    *WritableTail = nullptr;
  }
  if (WritableStore != nullptr) {
    *WritableStore = nullptr;
  }

  if (gNameCache != nullptr) {
    BOOLEAN MayBePresent = TRUE;
    CacheNode *Node = CacheLookup(Name, Guid, &Length, &Visible, &MayBePresent);
    if (Node != nullptr) {
      Head = Node->Record;
      Tail = Node->Tail;
      // The cache hit settles every store up to its own, so a hit in store 1 resumes the walk at
      // store 2.
      Start = StoreSetIndexOf(Visible) + 1;
    } else if (!MayBePresent) {
      // Only this answer proves absence; a null node with MayBePresent still TRUE leads to a walk
      // from store 0.
      return FALSE;
    }
  }

  // With a read-only default in store 0 and a written value in store 2, store 0 gives the visible
  // head and store 2 the writable one. Without WantWritable the walk ends at the first head.
  for (UINT32 Index = Start; Head == nullptr || WantWritable; Index++) {
    // Tested before the index bound, so that a visible head found in the last store is still
    // reported as writable.
    if (Head != nullptr && (Visible->StoreFlags & STORE_FLAG_READ_ONLY) == 0) {
      // The visible occurrence is writable: it is the writable one too.
      *WritableHead = Head;
      if (WritableTail != nullptr) {
        *WritableTail = Tail;
      }
      if (WritableStore != nullptr) {
        *WritableStore = Visible;
      }
      break;
    }
    if (Index >= gStoreSet.Count) {
      break;
    }
    StoreDescriptor *Store = &gStoreSet.Stores[Index];
    if (Head != nullptr && (Store->StoreFlags & STORE_FLAG_READ_ONLY) != 0) {
      continue;
    }
    UINTN FoundLength = 0;
    NvarHeader *Found = LookupVariableInStore(Name, Guid, &FoundLength, Store);
    if (Found == nullptr) {
      continue;
    }
    if (Head == nullptr) {
      Length = FoundLength;
      Visible = Store;
      Head = Found;
      Tail = ChainTail(Found, Store);
      continue;
    }
    // A later occurrence, in a writable store.
    *WritableHead = Found;
    if (WritableTail != nullptr) {
      *WritableTail = ChainTail(Found, Store);
    }
    if (WritableStore != nullptr) {
      *WritableStore = Store;
    }
    break;
  }

  if (Head == nullptr) {
    return FALSE;
  }
  if (NameLength != nullptr) {
    *NameLength = Length;
  }
  if (VisibleStore != nullptr) {
    *VisibleStore = Visible;
  }
  if (VisibleHead != nullptr) {
    *VisibleHead = Head;
  }
  if (VisibleTail != nullptr) {
    *VisibleTail = Tail;
  }
  return TRUE;
}

// A null Record gives EFI_NOT_FOUND, which lets LookupAndReadVariable pass on a failed lookup
// unchecked.
EFI_STATUS ReadRecordData(const NvarHeader *Record, UINTN NameLength, UINT32 *Attributes,
                          UINTN *DataSize, VOID *Data, const StoreDescriptor *Store) {
  if (Record == nullptr || !RecordIsValid(Record, Store)) {
    return EFI_NOT_FOUND;
  }
  if (DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Attributes != nullptr) {
    RecordAttributes(Record, Store, Attributes);
  }
  UINTN Size = 0;
  const UINT8 *Value = LatestDataOf(Record, NameLength, Store, &Size);
  if (Value == nullptr) {
    return EFI_ABORTED;
  }
  // The capacity is saved before the real size replaces it. A 4-byte buffer for a 10-byte value
  // yields EFI_BUFFER_TOO_SMALL with *DataSize set to 10 and Data untouched.
  UINTN Capacity = *DataSize;
  *DataSize = Size;
  if (Capacity < Size) {
    return EFI_BUFFER_TOO_SMALL;
  }
  // An empty value succeeds without using Data, which may be null when the caller passed a zero
  // size.
  if (Size != 0) {
    MemCopy(Data, Value, Size);
  }
  return EFI_SUCCESS;
}

// Searches the given Store alone, not the set. Head is set before the read, so it holds the found
// record even when the buffer is too small.
EFI_STATUS LookupAndReadVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                                 UINTN *DataSize, VOID *Data, const StoreDescriptor *Store,
                                 NvarHeader **Head) {
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr ||
      (Data == nullptr && *DataSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN NameLength = 0;
  NvarHeader *Record = LookupVariableInStore(Name, Guid, &NameLength, Store);
  if (Head != nullptr) {
    *Head = Record;
  }
  return ReadRecordData(Record, NameLength, Attributes, DataSize, Data, Store);
}

EFI_STATUS RecordAttributes(const NvarHeader *Head, const StoreDescriptor *Store,
                            UINT32 *Attributes) {
  if (Head == nullptr || Store == nullptr || Attributes == nullptr ||
      (Head->Flags & RECORD_FLAG_DATA_ONLY) || !RecordIsValid(Head, Store)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Result = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  if (Head->Flags & RECORD_FLAG_RUNTIME) {
    Result |= EFI_VARIABLE_RUNTIME_ACCESS;
  }
  // Non-volatility is a property of the store, not of the record's flags.
  if (Store->StoreFlags & STORE_FLAG_NON_VOLATILE) {
    Result |= EFI_VARIABLE_NON_VOLATILE;
  }
  if (Head->Flags & RECORD_FLAG_HW_ERROR) {
    Result |= EFI_VARIABLE_HARDWARE_ERROR_RECORD;
  }
  if (Head->Flags & RECORD_FLAG_AUTH_WRITE) {
    const UINT8 *Trailer = RecordTrailerOf(Head, nullptr);
    if (Trailer != nullptr) {
      // The mask lets only the authentication bits of the trailer's flag byte through, so it
      // cannot alter the other attributes.
      Result |= Trailer[TRAILER_FLAGS_OFFSET] & TRAILER_AUTH_MASK;
    }
  }
  *Attributes = Result;
  return EFI_SUCCESS;
}
