#include "store/census.h"

#include "store/compaction.h"
#include "store/quota.h"
#include "store/scratch_pool.h"
#include "store/writer.h"
#include "support/memory.h"
#include "support/state.h"

namespace {

const UINT32 kNoGuidKey = GUID_TABLE_MAX_ENTRIES;
const UINT32 kAuthAttributes =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

struct Census {
  const StoreDescriptor *Store;  // null for a free entry
  const UINT8 *Base;
  UINT64 Size;
  const UINT8 *First;
  const UINT8 *Cursor;
  UINT64 RecordBytes;  // of the compacted copy, from its first record to its cursor
  UINT64 Room;         // from the copy's first record to the bottom of an empty GuidTable
  UINT32 GuidCount;    // entries the copy's GuidTable would hold
  UINT64 QuotaBytes;   // of the copy's records that the quota counts
  UINT64 BootBytes;    // of the copy's records that the boot room holds
  UINT32 Records[GUID_TABLE_MAX_ENTRIES];  // by the store's GuidTable entry
};

// The main and the volatile store.
#define CENSUS_ENTRIES 2u
DRIVER_STATE Census sCensus[CENSUS_ENTRIES] = {};
DRIVER_STATE UINT32 sNextCensus = 0;

Census *EntryOf(const StoreDescriptor *Store) {
  for (UINT32 Index = 0; Index < CENSUS_ENTRIES; Index++) {
    if (sCensus[Index].Store == Store) {
      return &sCensus[Index];
    }
  }
  return nullptr;
}

// The entry of Store when it stands for the store's current state.
Census *CurrentEntry(const StoreDescriptor *Store) {
  Census *Entry = Store != nullptr ? EntryOf(Store) : nullptr;
  if (Entry == nullptr || Entry->Base != Store->StoreBase || Entry->Size != Store->StoreSize ||
      Entry->First != Store->FirstRecord || Entry->Cursor != Store->WriteCursor) {
    return nullptr;
  }
  return Entry;
}

VOID Stamp(Census *Entry, const StoreDescriptor *Store) {
  Entry->Store = Store;
  Entry->Base = Store->StoreBase;
  Entry->Size = Store->StoreSize;
  Entry->First = Store->FirstRecord;
  Entry->Cursor = Store->WriteCursor;
}

// The index of the first GuidTable entry of Store holding Guid, or
// kNoGuidKey.
UINT32 GuidKeyOf(const StoreDescriptor *Store, const UINT8 *Guid) {
  UINTN Count = Store->GuidCount;
  if (Count > GUID_TABLE_MAX_ENTRIES) Count = GUID_TABLE_MAX_ENTRIES;
  if (Count > Store->StoreSize / GUID_TABLE_ENTRY_SIZE)
    Count = Store->StoreSize / GUID_TABLE_ENTRY_SIZE;
  for (UINTN Index = 0; Index < Count; Index++) {
    if (MemCompare(Store->GuidTableTop - GUID_TABLE_ENTRY_SIZE * Index, Guid, sizeof(EFI_GUID)) ==
        0) {
      return (UINT32)Index;
    }
  }
  return kNoGuidKey;
}

// What the copy of a compaction writes for the live head Head of Store: a
// head record of the name in 8 bits when every character fits, the GUID
// in the record when the head has it there, the current value and the
// head trailer of an authenticated variable. Nothing for a variable whose
// value cannot be located, which the copy leaves out.
// Known (optional): the same variable's share before the write, whose
// answer to the quota (a matter of its name alone) stands.
VOID ShareOf(const StoreDescriptor *Store, const NvarHeader *Head, CensusShare *Share,
             const CensusShare *Known = nullptr) {
  Share->Counted = TRUE;
  Share->Bytes = 0;
  Share->GuidKey = kNoGuidKey;
  Share->Quota = FALSE;
  Share->Boot = FALSE;
  Share->Held = Head != nullptr;
  if (Head == nullptr) {
    return;
  }
  if (Known != nullptr && Known->Held) {
    Share->Quota = Known->Quota;
    Share->Boot = Known->Boot;
  } else {
    UINT8 Classes = QuotaClassesOfRecord(Head, Store);
    Share->Quota = (Classes & QUOTA_CLASS_SHARE) != 0;
    Share->Boot = (Classes & QUOTA_CLASS_BOOT_ROOM) != 0;
  }
  UINTN NameLength = 0;
  UINTN Characters = 0;
  const UINT8 *Name = RecordName(Head, &NameLength, &Characters);
  UINT32 Attributes = 0;
  UINTN DataSize = 0;
  if (Name == nullptr || RecordAttributes(Head, Store, &Attributes) != EFI_SUCCESS) {
    return;
  }
  if (LatestDataOf(Head, NameLength, Store, &DataSize) == nullptr) {
    // Carried as it stands, its GUID entry too.
    BOOLEAN Full = (Head->Flags & RECORD_FLAG_FULL_GUID) != 0;
    const UINT8 *Guid = Full ? nullptr : RecordGuid(Head, Store);
    Share->GuidKey = Guid != nullptr ? GuidKeyOf(Store, Guid) : kNoGuidKey;
    if (!Full && Share->GuidKey == kNoGuidKey) {
      Share->Counted = FALSE;
      return;
    }
    Share->Bytes = CarriedChainBytes(Head, Store);
    return;
  }
  BOOLEAN EightBit = TRUE;
  for (UINTN Index = 0; Index < Characters && EightBit; Index++) {
    EightBit = StoredNameChar(Head, Name, Index) <= 0xFF;
  }
  BOOLEAN FullGuid = (Head->Flags & RECORD_FLAG_FULL_GUID) != 0;
  UINT64 Bytes = sizeof(NvarHeader) + (FullGuid ? sizeof(EFI_GUID) : 1) +
                 (EightBit ? Characters + 1 : 2 * (Characters + 1)) + DataSize +
                 ((Attributes & kAuthAttributes) != 0 ? TRAILER_SIZE_HEAD : 0);
  if (Bytes > RECORD_MAX_SIZE) {
    Share->Counted = FALSE;  // the copy itself would fail
    return;
  }
  if (!FullGuid) {
    const UINT8 *Guid = RecordGuid(Head, Store);
    Share->GuidKey = Guid != nullptr ? GuidKeyOf(Store, Guid) : kNoGuidKey;
    if (Share->GuidKey == kNoGuidKey) {
      Share->Counted = FALSE;
      return;
    }
  }
  Share->Bytes = Bytes;
}

// Takes the census of Store from a compacted copy.
EFI_STATUS Take(StoreDescriptor *Store, Census **Taken) {
  StoreDescriptor Fresh;
  MemZero(&Fresh, sizeof(Fresh));
  EFI_STATUS Status = CopyIntoFreshImage(Store, nullptr, nullptr, &Fresh, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Census *Entry = EntryOf(Store);
  if (Entry == nullptr) {
    Entry = &sCensus[sNextCensus];
    sNextCensus = (sNextCensus + 1) % CENSUS_ENTRIES;
  }
  MemZero(Entry, sizeof(*Entry));
  Stamp(Entry, Store);
  Entry->RecordBytes = (UINT64)(Fresh.WriteCursor - Fresh.FirstRecord);
  Entry->Room = (UINT64)(Fresh.GuidTableTop + GUID_TABLE_ENTRY_SIZE - Fresh.FirstRecord);
  Entry->GuidCount = Fresh.GuidCount;
  for (NvarHeader *Record = FirstLiveVariable(&Fresh); Record != nullptr;
       Record = NextLiveVariable(Record, &Fresh)) {
    const UINT8 *Guid = RecordGuid(Record, &Fresh);
    UINT32 Key = (Record->Flags & RECORD_FLAG_FULL_GUID) == 0 && Guid != nullptr
                     ? GuidKeyOf(Store, Guid)
                     : kNoGuidKey;
    if (Key != kNoGuidKey) Entry->Records[Key]++;
    UINT8 Classes = QuotaClassesOfRecord(Record, &Fresh);
    if (Classes == 0) continue;
    UINT64 Bytes = CarriedChainBytes(Record, &Fresh);
    if ((Classes & QUOTA_CLASS_SHARE) != 0) Entry->QuotaBytes += Bytes;
    if ((Classes & QUOTA_CLASS_BOOT_ROOM) != 0) Entry->BootBytes += Bytes;
  }
  ScratchRelease(Fresh.StoreBase);
  *Taken = Entry;
  return EFI_SUCCESS;
}

VOID Measure(const Census *Entry, CompactionMeasure *Measure) {
  UINT64 Table = (UINT64)GUID_TABLE_ENTRY_SIZE * Entry->GuidCount;
  Measure->RecordBytes = Entry->RecordBytes;
  Measure->FreeBytes =
      Entry->Room >= Table + Entry->RecordBytes ? Entry->Room - Table - Entry->RecordBytes : 0;
  Measure->GuidCount = (UINT16)Entry->GuidCount;
  Measure->QuotaBytes = Entry->QuotaBytes;
  Measure->BootBytes = Entry->BootBytes;
}

}  // namespace

EFI_STATUS StoreCensus(StoreDescriptor *Store, CompactionMeasure *Measure) {
  if (Store == nullptr || Measure == nullptr) return EFI_INVALID_PARAMETER;
  Census *Entry = CurrentEntry(Store);
  if (Entry == nullptr) {
    EFI_STATUS Status = Take(Store, &Entry);
    if (EFI_ERROR(Status)) return Status;
  }
  ::Measure(Entry, Measure);
  return EFI_SUCCESS;
}

VOID CensusBefore(StoreDescriptor *Store, const NvarHeader *Head, CensusShare *Share) {
  if (CurrentEntry(Store) == nullptr) {
    Share->Counted = FALSE;
    return;
  }
  ShareOf(Store, Head, Share);
}

VOID CensusTake(StoreDescriptor *Store) {
  Census *Entry = nullptr;
  if (Store != nullptr && CurrentEntry(Store) == nullptr) {
    Take(Store, &Entry);  // without a free slot the next question takes it
  }
}

VOID CensusAfter(StoreDescriptor *Store, const CHAR16 *Name, const EFI_GUID *Guid,
                 const CensusShare *Before, EFI_STATUS Status) {
  if (Store == nullptr) return;
  Census *Entry = EntryOf(Store);
  // The entry must still stand for the store as it was before the write,
  // but for the cursor: a write-back or a reload in between dropped it.
  // A new defaults image changes which variables have a default, and with
  // it what the quota counts: the next question takes the census again.
  BOOLEAN Follows = Entry != nullptr && Before->Counted && Status != EFI_DEVICE_ERROR &&
                    !IsDefaultsVariable(Name, Guid) &&
                    Entry->Base == Store->StoreBase && Entry->Size == Store->StoreSize &&
                    Entry->First == Store->FirstRecord;
  if (Follows && EFI_ERROR(Status) && Entry->Cursor == Store->WriteCursor) {
    return;  // nothing was written
  }
  if (Follows) {
    NvarHeader *Head = nullptr;
    StoreDescriptor *Writable = nullptr;
    BOOLEAN Found = LookupVariableInSet(Name, Guid, nullptr, nullptr, nullptr, nullptr, &Head,
                                        nullptr, &Writable);
    CensusShare After;
    ShareOf(Store, Found && Writable == Store ? Head : nullptr, &After, Before);
    // A GUID the copy's table does not hold yet could find it full, and be
    // stored in the record instead: the census then takes a copy again.
    BOOLEAN NewEntry = After.GuidKey != kNoGuidKey && Entry->Records[After.GuidKey] == 0 &&
                       After.GuidKey != Before->GuidKey;
    if (After.Counted && !(NewEntry && Entry->GuidCount + 1 >= GUID_TABLE_MAX_ENTRIES)) {
      if (Before->GuidKey != kNoGuidKey && --Entry->Records[Before->GuidKey] == 0)
        Entry->GuidCount--;
      if (After.GuidKey != kNoGuidKey && Entry->Records[After.GuidKey]++ == 0) Entry->GuidCount++;
      Entry->RecordBytes = Entry->RecordBytes - Before->Bytes + After.Bytes;
      UINT64 Left = Before->Quota ? Before->Bytes : 0;
      Entry->QuotaBytes = (Entry->QuotaBytes > Left ? Entry->QuotaBytes - Left : 0) +
                          (After.Quota ? After.Bytes : 0);
      UINT64 Boot = Before->Boot ? Before->Bytes : 0;
      Entry->BootBytes = (Entry->BootBytes > Boot ? Entry->BootBytes - Boot : 0) +
                         (After.Boot ? After.Bytes : 0);
      Stamp(Entry, Store);
      return;
    }
  }
  // Lost (a compaction wrote the store back), or it could not follow: the
  // next question takes it again, so that the request that compacted
  // does not also pay for a copy.
  ForgetCensus(Store);
}

VOID ForgetCensus(const StoreDescriptor *Store) {
  Census *Entry = Store != nullptr ? EntryOf(Store) : nullptr;
  if (Entry != nullptr) MemZero(Entry, sizeof(*Entry));
}
