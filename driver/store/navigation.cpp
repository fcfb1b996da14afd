// Record walking: validity, stepping, chains, names and GUIDs of records.
#include "store/store.h"
#include "support/memory.h"

BOOLEAN RecordIsValid(const NvarHeader *Record, const StoreDescriptor *Store) {
  if (Record == nullptr || Store == nullptr) {
    return FALSE;
  }
  UINTN Position = (UINTN)Record;
  UINTN Cursor = (UINTN)Store->WriteCursor;
  if (Position < (UINTN)Store->StoreBase || Position >= Cursor) {
    return FALSE;
  }
  // Nothing of the record is read unless a smallest record fits below the
  // cursor.
  UINTN Room = Cursor - Position;
  if (Room < RECORD_MIN_SIZE) {
    return FALSE;
  }
  if (!RecordHasSignature(Record) || Record->Flags == RECORD_FLAGS_ERASED) {
    return FALSE;
  }
  UINT16 Size = RecordSize(Record);
  if (Size < RECORD_MIN_SIZE || Size > RECORD_MAX_SIZE || Size > Room) {
    return FALSE;
  }
  // A Next beyond the cursor does not make the record invalid: it is read
  // as the end of the chain (see ChainTail).
  UINT32 Next = RecordNext(Record);
  if (Next != RECORD_NEXT_NONE && Next < Size) {
    return FALSE;
  }
  if ((Record->Flags & (RECORD_FLAG_EXT_TRAILER | RECORD_FLAG_VALID)) ==
      (RECORD_FLAG_EXT_TRAILER | RECORD_FLAG_VALID)) {
    const UINT8 *Trailer = RecordTrailerOf(Record, nullptr);
    if (Trailer != nullptr && (Trailer[TRAILER_FLAGS_OFFSET] & TRAILER_FLAG_CHECKSUM) != 0 &&
        !RecordChecksumHolds(Record)) {
      return FALSE;
    }
  }
  return TRUE;
}

namespace {

// The first valid record from Position up. Invalid records are stepped
// over by their Size alone, as long as that Size is plausible; erased space
// or a Size running past the cursor ends the walk.
NvarHeader *ValidRecordFrom(UINTN Position, const StoreDescriptor *Store) {
  UINTN Cursor = (UINTN)Store->WriteCursor;
  while (Position < Cursor) {
    NvarHeader *Candidate = (NvarHeader *)Position;
    if (RecordIsValid(Candidate, Store)) {
      return Candidate;
    }
    UINTN Room = Cursor - Position;
    if (Room < RECORD_MIN_SIZE) {
      return nullptr;
    }
    UINT16 Size = RecordSize(Candidate);
    if (Size < RECORD_MIN_SIZE || Size == RECORD_SIZE_ERASED || Size > Room) {
      return nullptr;
    }
    Position += Size;
  }
  return nullptr;
}

// The next live head record above a record already known to be valid.
NvarHeader *LiveVariableAfter(const NvarHeader *Valid, const StoreDescriptor *Store) {
  NvarHeader *Candidate = ValidRecordFrom((UINTN)Valid + RecordSize(Valid), Store);
  while (Candidate != nullptr && !RecordIsLiveHead(Candidate)) {
    Candidate = ValidRecordFrom((UINTN)Candidate + RecordSize(Candidate), Store);
  }
  return Candidate;
}

}  // namespace

NvarHeader *NextValidRecord(const NvarHeader *Record, const StoreDescriptor *Store) {
  if (Record == nullptr || Store == nullptr) {
    return nullptr;
  }
  UINTN Position = (UINTN)Record;
  if (Position < (UINTN)Store->StoreBase || Position >= (UINTN)Store->WriteCursor) {
    return nullptr;
  }
  if (RecordIsValid(Record, Store)) {
    Position += RecordSize(Record);
  }
  return ValidRecordFrom(Position, Store);
}

NvarHeader *NextLiveVariable(const NvarHeader *Record, const StoreDescriptor *Store) {
  NvarHeader *Candidate = NextValidRecord(Record, Store);
  if (Candidate != nullptr && !RecordIsLiveHead(Candidate)) {
    Candidate = LiveVariableAfter(Candidate, Store);
  }
  return Candidate;
}

