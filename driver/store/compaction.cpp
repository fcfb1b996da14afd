// Store copy, compaction write-back and recovery.
#include "store/compaction.h"

#include "flash/store_access.h"
#include "services/copy_filters.h"
#include "store/name_cache.h"
#include "store/scratch_pool.h"
#include "store/writer.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/report.h"
#include "support/state.h"
#include "support/strings.h"
#include "uefi/guids.h"

const VariablePattern EssentialVariableTable[] = {
    {u"KEK", EFI_GUID_INIT(0x8BE4DF61, 0x93CA, 0x11D2, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C)},
    {u"PK", EFI_GUID_INIT(0x8BE4DF61, 0x93CA, 0x11D2, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C)},
    {u"*", EFI_GUID_INIT(0xD719B2CB, 0x3D3A, 0x4596, 0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F)},
    {u"SecureBootSetup",
     EFI_GUID_INIT(0x7B59104A, 0xC00D, 0x4158, 0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15)},
    {u"*", EFI_GUID_INIT(0x77FA9ABD, 0x0359, 0x4D32, 0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B)},
    {u"ConIn", EFI_GUID_INIT(0x8BE4DF61, 0x93CA, 0x11D2, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C)},
    {u"ConOut", EFI_GUID_INIT(0x8BE4DF61, 0x93CA, 0x11D2, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C)},
    {u"MemoryOverwriteRequestControl",
     EFI_GUID_INIT(0xE20939BE, 0x32D4, 0x41BE, 0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29)},
    {u"MemoryOverwriteRequestControlLock",
     EFI_GUID_INIT(0xBB983CCF, 0x151D, 0x40E1, 0xA0, 0x7B, 0x4A, 0x17, 0xBE, 0x16, 0x82, 0x92)},
    {u"*", EFI_GUID_INIT(0x2FE2CBFC, 0xB9AA, 0x4A93, 0xAB, 0x5B, 0x40, 0x17, 0x3B, 0x58, 0x1C, 0x42)},
    {u"*", EFI_GUID_INIT(0x86A885EE, 0xD71E, 0x2ED6, 0x0F, 0xC1, 0x9D, 0x6C, 0xCC, 0x96, 0x77, 0xEB)},
    {u"HiiDBSize", EFI_GUID_INIT(0x1B838190, 0x4625, 0x4EAD, 0xAB, 0xC9, 0xCD, 0x5E, 0x6A, 0xF1, 0x8F, 0xE0)},
    {u"TlsCaCertificate",
     EFI_GUID_INIT(0xFD2340D0, 0x3DAB, 0x4349, 0xA6, 0xC7, 0x3B, 0x4F, 0x12, 0xB4, 0x8E, 0xAE)},
    {u"DeploymentModeNv",
     EFI_GUID_INIT(0x97E8965F, 0xC761, 0x4F48, 0xB6, 0xE4, 0x9F, 0xFA, 0x9C, 0xB2, 0xA2, 0xD6)},
    {u"VendorKeysNv", EFI_GUID_INIT(0x550E42E1, 0xB6FA, 0x4E99, 0xBB, 0xD9, 0x1A, 0x90, 0x1F, 0x00, 0x1D, 0x7A)},
    {u"KovaSecureVerifyKey",
     EFI_GUID_INIT(0xE9ED4E6B, 0x279B, 0x4FBF, 0x82, 0xE6, 0xBD, 0xFC, 0xCA, 0xC5, 0x4F, 0xF9)},
    {u"SaveZORUIBSetup",
     EFI_GUID_INIT(0x7517573A, 0x796D, 0x4856, 0x9E, 0x1C, 0x86, 0xF0, 0x33, 0xB5, 0x06, 0xFA)},
    {nullptr, {}},
};

const VariablePattern EssentialGuidTable[] = {
    {u"*", EFI_GUID_INIT(0x01368881, 0xC4AD, 0x4B1D, 0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B)},
    {nullptr, {}},
};

// The source and destination of the store copy whose extra step runs, set
// for the duration of the step only.
DRIVER_STATE StoreDescriptor *gCopySource = nullptr;
DRIVER_STATE StoreDescriptor *gCopyDestination = nullptr;

