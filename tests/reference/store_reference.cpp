#include "tests/reference/store_reference.h"

#include "store/name_cache.h"
#include "store/scratch_pool.h"
#include "store/writer.h"
#include "support/memory.h"

namespace reference {

namespace {

BOOLEAN AllErased(const UINT8 *Bytes, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Bytes[Index] != 0xFF) return FALSE;
  }
  return TRUE;
}

EFI_STATUS CopyOneVariable(const CHAR16 *Name, const EFI_GUID *Guid, const StoreDescriptor *Source,
                           StoreDescriptor *Destination) {
  UINTN Probe = 0;
  EFI_STATUS Status =
      LookupAndReadVariable(Name, Guid, nullptr, &Probe, nullptr, Destination, nullptr);
  if (Status != EFI_NOT_FOUND) return EFI_ALREADY_STARTED;
  UINT8 *Buffer = (UINT8 *)ScratchTake(Source->StoreSize);
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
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

}  // namespace

EFI_STATUS CopyStore(StoreDescriptor *Source, StoreDescriptor *Destination, CopyFilter Filter,
                     const VOID *Context) {
  CHAR16 *Name = (CHAR16 *)ScratchTake(Source->StoreSize);
  if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
  Name[0] = 0;
  EFI_GUID Guid;
  MemZero(&Guid, sizeof(Guid));
  EFI_STATUS Status;
  for (;;) {
    UINTN NameSize = Source->StoreSize;
    Status = NextNameInStore(&NameSize, Name, &Guid, Source);
    if (EFI_ERROR(Status)) break;
    if (Filter != nullptr && !Filter(Context, Name, &Guid)) continue;
    Status = CopyOneVariable(Name, &Guid, Source, Destination);
    // A variable already in the destination, or not found in the source, is skipped; any other
    // failure ends the copy and is returned.
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND && Status != EFI_ALREADY_STARTED) break;
  }
  if (Status == EFI_NOT_FOUND || Status == EFI_ALREADY_STARTED) Status = EFI_SUCCESS;
  ScratchRelease(Name);
  return Status;
}

EFI_STATUS CopyIntoFreshImage(StoreDescriptor *Source, CopyFilter Filter, const VOID *Context,
                              StoreDescriptor *Fresh) {
  EFI_STATUS Status =
      NewMemoryStore(Fresh, Source->StoreSize, Source->HeaderLength, Source->StoreFlags);
  if (EFI_ERROR(Status)) return Status;
  Status = CopyStore(Source, Fresh, Filter, Context);
  if (EFI_ERROR(Status)) {
    // A failed copy gives the slot back and clears the descriptor, so the caller keeps no pointer
    // to a released image.
    ScratchRelease(Fresh->StoreBase);
    MemZero(Fresh, sizeof(*Fresh));
  }
  return Status;
}

VOID CacheRebuild(VOID) {
  if (gNameCache == nullptr) return;
  CacheClear();
  for (UINT32 Index = gStoreSet.Count; Index-- > 0;) {
    StoreDescriptor *Store = &gStoreSet.Stores[Index];
    for (NvarHeader *Record = FirstLiveVariable(Store); Record != nullptr;
         Record = NextLiveVariable(Record, Store)) {
      CacheUpsert(Record, Store);
    }
  }
}

BOOLEAN IsStoreConsistent(const StoreDescriptor *Store) {
  if (Store == nullptr || Store->StoreBase == nullptr) return FALSE;
  UINTN Base = (UINTN)Store->StoreBase;
  UINTN Cursor = (UINTN)Store->WriteCursor;
  // The order matters: a cursor below the base would wrap the unsigned subtraction.
  if (Cursor < Base || Cursor - Base > Store->StoreSize) return FALSE;
  UINTN Room = Store->StoreSize - (Cursor - Base);
  if (Store->LastRecordSpan != 0) {
    if (Cursor - Base < Store->LastRecordSpan ||
        !RecordIsValid((NvarHeader *)(Cursor - Store->LastRecordSpan), Store)) {
      return FALSE;
    }
  }
  const UINT8 *Free = Store->WriteCursor;
  if (Room < 6 || !AllErased(Free, 4) || ReadLe16(Free + 4) != RECORD_SIZE_ERASED) return FALSE;
  if (Store->GuidCount < GUID_TABLE_MAX_ENTRIES) {
    // The GUID table grows down from the store's end, so with two entries in use the next slot,
    // which must still be erased, starts three entries before the end.
    UINTN Depth = GUID_TABLE_ENTRY_SIZE * ((UINTN)Store->GuidCount + 1);
    if (Depth > Store->StoreSize ||
        !AllErased(Store->StoreBase + (Store->StoreSize - Depth), GUID_TABLE_ENTRY_SIZE)) {
      return FALSE;
    }
  }
  NvarHeader *Record = (NvarHeader *)Store->FirstRecord;
  if (!RecordIsValid(Record, Store)) Record = NextValidRecord(Record, Store);
  for (; Record != nullptr; Record = NextValidRecord(Record, Store)) {
    UINT32 Next = RecordNext(Record);
    // Links are relative to their record: one at offset 0x100 with the cursor at 0x180 may link at
    // most 0x80 ahead.
    if (Next != RECORD_NEXT_NONE && Next > Cursor - (UINTN)Record) return FALSE;
  }
  return TRUE;
}

}  // namespace reference
