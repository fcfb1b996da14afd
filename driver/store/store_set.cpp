// The store set and the views of its stores.
#include "store/store.h"

#include "store/census.h"
#include "store/link_reach.h"
#include "support/erased.h"
#include "support/memory.h"
#include "store/writer.h"
#include "support/report.h"
#include "support/state.h"
#include "support/strings.h"

DRIVER_STATE StoreSet gStoreSet = {};
DRIVER_STATE UINT32 NvramModeFlags = 0;

// 4599D26F-1A11-49B8-B91F-858745CFF824
const EFI_GUID gDefaultsVariableGuid = {
    0x4599D26F, 0x1A11, 0x49B8, {0xB9, 0x1F, 0x85, 0x87, 0x45, 0xCF, 0xF8, 0x24}};
const CHAR16 gStdDefaultsName[] = u"StdDefaults";
const CHAR16 gMfgDefaultsName[] = u"MfgDefaults";

BOOLEAN IsDefaultsVariable(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (Name == nullptr || Guid == nullptr || !GuidEqual(Guid, &gDefaultsVariableGuid)) return FALSE;
  return WideStrNCompare(Name, gStdDefaultsName, STRING_MAX_LENGTH) == 0 ||
         WideStrNCompare(Name, gMfgDefaultsName, STRING_MAX_LENGTH) == 0;
}

VOID ResetStoreView(StoreDescriptor *Store) {
  ForgetLinkReach(Store);
  ForgetCensus(Store);
  UINTN Base = (UINTN)Store->StoreBase;
  UINTN Size = Store->StoreSize;
  // A header longer than the image leaves an empty store, never a walk
  // that starts outside it.
  UINTN Header = Store->HeaderLength < Size ? Store->HeaderLength : Size;
  Store->FirstRecord = (UINT8 *)(Base + Header);
  Store->GuidCount = 0;
  Store->LastRecordSpan = 0;
  Store->GuidTableTop = (UINT8 *)(Base + Size - GUID_TABLE_ENTRY_SIZE);
  Store->LastFound = nullptr;
  Store->WriteCursor = (UINT8 *)(Base + Size);

  NvarHeader *First = (NvarHeader *)Store->FirstRecord;
  NvarHeader *Live = FirstLiveVariable(Store);
  if (Live == First) {
    return;
  }
  if (Live != nullptr) {
    Store->FirstRecord = (UINT8 *)Live;
  } else if (!RecordIsValid(First, Store)) {
    Store->WriteCursor = Store->FirstRecord;
  }
}