namespace {

// Whether GuidTable entry Index of Store holds Guid, answered once per
// entry and lookup: most records of a store are told apart from the one
// looked for by their GUID index alone, before their name is compared.
enum : UINT8 { kEntryUnknown = 0, kEntryOther = 1, kEntryMatches = 2 };

BOOLEAN EntryHoldsGuid(UINT8 *Known, const NvarHeader *Record, const EFI_GUID *Guid,
                       const StoreDescriptor *Store) {
  UINT8 Index = RecordBytes(Record)[RECORD_GUID_INDEX_OFFSET];
  if (Known[Index] == kEntryUnknown) {
    const UINT8 *Entry = RecordGuid(Record, Store);
    Known[Index] = Entry != nullptr && MemCompare(Entry, Guid, sizeof(EFI_GUID)) == 0
                       ? kEntryMatches
                       : kEntryOther;
  }
  return Known[Index] == kEntryMatches;
}

}  // namespace

NvarHeader *LookupVariableInStore(const CHAR16 *Name, const EFI_GUID *Guid, UINTN *NameLength,
                                  const StoreDescriptor *Store) {
  if (Name == nullptr || Guid == nullptr) {
    return nullptr;
  }
  UINT8 Known[GUID_TABLE_MAX_ENTRIES];
  MemZero(Known, sizeof(Known));
  for (NvarHeader *Record = FirstLiveVariable(Store); Record != nullptr;
       Record = LiveVariableAfter(Record, Store)) {
    if ((Record->Flags & RECORD_FLAG_FULL_GUID) == 0 &&
        !EntryHoldsGuid(Known, Record, Guid, Store)) {
      continue;
    }
    if (MatchRecordName(Record, Name, Guid, NameLength, Store)) {
      return Record;
    }
  }
  return nullptr;
}

NvarHeader *FirstLiveVariable(const StoreDescriptor *Store) {
  if (Store == nullptr) {
    return nullptr;
  }
  NvarHeader *First = (NvarHeader *)Store->FirstRecord;
  if (RecordIsValid(First, Store) && RecordIsLiveHead(First)) {
    return First;
  }
  // A first record that was begun and never committed is stepped over like
  // any other invalid record: the variables written after it stay visible.
  return NextLiveVariable(First, Store);
}

NvarHeader *ChainTail(const NvarHeader *Record, const StoreDescriptor *Store) {
  NvarHeader *Last = nullptr;
  NvarHeader *Current = (NvarHeader *)Record;
  // Every Next followed points at least Size bytes forward and at most to
  // the cursor, so the walk ends.
  while (RecordIsValid(Current, Store)) {
    UINT32 Next = RecordNext(Current);
    // A link reaching beyond the cursor is one whose programming was cut
    // off: only some of its bits were cleared, so it reads larger than the
    // offset it was to hold, and the update it was to link never became
    // the value. The record before it still holds the committed value.
    if (Next == RECORD_NEXT_NONE || Next > (UINTN)(Store->WriteCursor - RecordBytes(Current))) {
      return Current;
    }
    Last = Current;
    Current = (NvarHeader *)(RecordBytes(Current) + Next);
  }
  return Last;
}

UINT8 *LatestDataOf(const NvarHeader *Record, UINTN NameLength, const StoreDescriptor *Store,
                    UINTN *DataSize) {
  NvarHeader *Tail = ChainTail(Record, Store);
  if (Tail == nullptr) {
    return nullptr;
  }
  UINTN Size = RecordSize(Tail);
  UINTN Offset;
  if (Tail->Flags & RECORD_FLAG_DATA_ONLY) {
    Offset = RECORD_DATA_ONLY_OFFSET;
  } else {
    if (NameLength > Size) {
      return nullptr;
    }
    Offset = NameLength + ((Tail->Flags & RECORD_FLAG_FULL_GUID) ? RECORD_NAME_OFFSET_FULL
                                                                 : RECORD_NAME_OFFSET_INDEX);
  }
  UINT16 TrailerSize = 0;
  if (Tail->Flags & RECORD_FLAG_EXT_TRAILER) {
    if (RecordTrailerOf(Tail, &TrailerSize) == nullptr) {
      return nullptr;
    }
  }
  if (Offset > Size || Size - Offset < TrailerSize) {
    return nullptr;
  }
  if (DataSize != nullptr) {
    *DataSize = Size - Offset - TrailerSize;
  }
  return RecordBytes(Tail) + Offset;
}

const UINT8 *RecordGuid(const NvarHeader *Record, const StoreDescriptor *Store) {
  if (Record == nullptr || Store == nullptr || (Record->Flags & RECORD_FLAG_DATA_ONLY)) {
    return nullptr;
  }
  if (Record->Flags & RECORD_FLAG_FULL_GUID) {
    if (RecordSize(Record) < RECORD_GUID_INDEX_OFFSET + sizeof(EFI_GUID)) {
      return nullptr;
    }
    return RecordBytes(Record) + RECORD_GUID_INDEX_OFFSET;
  }
  // Read-only stores do not count their GuidTable entries, so an index is
  // bounded by the image itself.
  UINTN Index = RecordBytes(Record)[RECORD_GUID_INDEX_OFFSET];
  UINTN Depth = GUID_TABLE_ENTRY_SIZE * (Index + 1);
  if (Depth > Store->StoreSize) {
    return nullptr;
  }
  return Store->StoreBase + (Store->StoreSize - Depth);
}

