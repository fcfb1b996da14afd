// Store copy, compaction write-back and recovery.
#include "store/compaction.h"

#include "store/copy_filters.h"
#include "store/image_changes.h"
#include "store/invariants.h"
#include "store/name_cache.h"
#include "store/scratch_pool.h"
#include "store/writer.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/pool.h"
#include "support/report.h"
#include "support/state.h"
#include "support/strings.h"
#include "uefi/guids.h"

namespace {

// Why a variable of a list of dropped ones is not in the copy.
const UINT8 DROPPED_FOR_ROOM = 1;    // the copy kept only what a firmware write needed
const UINT8 DROPPED_UNREADABLE = 2;  // its value cannot be read, nor its records carried
// The reason takes two bytes of an entry, so that the name stays aligned.
const UINTN kReasonBytes = 2;

// The source record a store copy's filter is being asked about.
DRIVER_STATE const NvarHeader *sFilteredRecord = nullptr;

const UINT8 kCommittedSignature[4] = {NVAR_SIGNATURE_0, NVAR_SIGNATURE_1, NVAR_SIGNATURE_2,
                                      NVAR_SIGNATURE_3};

EFI_STATUS LookupInCopySource(const CopyStepServices *Step, const CHAR16 *Name,
                              const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                              VOID *Data) {
  if (Step == nullptr || Step->Source == nullptr) {
    return EFI_NOT_FOUND;
  }
  return LookupAndReadVariable(Name, Guid, Attributes, DataSize, Data, Step->Source, nullptr);
}

EFI_STATUS CopyFromCopySource(const CopyStepServices *Step, const CHAR16 *Name,
                              const EFI_GUID *Guid) {
  if (Step == nullptr || Step->Source == nullptr || Step->Destination == nullptr) {
    return EFI_NOT_FOUND;
  }
  return CopyVariableIfAbsent(Name, Guid, Step->Source, Step->Destination);
}

// Records of an image walked by their Size fields, the way readers step
// over them. Stops at the end of the range or at a Size readers would not
// step over; Rest then tells where the unwalked bytes begin.
struct RecordWalk {
  const UINT8 *Start;
  UINTN Length;
  UINTN Offset;
};

// The size of the record at the walk's offset, or 0 where the walk stops.
UINTN WalkRecordSize(const RecordWalk *Walk) {
  UINTN Room = Walk->Length - Walk->Offset;
  if (Room < RECORD_MIN_SIZE) {
    return 0;
  }
  UINT16 Size = RecordSize((const NvarHeader *)(Walk->Start + Walk->Offset));
  if (Size < RECORD_MIN_SIZE || Size == RECORD_SIZE_ERASED || Size > Room) {
    return 0;
  }
  return Size;
}

// Programs the image's records over the erased store in two passes: every
// record with its signature left erased, then the GuidTable, then the
// signatures in record order. A cut in the middle thus leaves a prefix of
// committed, complete records and nothing that reads as a record with a
// partly programmed body.
BOOLEAN ProgramImage(StoreDescriptor *Store, const StoreDescriptor *Image) {
  RecordWalk Walk = {Image->FirstRecord, (UINTN)(Image->WriteCursor - Image->FirstRecord), 0};
  UINT8 *Target = Store->FirstRecord;
  UINTN TableBytes = GUID_TABLE_ENTRY_SIZE * (UINTN)Image->GuidCount;
  UINTN TableOffset = Image->StoreSize - TableBytes;

  BOOLEAN Ok = StoreBeginWrite(Store, Store->StoreBase, Store->StoreSize);
  while (Ok && Walk.Offset < Walk.Length) {
    UINTN Size = WalkRecordSize(&Walk);
    if (Size == 0) {
      // Bytes no reader reaches: copied as they are.
      Ok = StoreWrite(Store, Target + Walk.Offset, Walk.Length - Walk.Offset,
                      Walk.Start + Walk.Offset);
      break;
    }
    UINTN Body = sizeof(kCommittedSignature);
    Ok = StoreWrite(Store, Target + Walk.Offset + Body, Size - Body,
                    Walk.Start + Walk.Offset + Body);
    Walk.Offset += Size;
  }
  if (Ok) {
    Store->WriteCursor = Target + Walk.Length;
    Store->GuidCount = Image->GuidCount;
    Ok = StoreWrite(Store, Store->StoreBase + TableOffset, TableBytes,
                    Image->StoreBase + TableOffset);
  }
  for (Walk.Offset = 0; Ok && Walk.Offset < Walk.Length;) {
    UINTN Size = WalkRecordSize(&Walk);
    if (Size == 0) {
      break;
    }
    if (RecordHasSignature((const NvarHeader *)(Walk.Start + Walk.Offset))) {
      Ok =
          StoreWrite(Store, Target + Walk.Offset, sizeof(kCommittedSignature), kCommittedSignature);
    }
    Walk.Offset += Size;
  }
  StoreEndWrite(Store, Store->StoreBase, Store->StoreSize);
  return Ok;
}

// Whether an image's records and GuidTable lie inside it, apart: checked
// before the store is erased for it.
BOOLEAN ImageLayoutHolds(const StoreDescriptor *Image) {
  UINTN Base = (UINTN)Image->StoreBase;
  UINTN First = (UINTN)Image->FirstRecord;
  UINTN Cursor = (UINTN)Image->WriteCursor;
  UINTN Table = GUID_TABLE_ENTRY_SIZE * (UINTN)Image->GuidCount;
  return Image->StoreBase != nullptr && Base <= First && First <= Cursor &&
         Table <= Image->StoreSize && Cursor - Base <= Image->StoreSize - Table;
}

// After a store's image changed: enumeration restarts, the defaults stores
// follow the main image, and the name cache is refilled.
VOID RefreshViews(const StoreDescriptor *Store) {
  gStoreSet.EnumerationHint = 0;
  if (Store == gStoreSet.MainStore) {
    RepointDefaultsStores();
  }
  CacheRebuild();
}

}  // namespace