namespace {

VOID ScanRecords(StoreDescriptor *Store) {
  NvarHeader *First = (NvarHeader *)Store->FirstRecord;
  if (!RecordIsValid(First, Store)) {
    return;
  }
  NvarHeader *Last = First;
  UINTN LargestIndex = 0;
  UINTN Reach = 0;  // of the links, for the writer's consistency test
  for (NvarHeader *Record = First; Record != nullptr; Record = NextValidRecord(Record, Store)) {
    Last = Record;
    UINT32 Next = RecordNext(Record);
    if (Next != RECORD_NEXT_NONE && (UINTN)Record + Next > Reach) {
      Reach = (UINTN)Record + Next;
    }
    if ((Record->Flags & (RECORD_FLAG_FULL_GUID | RECORD_FLAG_DATA_ONLY)) == 0) {
      UINTN Index = RecordBytes(Record)[RECORD_GUID_INDEX_OFFSET];
      if (Index > LargestIndex) {
        LargestIndex = Index;
      }
    }
  }
  UINT16 LastSize = RecordSize(Last);
  Store->GuidCount = (UINT16)(LargestIndex + 1);
  Store->LastRecordSpan = LastSize;
  Store->WriteCursor = RecordBytes(Last) + LastSize;
  // The walk from FirstRecord now ends right at the cursor, over the
  // records just walked.
  KeepLinkReach(Store, Reach);

  // One record begun and never committed right after the last valid one is
  // stepped over when it fits below the GuidTable, the span still fits its
  // 16 bits and its Size is one that readers step over too (a smaller one
  // would hide every record written after it); otherwise the cursor stays
  // on it and the store reads as inconsistent to the writer.
  UINTN Cursor = (UINTN)Store->WriteCursor;
  UINTN End = (UINTN)Store->StoreBase + Store->StoreSize;
  if (End - Cursor < sizeof(NvarHeader)) {
    return;
  }
  UINT16 Begun = RecordSize((NvarHeader *)Cursor);
  if (Begun == RECORD_SIZE_ERASED) {
    return;
  }
  UINTN TableBottom = (UINTN)Store->GuidTableTop;
  UINTN TableDepth = (UINTN)GUID_TABLE_ENTRY_SIZE * Store->GuidCount;
  if (TableBottom < TableDepth || TableBottom - TableDepth < Cursor) {
    return;
  }
  TableBottom -= TableDepth;
  if (Begun >= RECORD_MIN_SIZE && Begun <= TableBottom - Cursor &&
      (UINTN)Store->LastRecordSpan + Begun <= 0xFFFF) {
    Store->LastRecordSpan = (UINT16)(Store->LastRecordSpan + Begun);
    Store->WriteCursor += Begun;
    // The walk now steps over the begun record, unless it reads as valid
    // within the new cursor: then it is left to the next question.
    if (RecordIsValid((NvarHeader *)Cursor, Store)) {
      ForgetLinkReach(Store);
    } else {
      KeepLinkReach(Store, Reach);
    }
  }
}

}  // namespace

VOID ScanStoreTail(StoreDescriptor *Store) {
  ScanRecords(Store);
  // Programming only clears bits, so a record written over free space that
  // is not erased would not read back as written. Unless the store already
  // reads as inconsistent, the cursor moves onto the first such byte: then
  // it does, and the next write compacts it into a fresh image first.
  UINT8 *Unerased = FirstUnerasedFreeByte(Store);
  if (Unerased != nullptr && IsStoreConsistent(Store)) {
    Store->WriteCursor = Unerased;
    Store->LastRecordSpan = 0;
  }
}

UINT8 *FirstUnerasedFreeByte(const StoreDescriptor *Store) {
  const UINT8 *Programmed = FirstUnerasedByte(Store->WriteCursor, StoreFreeSpace(Store));
  return Programmed != nullptr ? Store->WriteCursor + (Programmed - Store->WriteCursor) : nullptr;
}

StoreDescriptor *OpenDefaultsStore(const CHAR16 *Name, const StoreDescriptor *Main,
                                   StoreDescriptor *Defaults) {
  if (Name == nullptr || Main == nullptr || Defaults == nullptr) {
    return nullptr;
  }
  UINTN NameLength = 0;
  NvarHeader *Record = LookupVariableInStore(Name, &gDefaultsVariableGuid, &NameLength, Main);
  if (Record == nullptr) {
    return nullptr;
  }
  UINTN Size = 0;
  UINT8 *Data = LatestDataOf(Record, NameLength, Main, &Size);
  if (Data == nullptr) {
    return nullptr;
  }
  Defaults->StoreBase = Data;
  Defaults->StoreSize = Size;
  Defaults->HeaderLength = 0;
  Defaults->AccessOps = nullptr;
  Defaults->StoreFlags = STORE_FLAGS_DEFAULTS;
  ResetStoreView(Defaults);
  return Defaults;
}

namespace {

VOID AddDefaultsStore(const CHAR16 *Name, const StoreDescriptor *Main) {
  UINT32 Index = gStoreSet.Count;
  if (OpenDefaultsStore(Name, Main, &gStoreSet.Stores[Index]) != nullptr) {
    gStoreSet.DefaultsName[Index] = Name;
    gStoreSet.Count++;
  }
}

VOID AddMainStore(const StoreDescriptor *Main, BOOLEAN HideShadowed) {
  StoreDescriptor *Entry = &gStoreSet.Stores[gStoreSet.Count++];
  *Entry = *Main;
  if (HideShadowed) {
    Entry->StoreFlags |= STORE_FLAG_HIDE_SHADOWED;
  }
  gStoreSet.MainStore = Entry;
}

}  // namespace

