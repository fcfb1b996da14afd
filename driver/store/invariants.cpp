#include "store/invariants.h"

#include "store/writer.h"

BOOLEAN StoreViewIsSane(const StoreDescriptor *Store) {
  if (Store == nullptr || Store->StoreBase == nullptr) return FALSE;
  UINTN Base = (UINTN)Store->StoreBase;
  UINTN Size = (UINTN)Store->StoreSize;
  // A 64-bit StoreSize that does not fit in UINTN fails here, and so does an image for which Base
  // + Size would wrap.
  if ((UINT64)Size != Store->StoreSize || Size > ~(UINTN)0 - Base) return FALSE;
  UINTN End = Base + Size;
  if ((UINTN)Store->GuidTableTop != End - GUID_TABLE_ENTRY_SIZE) return FALSE;
  UINTN First = (UINTN)Store->FirstRecord;
  UINTN Cursor = (UINTN)Store->WriteCursor;
  UINTN Header = Store->HeaderLength < Size ? Store->HeaderLength : Size;
  if (First < Base + Header || First > Cursor || Cursor > End) return FALSE;
  if (Store->GuidCount > GUID_TABLE_MAX_ENTRIES) return FALSE;
  UINTN Found = (UINTN)Store->LastFound;
  return Store->LastFound == nullptr || (Found >= First && Found < Cursor);
}

BOOLEAN CommittedRecordIsSane(const StoreDescriptor *Store, const NvarHeader *Record, UINTN Size) {
  if (!StoreViewIsSane(Store) || RecordBytes(Record) + Size != Store->WriteCursor ||
      Store->LastRecordSpan != Size || !RecordIsValid(Record, Store)) {
    return FALSE;
  }
  UINTN Reserved = GUID_TABLE_ENTRY_SIZE * (UINTN)Store->GuidCount + STORE_FREE_MARGIN;
  UINTN Used = (UINTN)(Store->WriteCursor - Store->StoreBase);
  return Reserved <= Store->StoreSize && Used <= Store->StoreSize - Reserved;
}

namespace {

BOOLEAN ValueLocatable(const NvarHeader *Head, const StoreDescriptor *Store) {
  UINTN NameLength = 0;
  return RecordName(Head, &NameLength, nullptr) != nullptr &&
         LatestDataOf(Head, NameLength, Store, nullptr) != nullptr;
}

}  // namespace

BOOLEAN CompactedStoreIsSane(const StoreDescriptor *Store) {
  if (!StoreViewIsSane(Store) || !IsStoreConsistent(Store)) return FALSE;
  const UINT8 *At = Store->FirstRecord;
  while (At < Store->WriteCursor) {
    const NvarHeader *Record = (const NvarHeader *)At;
    if (!RecordIsValid(Record, Store) || (Record->Flags & RECORD_FLAG_VALID) == 0 ||
        (Record->Flags & RECORD_FLAG_DATA_ONLY) != 0) {
      return FALSE;
    }
    if (RecordNext(Record) != RECORD_NEXT_NONE || !ValueLocatable(Record, Store)) {
      // A variable whose value cannot be read is carried as it stood: its
      // chain follows it, each record linked to the next.
      if (ValueLocatable(Record, Store)) return FALSE;
      while (RecordNext(Record) != RECORD_NEXT_NONE) {
        if (RecordNext(Record) != RecordSize(Record)) return FALSE;
        At += RecordSize(Record);
        Record = (const NvarHeader *)At;
        if (At >= Store->WriteCursor || !RecordIsValid(Record, Store)) return FALSE;
      }
    }
    At += RecordSize(Record);
  }
  return At == Store->WriteCursor;
}