BOOLEAN MatchPatternList(const VariablePattern *List, const CHAR16 *Name, const EFI_GUID *Guid) {
  if (List == nullptr || Name == nullptr || Guid == nullptr) {
    return FALSE;
  }
  for (const VariablePattern *Row = List; Row->Name != nullptr; Row++) {
    if (!GuidEqual(&Row->Guid, Guid)) {
      continue;
    }
    if ((Row->Name[0] == u'*' && Row->Name[1] == 0) ||
        WideStrNCompare(Row->Name, Name, STRING_MAX_LENGTH) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

EFI_STATUS NewMemoryStore(StoreDescriptor *Store, UINTN Size, UINT32 HeaderLength,
                          UINT8 StoreFlags) {
  if (Store == nullptr || Size < GUID_TABLE_ENTRY_SIZE || HeaderLength > Size) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 *Slot = (UINT8 *)ScratchTake(Size);
  if (Slot == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  MemZero(Store, sizeof(*Store));
  Store->StoreBase = Slot;
  Store->StoreSize = Size;
  MemFill(Slot, Size, 0xFF);
  Store->StoreFlags = StoreFlags;
  Store->AccessOps = &MemoryStoreAccess;
  Store->HeaderLength = HeaderLength;
  ResetStoreView(Store);
  return EFI_SUCCESS;
}

namespace {

// Copies the current value of Name/Guid from Source into Destination as one
// head record, with its chain's authentication data, through a scratch
// buffer. Head is the variable's head record in Source, or null to look it
// up there once the buffer is taken.
EFI_STATUS CopyHead(const CHAR16 *Name, const EFI_GUID *Guid, const NvarHeader *Head,
                    UINTN NameLength, const StoreDescriptor *Source, StoreDescriptor *Destination) {
  UINT8 *Buffer = (UINT8 *)ScratchTake(Source->StoreSize);
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Head == nullptr) {
    Head = LookupVariableInStore(Name, Guid, &NameLength, Source);
  }
  UINT32 Attributes = 0;
  UINTN DataSize = Source->StoreSize;
  EFI_STATUS Status = ReadRecordData(Head, NameLength, &Attributes, &DataSize, Buffer, Source);
  if (!EFI_ERROR(Status)) {
    TrailerInfo Info;
    MemZero(&Info, sizeof(Info));
    CollectTrailerInfo(Head, Source, &Info);
    BOOLEAN Authenticated = (Head->Flags & RECORD_FLAG_AUTH_WRITE) != 0;
    Status = CreateVariableRecord(Name, Guid, Attributes, DataSize, Buffer, Destination, Head,
                                  Authenticated ? &Info : nullptr, nullptr, 0);
  } else if (Status == EFI_ABORTED) {
    // Its value cannot be read, but its records can be stepped over: they
    // go along as they stand, and the variable keeps what it means.
    Status = CarryRecordChain(Head, Source, Destination);
  }
  ScratchRelease(Buffer);
  return Status;
}

}  // namespace

EFI_STATUS CopyVariableIfAbsent(const CHAR16 *Name, const EFI_GUID *Guid,
                                const StoreDescriptor *Source, StoreDescriptor *Destination) {
  if (Name == nullptr || Guid == nullptr || Source == nullptr || Destination == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (LookupVariableInStore(Name, Guid, nullptr, Destination) != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  return CopyHead(Name, Guid, nullptr, 0, Source, Destination);
}

namespace {

// The variables a store copy's destination holds, for the one copy: an
// open-addressed table from the hash of a name and GUID to the destination
// record. It answers "already there" as a lookup in the destination does
// (a live head whose name and GUID match), without a walk of it.
struct CopySlot {
  UINT32 Hash;
  UINT32 Offset;  // record offset in the destination + 1; 0 for a free slot
};

struct CopyIndex {
  CopySlot *Slots;
  UINTN Capacity;  // a power of two
  StoreDescriptor *Destination;
};

UINT32 HashStep(UINT32 Hash, UINT32 Unit) { return (Hash ^ Unit) * 0x01000193u; }

UINT32 GuidHash(const UINT8 *Guid) {
  UINT32 Hash = 0x811C9DC5u;
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    Hash = HashStep(Hash, Guid[Index]);
  }
  return Hash;
}

// The hash of a name (by character value, whatever its stored form) and a
// GUID.
UINT32 NameHash(const CHAR16 *Name, const UINT8 *Guid) {
  UINT32 Hash = GuidHash(Guid);
  for (; *Name != 0; Name++) {
    Hash = HashStep(Hash, *Name);
  }
  return Hash;
}

// The same hash of a record's stored name and GUID; FALSE when no lookup
// can match the record (its name or GUID cannot be read).
BOOLEAN RecordHash(const NvarHeader *Record, const StoreDescriptor *Store, UINT32 *Hash) {
  UINTN Characters = 0;
  const UINT8 *Name = RecordName(Record, nullptr, &Characters);
  const UINT8 *Guid = RecordGuid(Record, Store);
  if (Name == nullptr || Guid == nullptr) {
    return FALSE;
  }
  UINT32 Value = GuidHash(Guid);
  for (UINTN Index = 0; Index < Characters; Index++) {
    Value = HashStep(Value, StoredNameChar(Record, Name, Index));
  }
  *Hash = Value;
  return TRUE;
}

// Walks the live heads of Store as lookups do. *Reaches tells whether the
// walk ends exactly at WriteCursor, so that it will also find every record
// appended there.
UINTN CountLiveVariables(const StoreDescriptor *Store, BOOLEAN *Reaches) {
  UINTN Count = 0;
  UINTN Position = (UINTN)Store->FirstRecord;
  UINTN Cursor = (UINTN)Store->WriteCursor;
  while (Position < Cursor) {
    const NvarHeader *Record = (const NvarHeader *)Position;
    if (RecordIsValid(Record, Store)) {
      Count += RecordIsLiveHead(Record) ? 1 : 0;
    } else {
      UINTN Room = Cursor - Position;
      UINT16 Size = Room < RECORD_MIN_SIZE ? 0 : RecordSize(Record);
      if (Size < RECORD_MIN_SIZE || Size == RECORD_SIZE_ERASED || Size > Room) {
        break;
      }
    }
    Position += RecordSize(Record);
  }
  if (Reaches != nullptr) {
    *Reaches = Position == Cursor;
  }
  return Count;
}

VOID CopyIndexAdd(CopyIndex *Index, const NvarHeader *Record, UINT32 Hash) {
  UINTN Mask = Index->Capacity - 1;
  UINTN Slot = Hash & Mask;
  while (Index->Slots[Slot].Offset != 0) {
    Slot = (Slot + 1) & Mask;
  }
  Index->Slots[Slot].Hash = Hash;
  Index->Slots[Slot].Offset = (UINT32)((UINTN)Record - (UINTN)Index->Destination->StoreBase + 1);
}

// Builds the index of Destination with room for every variable of Source
// too. FALSE (no index: the copy looks variables up by walking the
// destination) when its memory is not granted or the destination is not
// one whose appended records a walk finds.
BOOLEAN CopyIndexCreate(CopyIndex *Index, const StoreDescriptor *Source,
                        StoreDescriptor *Destination) {
  Index->Slots = nullptr;
  BOOLEAN Reaches = FALSE;
  UINTN Held = CountLiveVariables(Destination, &Reaches);
  if (!Reaches || Destination->StoreSize >= 0xFFFFFFFFull) {
    return FALSE;
  }
  UINTN Entries = Held + CountLiveVariables(Source, nullptr);
  UINTN Capacity = 64;
  while (Capacity < Entries + Entries / 2) {
    Capacity *= 2;
  }
  Index->Slots = (CopySlot *)PageAllocate(Capacity * sizeof(CopySlot));
  if (Index->Slots == nullptr) {
    return FALSE;
  }
  MemZero(Index->Slots, Capacity * sizeof(CopySlot));
  Index->Capacity = Capacity;
  Index->Destination = Destination;
  for (NvarHeader *Record = FirstLiveVariable(Destination); Record != nullptr;
       Record = NextLiveVariable(Record, Destination)) {
    UINT32 Hash = 0;
    if (RecordHash(Record, Destination, &Hash)) {
      CopyIndexAdd(Index, Record, Hash);
    }
  }
  return TRUE;
}

VOID CopyIndexFree(CopyIndex *Index) {
  if (Index->Slots != nullptr) {
    PageFree(Index->Slots, Index->Capacity * sizeof(CopySlot));
    Index->Slots = nullptr;
  }
}

BOOLEAN CopyIndexHolds(const CopyIndex *Index, const CHAR16 *Name, const EFI_GUID *Guid,
                       UINT32 Hash) {
  UINTN Mask = Index->Capacity - 1;
  for (UINTN Slot = Hash & Mask; Index->Slots[Slot].Offset != 0; Slot = (Slot + 1) & Mask) {
    const CopySlot *Entry = &Index->Slots[Slot];
    NvarHeader *Record = (NvarHeader *)(Index->Destination->StoreBase + Entry->Offset - 1);
    if (Entry->Hash == Hash && RecordIsLiveHead(Record) &&
        MatchRecordName(Record, Name, Guid, nullptr, Index->Destination)) {
      return TRUE;
    }
  }
  return FALSE;
}

// CopyVariableIfAbsent for the live head Head of Source, which the copy
// reached in source order: the first head of Name/Guid there, the one a
// lookup in Source finds (a later one is already in the destination).
EFI_STATUS CopyRecordIfAbsent(const CHAR16 *Name, const EFI_GUID *Guid, const NvarHeader *Head,
                              UINTN NameLength, const StoreDescriptor *Source,
                              StoreDescriptor *Destination, CopyIndex *Index) {
  UINT32 Hash = NameHash(Name, (const UINT8 *)Guid);
  if (CopyIndexHolds(Index, Name, Guid, Hash)) {
    return EFI_ALREADY_STARTED;
  }
  NvarHeader *Copied = (NvarHeader *)Destination->WriteCursor;
  EFI_STATUS Status = CopyHead(Name, Guid, Head, NameLength, Source, Destination);
  if (Status == EFI_SUCCESS) {
    CopyIndexAdd(Index, Copied, Hash);
  }
  return Status;
}

}  // namespace

EFI_STATUS CopyStore(StoreDescriptor *Source, StoreDescriptor *Destination, CopyFilter Filter,
                     const VOID *Context, CopyExtraStep Step) {
  if (Source == nullptr || Destination == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  STORE_INVARIANT(StoreViewIsSane(Source));
  STORE_INVARIANT(StoreViewIsSane(Destination));
  CHAR16 *Name = (CHAR16 *)ScratchTake(Source->StoreSize);
  if (Name == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyIndex Index = {};
  BOOLEAN Indexed = CopyIndexCreate(&Index, Source, Destination);
  EFI_GUID Guid;
  MemZero(&Guid, sizeof(Guid));
  EFI_STATUS Status = EFI_SUCCESS;
  // One walk of the source's live variables, in the order its enumeration
  // lists them: names that do not end inside their record and GUIDs outside
  // the image are left out as the enumeration leaves them.
  NvarHeader *Listed = nullptr;  // the last one listed when the copy stops early
  BOOLEAN Stopped = FALSE;
  for (NvarHeader *Record = FirstLiveVariable(Source); Record != nullptr;
       Record = NextLiveVariable(Record, Source)) {
    UINTN Characters = 0;
    UINTN NameLength = 0;
    const UINT8 *Stored = RecordName(Record, &NameLength, &Characters);
    const UINT8 *StoredGuid = RecordGuid(Record, Source);
    if (Stored == nullptr || StoredGuid == nullptr) {
      continue;
    }
    if (sizeof(CHAR16) * (Characters + 1) > Source->StoreSize) {
      Status = EFI_BUFFER_TOO_SMALL;  // the name buffer cannot take it
      Stopped = TRUE;
      break;
    }
    for (UINTN Char = 0; Char < Characters; Char++) {
      Name[Char] = StoredNameChar(Record, Stored, Char);
    }
    Name[Characters] = 0;
    MemCopy(&Guid, StoredGuid, sizeof(Guid));
    Listed = Record;
    sFilteredRecord = Record;
    BOOLEAN Taken = Filter == nullptr || Filter(Context, Name, &Guid);
    sFilteredRecord = nullptr;
    if (!Taken) {
      continue;
    }
    Status = Indexed
                 ? CopyRecordIfAbsent(Name, &Guid, Record, NameLength, Source, Destination, &Index)
                 : CopyVariableIfAbsent(Name, &Guid, Source, Destination);
    // A variable whose data cannot be located (EFI_ABORTED) is lost on its
    // own: the copy goes on without it, and the caller tells what it lost.
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND && Status != EFI_ALREADY_STARTED &&
        Status != EFI_ABORTED) {
      Stopped = TRUE;
      break;
    }
  }
  // As a walk through the enumeration leaves it.
  Source->LastFound = Stopped ? Listed : nullptr;
  if (Indexed) {
    CopyIndexFree(&Index);
  }
  if (Status == EFI_NOT_FOUND || Status == EFI_ALREADY_STARTED || Status == EFI_ABORTED) {
    Status = EFI_SUCCESS;
  }
  if (Status == EFI_SUCCESS && Step != nullptr) {
    const CopyStepServices Services = {Source, Destination, LookupInCopySource, CopyFromCopySource};
    Status = Step(&Services);
  }
  ScratchRelease(Name);
  STORE_INVARIANT(StoreViewIsSane(Destination));
  return Status;
}

const NvarHeader *CopyFilterRecord(VOID) { return sFilteredRecord; }

EFI_STATUS CopyIntoFreshImage(StoreDescriptor *Source, CopyFilter Filter, const VOID *Context,
                              StoreDescriptor *Fresh, CopyExtraStep Step) {
  if (Source == nullptr || Fresh == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status =
      NewMemoryStore(Fresh, Source->StoreSize, Source->HeaderLength, Source->StoreFlags);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = CopyStore(Source, Fresh, Filter, Context, Step);
  if (EFI_ERROR(Status)) {
    ScratchRelease(Fresh->StoreBase);
    MemZero(Fresh, sizeof(*Fresh));
    return Status;
  }
  STORE_INVARIANT(CompactedStoreIsSane(Fresh));
  return Status;
}

EFI_STATUS WriteBackImage(StoreDescriptor *Store, StoreDescriptor *Image) {
  if (Store == nullptr || Image == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Store->AccessOps == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (Image->StoreSize != Store->StoreSize || Image->HeaderLength != Store->HeaderLength ||
      !ImageLayoutHolds(Image)) {
    return EFI_INVALID_PARAMETER;
  }
  STORE_INVARIANT(StoreViewIsSane(Store));
  STORE_INVARIANT(StoreViewIsSane(Image));
  // From here on the image is rewritten, its headers included.
  NoteImageRewritten(Store->StoreBase);
  EFI_STATUS Erased = StoreEraseStore(Store);
  if (EFI_ERROR(Erased)) {
    return Erased;
  }
  ResetStoreView(Store);
  EFI_STATUS Status;
  if (Erased == STORE_STATUS_MOVED_TO_SPARE) {
    // The spare holds only headers: it is filled variable by variable.
    Status = CopyStore(Image, Store, nullptr, nullptr, nullptr);
  } else {
    Status = ProgramImage(Store, Image) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  }
  EFI_STATUS Completed = StoreCompleteUpdate(Store, EFI_ERROR(Status));
  if (!EFI_ERROR(Status) && EFI_ERROR(Completed)) {
    StoreCompleteUpdate(Store, TRUE);
    Status = Completed;
  }
  // The image was rewritten whatever the outcome: no view may keep
  // pointing at records of the old content.
  RefreshViews(Store);
  STORE_INVARIANT(StoreViewIsSane(Store));
  return Status;
}

EFI_STATUS RecoverStore(StoreDescriptor *Store, StoreRecovery *Recovery) {
  StoreRecovery Unused;
  if (Recovery == nullptr) {
    Recovery = &Unused;
  }
  *Recovery = STORE_RECOVERY_NONE;
  if (Store == nullptr || Store->AccessOps == nullptr) {
    return EFI_UNSUPPORTED;
  }
  STORE_INVARIANT(StoreViewIsSane(Store));
  EFI_STATUS Verified = StoreVerify(Store);
  if (Verified == EFI_SUCCESS) {
    return EFI_SUCCESS;
  }
  BOOLEAN MediaChanged = Verified == EFI_MEDIA_CHANGED;

  StoreDescriptor Snapshot;
  EFI_STATUS Status =
      NewMemoryStore(&Snapshot, Store->StoreSize, Store->HeaderLength, Store->StoreFlags);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  MemCopy(Snapshot.StoreBase, Store->StoreBase, Store->StoreSize);
  ResetStoreView(&Snapshot);
  ScanStoreTail(&Snapshot);

  UINT32 HeaderLength = Store->HeaderLength;
  NoteImageRewritten(Store->StoreBase);
  EFI_STATUS Reloaded = StoreReload(Store, FALSE, &HeaderLength);
  if (EFI_ERROR(Reloaded)) {
    ScratchRelease(Snapshot.StoreBase);
    return Reloaded;
  }
  if (Reloaded == STORE_STATUS_RELOADED) {
    MediaChanged = FALSE;
  }
  Store->HeaderLength = HeaderLength;
  ResetStoreView(Store);
  ScanStoreTail(Store);

  if (MediaChanged) {
    Status = CopyStore(&Snapshot, Store, MatchAnyFilter, PreserveFilters, BootOptionCopyStep);
  } else {
    Status = CopyStore(&Snapshot, Store, nullptr, nullptr, nullptr);
  }
  if (EFI_ERROR(Status)) {
    Status = WriteBackImage(Store, &Snapshot);
  }
  ScratchRelease(Snapshot.StoreBase);
  STORE_INVARIANT(StoreViewIsSane(Store));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  RefreshViews(Store);
  *Recovery = MediaChanged ? STORE_RECOVERY_MEDIA_CHANGED : STORE_RECOVERY_RELOADED;
  return EFI_SUCCESS;
}

UINT8 *CollectDroppedVariables(StoreDescriptor *Store, StoreDescriptor *Fresh, UINTN Added,
                               UINTN *Size) {
  *Size = 0;
  UINTN Room = 0, Named = 0, Kept = 0;
  for (NvarHeader *Record = FirstLiveVariable(Store); Record != nullptr;
       Record = NextLiveVariable(Record, Store)) {
    UINTN Characters = 0;
    if (RecordName(Record, nullptr, &Characters) != nullptr &&
        RecordGuid(Record, Store) != nullptr) {
      Room += kReasonBytes + sizeof(EFI_GUID) + sizeof(CHAR16) * (Characters + 1);
      Named++;
    }
  }
  for (NvarHeader *Record = FirstLiveVariable(Fresh); Record != nullptr;
       Record = NextLiveVariable(Record, Fresh)) {
    Kept++;
  }
  // A copy keeps each variable once: as many in the copy, none left out.
  if (Kept >= Named + Added) return nullptr;
  // What the copy holds, by name and GUID: one walk of each image.
  // (Without memory for the index, a lookup in the copy for each.)
  CopyIndex Index = {};
  BOOLEAN Indexed = CopyIndexCreate(&Index, Fresh, Fresh);
  UINT8 *List = Room != 0 ? (UINT8 *)PoolAllocate(Room) : nullptr;
  if (List == nullptr) {
    if (Indexed) CopyIndexFree(&Index);
    return nullptr;
  }
  UINTN Used = 0;
  for (NvarHeader *Record = FirstLiveVariable(Store); Record != nullptr;
       Record = NextLiveVariable(Record, Store)) {
    UINTN Characters = 0;
    const UINT8 *Stored = RecordName(Record, nullptr, &Characters);
    const UINT8 *Guid = RecordGuid(Record, Store);
    if (Stored == nullptr || Guid == nullptr) continue;
    UINT8 *Entry = List + Used;
    UINTN NameLength = 0;
    RecordName(Record, &NameLength, nullptr);
    Entry[0] = LatestDataOf(Record, NameLength, Store, nullptr) == nullptr ? DROPPED_UNREADABLE
                                                                           : DROPPED_FOR_ROOM;
    Entry[1] = 0;
    MemCopy(Entry + kReasonBytes, Guid, sizeof(EFI_GUID));
    CHAR16 *Name = (CHAR16 *)(Entry + kReasonBytes + sizeof(EFI_GUID));
    for (UINTN At = 0; At < Characters; At++) {
      Name[At] = StoredNameChar(Record, Stored, At);
    }
    Name[Characters] = 0;
    EFI_GUID Vendor;
    MemCopy(&Vendor, Guid, sizeof(Vendor));
    UINTN Length = 0;
    BOOLEAN Held = Indexed ? CopyIndexHolds(&Index, Name, &Vendor, NameHash(Name, Guid))
                           : LookupVariableInStore(Name, &Vendor, &Length, Fresh) != nullptr;
    if (!Held) {
      Used += kReasonBytes + sizeof(EFI_GUID) + sizeof(CHAR16) * (Characters + 1);
    }
  }
  if (Indexed) CopyIndexFree(&Index);
  if (Used == 0) {
    PoolFree(List);
    return nullptr;
  }
  *Size = Used;
  return List;
}

VOID ReportDroppedVariables(UINT8 *List, UINTN Size, const CHAR16 *For) {
  for (UINTN At = 0; At < Size;) {
    const CHAR16 *Name = (const CHAR16 *)(List + At + kReasonBytes + sizeof(EFI_GUID));
    EFI_GUID Guid;
    MemCopy(&Guid, List + At + kReasonBytes, sizeof(Guid));
    ReportVariableDropped(Name, &Guid, List[At] == DROPPED_FOR_ROOM ? For : nullptr);
    At += kReasonBytes + sizeof(EFI_GUID) + sizeof(CHAR16) * (WideStrNLength(Name, Size) + 1);
  }
  if (List != nullptr) PoolFree(List);
}