VOID BuildStoreSet(const StoreDescriptor *Main) {
  gStoreSet.Count = 0;
  gStoreSet.EnumerationHint = 0;
  gStoreSet.MainStore = nullptr;
  gStoreSet.VolatileStore = nullptr;
  for (UINT32 Index = 0; Index < STORE_SET_CAPACITY; Index++) {
    gStoreSet.DefaultsName[Index] = nullptr;
  }
  if (NvramModeFlags & NVRAM_MODE_MFG_DEFAULTS) {
    AddDefaultsStore(gMfgDefaultsName, Main);
  }
  if ((NvramModeFlags & NVRAM_MODE_DEFAULTS_FIRST) == 0) {
    AddMainStore(Main, (NvramModeFlags & NVRAM_MODE_MFG_DEFAULTS) != 0);
    AddDefaultsStore(gStdDefaultsName, Main);
  } else {
    AddDefaultsStore(gStdDefaultsName, Main);
    AddMainStore(Main, TRUE);
  }
  ScanStoreTail(gStoreSet.MainStore);
  // Said once at start-up: where the main store's free space is not erased.
  const UINT8 *Unerased = FirstUnerasedFreeByte(gStoreSet.MainStore);
  if (Unerased != nullptr) {
    UINT64 Offset = (UINT64)(Unerased - gStoreSet.MainStore->StoreBase);
    ReportStatusWithData(STATUS_CODE_TYPE_ERROR_MAJOR, STATUS_CODE_FREE_SPACE_NOT_ERASED, &Offset,
                         sizeof(Offset));
  }
}

VOID RepointDefaultsStores(VOID) {
  StoreDescriptor *Main = gStoreSet.MainStore;
  if (Main == nullptr) {
    return;
  }
  UINTN MainBase = (UINTN)Main->StoreBase;
  UINTN MainEnd = MainBase + Main->StoreSize;
  for (UINT32 Index = 0; Index < gStoreSet.Count; Index++) {
    StoreDescriptor *Entry = &gStoreSet.Stores[Index];
    const CHAR16 *Name = gStoreSet.DefaultsName[Index];
    UINTN Base = (UINTN)Entry->StoreBase;
    if (Name == nullptr || Entry->StoreFlags != STORE_FLAGS_DEFAULTS || Base < MainBase ||
        Base > MainEnd) {
      continue;
    }
    if (OpenDefaultsStore(Name, Main, Entry) == nullptr) {
      Entry->StoreBase = Main->StoreBase;
      Entry->StoreSize = 0;
      ResetStoreView(Entry);
    }
  }
}

UINTN StoreFreeSpace(const StoreDescriptor *Store) {
  UINTN Bottom = (UINTN)Store->GuidTableTop + GUID_TABLE_ENTRY_SIZE;
  UINTN Depth = (UINTN)GUID_TABLE_ENTRY_SIZE * Store->GuidCount;
  UINTN Cursor = (UINTN)Store->WriteCursor;
  if (Bottom < Depth || Bottom - Depth < Cursor) {
    return 0;
  }
  return Bottom - Depth - Cursor;
}

UINT32 StoreSetIndexOf(const StoreDescriptor *Store) {
  UINTN Position = (UINTN)Store;
  UINTN First = (UINTN)&gStoreSet.Stores[0];
  if (Store == nullptr || Position < First ||
      Position >= First + sizeof(StoreDescriptor) * STORE_SET_CAPACITY ||
      (Position - First) % sizeof(StoreDescriptor) != 0) {
    return STORE_SET_CAPACITY;
  }
  return (UINT32)((Position - First) / sizeof(StoreDescriptor));
}