namespace {

const UINT8 kCommittedSignature[4] = {NVAR_SIGNATURE_0, NVAR_SIGNATURE_1, NVAR_SIGNATURE_2,
                                      NVAR_SIGNATURE_3};

EFI_STATUS LookupInCopySource(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                              UINTN *DataSize, VOID *Data) {
  if (gCopySource == nullptr) {
    return EFI_NOT_FOUND;
  }
  return LookupAndReadVariable(Name, Guid, Attributes, DataSize, Data, gCopySource, nullptr);
}

EFI_STATUS CopyFromCopySource(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (gCopySource == nullptr || gCopyDestination == nullptr) {
    return EFI_NOT_FOUND;
  }
  return CopyVariableIfAbsent(Name, Guid, gCopySource, gCopyDestination);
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
  const StoreAccessOps *Ops = Store->AccessOps;
  RecordWalk Walk = {Image->FirstRecord, (UINTN)(Image->WriteCursor - Image->FirstRecord), 0};
  UINT8 *Target = Store->FirstRecord;
  UINTN TableBytes = GUID_TABLE_ENTRY_SIZE * (UINTN)Image->GuidCount;
  UINTN TableOffset = Image->StoreSize - TableBytes;

  BOOLEAN Ok = Ops->BeginWrite(Ops, Store->StoreBase, Store->StoreSize);
  while (Ok && Walk.Offset < Walk.Length) {
    UINTN Size = WalkRecordSize(&Walk);
    if (Size == 0) {
      // Bytes no reader reaches: copied as they are.
      Ok = Ops->Write(Ops, Target + Walk.Offset, Walk.Length - Walk.Offset,
                      Walk.Start + Walk.Offset);
      break;
    }
    UINTN Body = sizeof(kCommittedSignature);
    Ok = Ops->Write(Ops, Target + Walk.Offset + Body, Size - Body, Walk.Start + Walk.Offset + Body);
    Walk.Offset += Size;
  }
  if (Ok) {
    Store->WriteCursor = Target + Walk.Length;
    Store->GuidCount = Image->GuidCount;
    Ok = Ops->Write(Ops, Store->StoreBase + TableOffset, TableBytes, Image->StoreBase + TableOffset);
  }
  for (Walk.Offset = 0; Ok && Walk.Offset < Walk.Length;) {
    UINTN Size = WalkRecordSize(&Walk);
    if (Size == 0) {
      break;
    }
    if (RecordHasSignature((const NvarHeader *)(Walk.Start + Walk.Offset))) {
      Ok = Ops->Write(Ops, Target + Walk.Offset, sizeof(kCommittedSignature), kCommittedSignature);
    }
    Walk.Offset += Size;
  }
  Ops->EndWrite(Ops, Store->StoreBase, Store->StoreSize);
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

EFI_STATUS CopyVariableIfAbsent(const CHAR16 *Name, const EFI_GUID *Guid,
                                const StoreDescriptor *Source, StoreDescriptor *Destination) {
  if (Name == nullptr || Guid == nullptr || Source == nullptr || Destination == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Probe = 0;
  EFI_STATUS Status = LookupAndReadVariable(Name, Guid, nullptr, &Probe, nullptr, Destination, nullptr);
  if (Status != EFI_NOT_FOUND) {
    return EFI_ALREADY_STARTED;
  }
  UINT8 *Buffer = (UINT8 *)ScratchTake(Source->StoreSize);
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT32 Attributes = 0;
  UINTN DataSize = Source->StoreSize;
  NvarHeader *Head = nullptr;
  Status = LookupAndReadVariable(Name, Guid, &Attributes, &DataSize, Buffer, Source, &Head);
  if (!EFI_ERROR(Status)) {
    TrailerInfo Info;
    MemZero(&Info, sizeof(Info));
    CollectTrailerInfo(Head, Source, &Info);
    BOOLEAN Authenticated = (Head->Flags & RECORD_FLAG_AUTH_WRITE) != 0;
    Status = CreateVariableRecord(Name, Guid, Attributes, DataSize, Buffer, Destination, Head,
                                  Authenticated ? &Info : nullptr, nullptr, 0);
  }
  ScratchRelease(Buffer);
  return Status;
}

EFI_STATUS CopyStore(StoreDescriptor *Source, StoreDescriptor *Destination, CopyFilter Filter,
                     const VOID *Context, CopyExtraStep Step) {
  if (Source == nullptr || Destination == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CHAR16 *Name = (CHAR16 *)ScratchTake(Source->StoreSize);
  if (Name == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Name[0] = 0;
  EFI_GUID Guid;
  MemZero(&Guid, sizeof(Guid));
  EFI_STATUS Status;
  for (;;) {
    UINTN NameSize = Source->StoreSize;
    Status = NextNameInStore(&NameSize, Name, &Guid, Source);
    if (EFI_ERROR(Status)) {
      break;
    }
    if (Filter != nullptr && !Filter(Context, Name, &Guid)) {
      continue;
    }
    // A variable whose data cannot be located (EFI_ABORTED) is lost on its
    // own: the copy goes on without it, and the caller tells what it lost.
    Status = CopyVariableIfAbsent(Name, &Guid, Source, Destination);
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND && Status != EFI_ALREADY_STARTED &&
        Status != EFI_ABORTED) {
      break;
    }
  }
  if (Status == EFI_NOT_FOUND || Status == EFI_ALREADY_STARTED || Status == EFI_ABORTED) {
    Status = EFI_SUCCESS;
  }
  if (Status == EFI_SUCCESS && Step != nullptr) {
    gCopySource = Source;
    gCopyDestination = Destination;
    Status = Step(LookupInCopySource, CopyFromCopySource);
    gCopySource = nullptr;
    gCopyDestination = nullptr;
  }
  ScratchRelease(Name);
  return Status;
}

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
  }
  return Status;
}

EFI_STATUS WriteBackImage(StoreDescriptor *Store, StoreDescriptor *Image) {
  if (Store == nullptr || Image == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const StoreAccessOps *Ops = Store->AccessOps;
  if (Ops == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (Image->StoreSize != Store->StoreSize || Image->HeaderLength != Store->HeaderLength ||
      !ImageLayoutHolds(Image)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Erased = Ops->EraseStore(Ops, Store->StoreBase, Store->StoreSize);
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
  EFI_STATUS Completed = Ops->CompleteStoreUpdate(Ops, EFI_ERROR(Status), Store->StoreBase);
  if (!EFI_ERROR(Status) && EFI_ERROR(Completed)) {
    Ops->CompleteStoreUpdate(Ops, TRUE, Store->StoreBase);
    Status = Completed;
  }
  // The image was rewritten whatever the outcome: no view may keep
  // pointing at records of the old content.
  RefreshViews(Store);
  return Status;
}

EFI_STATUS RecoverStore(StoreDescriptor *Store) {
  if (Store == nullptr || Store->AccessOps == nullptr) {
    return EFI_UNSUPPORTED;
  }
  const StoreAccessOps *Ops = Store->AccessOps;
  EFI_STATUS Verified = Ops->VerifyStore(Ops, Store->StoreBase);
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
  EFI_STATUS Reloaded =
      Ops->ReloadStore(Ops, Store->StoreBase, Store->StoreSize, FALSE, &HeaderLength);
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
  if (EFI_ERROR(Status)) {
    return Status;
  }
  RefreshViews(Store);
  return MediaChanged ? STORE_STATUS_MEDIA_CHANGED : STORE_STATUS_RELOADED;
}

UINT8 *CollectDroppedVariables(StoreDescriptor *Store, StoreDescriptor *Fresh, UINTN Added,
                               UINTN *Size) {
  *Size = 0;
  UINTN Room = 0, Named = 0, Kept = 0;
  for (NvarHeader *Record = FirstLiveVariable(Store); Record != nullptr;
       Record = NextLiveVariable(Record, Store)) {
    UINTN Characters = 0;
    if (RecordName(Record, nullptr, &Characters) != nullptr && RecordGuid(Record, Store) != nullptr) {
      Room += sizeof(EFI_GUID) + sizeof(CHAR16) * (Characters + 1);
      Named++;
    }
  }
  for (NvarHeader *Record = FirstLiveVariable(Fresh); Record != nullptr;
       Record = NextLiveVariable(Record, Fresh)) {
    Kept++;
  }
  // A copy keeps each variable once: as many in the copy, none left out.
  if (Kept >= Named + Added) return nullptr;
  UINT8 *List = Room != 0 ? (UINT8 *)PoolAllocate(Room) : nullptr;
  if (List == nullptr) return nullptr;
  UINTN Used = 0;
  for (NvarHeader *Record = FirstLiveVariable(Store); Record != nullptr;
       Record = NextLiveVariable(Record, Store)) {
    UINTN Characters = 0;
    const UINT8 *Stored = RecordName(Record, nullptr, &Characters);
    const UINT8 *Guid = RecordGuid(Record, Store);
    if (Stored == nullptr || Guid == nullptr) continue;
    MemCopy(List + Used, Guid, sizeof(EFI_GUID));
    CHAR16 *Name = (CHAR16 *)(List + Used + sizeof(EFI_GUID));
    for (UINTN Index = 0; Index < Characters; Index++) {
      Name[Index] = StoredNameChar(Record, Stored, Index);
    }
    Name[Characters] = 0;
    UINTN Length = 0;
    if (LookupVariableInStore(Name, (const EFI_GUID *)(List + Used), &Length, Fresh) == nullptr) {
      Used += sizeof(EFI_GUID) + sizeof(CHAR16) * (Characters + 1);
    }
  }
  if (Used == 0) {
    PoolFree(List);
    return nullptr;
  }
  *Size = Used;
  return List;
}

VOID ReportDroppedVariables(UINT8 *List, UINTN Size) {
  for (UINTN At = 0; At < Size;) {
    const CHAR16 *Name = (const CHAR16 *)(List + At + sizeof(EFI_GUID));
    ReportVariableDropped(Name, (const EFI_GUID *)(List + At));
    At += sizeof(EFI_GUID) + sizeof(CHAR16) * (WideStrNLength(Name, Size) + 1);
  }
  if (List != nullptr) PoolFree(List);
}