// Where a head record's name starts, the bytes from there to the record's
// end and the size of one stored character; null for a data-only record or
// one too short to hold a name.
static const UINT8 *StoredNameArea(const NvarHeader *Record, UINTN *Available, UINTN *Unit) {
  if (Record == nullptr || (Record->Flags & RECORD_FLAG_DATA_ONLY)) {
    return nullptr;
  }
  UINTN Size = RecordSize(Record);
  UINTN Offset =
      (Record->Flags & RECORD_FLAG_FULL_GUID) ? RECORD_NAME_OFFSET_FULL : RECORD_NAME_OFFSET_INDEX;
  if (Offset >= Size) {
    return nullptr;
  }
  *Available = Size - Offset;
  *Unit = (Record->Flags & RECORD_FLAG_ASCII_NAME) ? 1 : 2;
  return RecordBytes(Record) + Offset;
}

const UINT8 *RecordName(const NvarHeader *Record, UINTN *NameLength, UINTN *Characters) {
  UINTN Available = 0;
  UINTN Unit = 1;
  const UINT8 *Name = StoredNameArea(Record, &Available, &Unit);
  if (Name == nullptr) {
    return nullptr;
  }
  for (UINTN Index = 0; Unit * (Index + 1) <= Available; Index++) {
    if (StoredNameChar(Record, Name, Index) == 0) {
      if (NameLength != nullptr) {
        *NameLength = Unit * (Index + 1);
      }
      if (Characters != nullptr) {
        *Characters = Index;
      }
      return Name;
    }
  }
  return nullptr;
}

BOOLEAN MatchRecordName(const NvarHeader *Record, const CHAR16 *Name, const EFI_GUID *Guid,
                        UINTN *NameLength, const StoreDescriptor *Store) {
  if (Name == nullptr || Guid == nullptr) {
    return FALSE;
  }
  UINTN Available = 0;
  UINTN Unit = 1;
  const UINT8 *Stored = StoredNameArea(Record, &Available, &Unit);
  if (Stored == nullptr) {
    return FALSE;
  }
  // The caller's name is read no further than its first difference from
  // the stored one, so never past its terminator.
  UINTN Index = 0;
  for (;; Index++) {
    if (Unit * (Index + 1) > Available) {
      return FALSE;
    }
    CHAR16 Character = StoredNameChar(Record, Stored, Index);
    if (Character != Name[Index]) {
      return FALSE;
    }
    if (Character == 0) {
      break;
    }
  }
  const UINT8 *StoredGuid = RecordGuid(Record, Store);
  if (StoredGuid == nullptr || MemCompare(StoredGuid, Guid, sizeof(EFI_GUID)) != 0) {
    return FALSE;
  }
  if (NameLength != nullptr) {
    *NameLength = Unit * (Index + 1);
  }
  return TRUE;
}

BOOLEAN SameVariableIdentity(const NvarHeader *RecordA, const StoreDescriptor *StoreA,
                             const NvarHeader *RecordB, const StoreDescriptor *StoreB) {
  if (RecordA == nullptr || RecordB == nullptr || StoreA == nullptr || StoreB == nullptr) {
    return FALSE;
  }
  if (((RecordA->Flags ^ RecordB->Flags) & RECORD_FLAG_ASCII_NAME) != 0 ||
      ((StoreA->StoreFlags ^ StoreB->StoreFlags) & STORE_FLAG_NON_VOLATILE) != 0) {
    return FALSE;
  }
  const UINT8 *GuidA = RecordGuid(RecordA, StoreA);
  const UINT8 *GuidB = RecordGuid(RecordB, StoreB);
  if (GuidA == nullptr || GuidB == nullptr || MemCompare(GuidA, GuidB, sizeof(EFI_GUID)) != 0) {
    return FALSE;
  }
  UINTN LengthA = 0;
  UINTN LengthB = 0;
  const UINT8 *NameA = RecordName(RecordA, &LengthA, nullptr);
  const UINT8 *NameB = RecordName(RecordB, &LengthB, nullptr);
  return NameA != nullptr && NameB != nullptr && LengthA == LengthB &&
         MemCompare(NameA, NameB, LengthA) == 0;
}
