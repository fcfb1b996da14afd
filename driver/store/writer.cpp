// The record writer.
#include "store/writer.h"

#include "store/image_changes.h"
#include "store/invariants.h"
#include "store/link_reach.h"
#include "support/erased.h"
#include "support/memory.h"

namespace {

const UINT8 kCommittedSignature[4] = {NVAR_SIGNATURE_0, NVAR_SIGNATURE_1, NVAR_SIGNATURE_2,
                                      NVAR_SIGNATURE_3};

const UINT32 kAuthAttributes =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// The largest forward offset a 24-bit link can carry (0xFFFFFF means none).
const UINTN kMaxLinkDistance = RECORD_NEXT_NONE - 1;

// Whether a record of Size bytes fits at WriteCursor with the GuidTable
// grown by NewEntries, leaving the margin free.
BOOLEAN RecordFits(const StoreDescriptor *Store, UINTN Size, UINTN NewEntries) {
  UINTN Base = (UINTN)Store->StoreBase;
  UINTN Cursor = (UINTN)Store->WriteCursor;
  if (Cursor < Base || Cursor - Base > Store->StoreSize) {
    return FALSE;
  }
  UINTN Reserved =
      GUID_TABLE_ENTRY_SIZE * ((UINTN)Store->GuidCount + NewEntries) + STORE_FREE_MARGIN;
  if (Reserved > Store->StoreSize) {
    return FALSE;
  }
  UINTN Limit = Store->StoreSize - Reserved;
  return Size <= Limit && Cursor - Base <= Limit - Size;
}

// The index of Guid among the GuidTable entries in use, or GuidCount when
// it is not there.
UINTN GuidIndexOf(const StoreDescriptor *Store, const EFI_GUID *Guid) {
  // A count that the image cannot hold (a damaged store) is searched only
  // as far as the image reaches; the space test then refuses the record.
  UINTN Count = Store->GuidCount;
  if (Count > Store->StoreSize / GUID_TABLE_ENTRY_SIZE) {
    Count = Store->StoreSize / GUID_TABLE_ENTRY_SIZE;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    if (MemCompare(Store->GuidTableTop - GUID_TABLE_ENTRY_SIZE * Index, Guid, sizeof(EFI_GUID)) ==
        0) {
      return Index;
    }
  }
  return Store->GuidCount;
}

// The characters of Name before its terminator, and whether all of them
// fit 8 bits. FALSE when no terminator comes within a record's size.
BOOLEAN ScanName(const CHAR16 *Name, UINTN *Characters, BOOLEAN *EightBit) {
  BOOLEAN Narrow = TRUE;
  for (UINTN Index = 0; Index <= RECORD_MAX_SIZE; Index++) {
    if (Name[Index] == 0) {
      *Characters = Index;
      *EightBit = Narrow;
      return TRUE;
    }
    if (Name[Index] > 0xFF) {
      Narrow = FALSE;
    }
  }
  return FALSE;
}

VOID ComposeHeader(UINT8 *Record, UINTN Size, UINT8 Flags) {
  MemFill(Record, sizeof(NvarHeader), 0xFF);
  WriteLe16(Record + offsetof(NvarHeader, Size), (UINT16)Size);
  Record[offsetof(NvarHeader, Flags)] = Flags;
}

// Whether the committed record Begun at WriteCursor is the tail of the
// chain that starts at ChainStart, i.e. whether readers reach it.
BOOLEAN ReachedFrom(const StoreDescriptor *Store, NvarHeader *ChainStart, NvarHeader *Begun,
                    UINTN Size) {
  StoreDescriptor View = *Store;
  View.WriteCursor = RecordBytes(Begun) + Size;
  return ChainTail(ChainStart, &View) == Begun;
}

// Adjusts the descriptor after a failed write of a record of Size bytes at
// WriteCursor whose composed bytes end at ComposedEnd. The access
// operations have already made the image show what the backing holds.
// Never programs anything.
VOID RollBack(StoreDescriptor *Store, const UINT8 *ComposedEnd, UINTN Size,
              NvarHeader *ChainStart) {
  // A failed write may have left any bits of its range programmed.
  ForgetLinkReach(Store);
  UINT8 *Cursor = Store->WriteCursor;
  if (ComposedEnd == Cursor) {
    return;
  }
  NvarHeader *Begun = (NvarHeader *)Cursor;
  if (RecordSize(Begun) == Size) {
    if (RecordHasSignature(Begun) && !ReachedFrom(Store, ChainStart, Begun, Size)) {
      // A committed update that was never linked: the cursor stays on it,
      // so the store reads as inconsistent and is compacted first.
      Store->LastRecordSpan = (UINT16)Size;
    } else {
      Store->WriteCursor = Cursor + Size;
      Store->LastRecordSpan = 0;
    }
    return;
  }
  const UINT8 *Programmed = FirstUnerasedByte(Cursor, (UINTN)(ComposedEnd - Cursor));
  if (Programmed != nullptr) {
    Store->WriteCursor = Cursor + (Programmed - Cursor);
    Store->LastRecordSpan = (UINT16)Size;
  }
}

}  // namespace

VOID CollectTrailerInfo(const NvarHeader *Head, const StoreDescriptor *Store, TrailerInfo *Info) {
  if (Head == nullptr || Store == nullptr || Info == nullptr) {
    return;
  }
  if (Store->StoreFlags & STORE_FLAG_NON_VOLATILE) {
    Info->InfoFlags |= TRAILER_INFO_NON_VOLATILE;
  }
  if ((Head->Flags & (RECORD_FLAG_EXT_TRAILER | RECORD_FLAG_AUTH_WRITE)) == 0) {
    return;
  }
  UINT16 HeadTrailerSize = 0;
  const UINT8 *HeadTrailer = RecordTrailerOf(Head, &HeadTrailerSize);
  if (HeadTrailer != nullptr) {
    Info->InfoFlags |= (UINT8)(HeadTrailer[TRAILER_FLAGS_OFFSET] & TRAILER_AUTH_MASK);
    if (HeadTrailerSize >= TRAILER_SIZE_HEAD) {
      MemCopy(Info->AuthDigest, HeadTrailer + TRAILER_AUTH_DIGEST_OFFSET, sizeof(Info->AuthDigest));
    }
  } else if (Head->Flags & RECORD_FLAG_AUTH_WRITE) {
    Info->InfoFlags |= TRAILER_INFO_AUTH_UNREADABLE;
  }
  NvarHeader *Tail = ChainTail(Head, Store);
  UINT16 TailTrailerSize = 0;
  const UINT8 *TailTrailer = Tail != nullptr ? RecordTrailerOf(Tail, &TailTrailerSize) : nullptr;
  if (TailTrailer != nullptr && TailTrailerSize >= TRAILER_SIZE_DATA_ONLY) {
    Info->AuthStamp = ReadLe64(TailTrailer + TRAILER_AUTH_STAMP_OFFSET);
  }
}

EFI_STATUS CreateVariableRecord(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                                UINTN DataSize, const VOID *Data, StoreDescriptor *Store,
                                const NvarHeader *Existing, const TrailerInfo *Info,
                                const VOID *Prefix, UINTN PrefixSize) {
  if (Store == nullptr || Store->AccessOps == nullptr) {
    return EFI_UNSUPPORTED;
  }
  BOOLEAN Authenticated = (Attributes & kAuthAttributes) != 0;
  if ((Attributes & EFI_VARIABLE_APPEND_WRITE) == 0) {
    Prefix = nullptr;
    PrefixSize = 0;
  }
  if (Name == nullptr || Guid == nullptr || (Data == nullptr && DataSize != 0) ||
      (Prefix == nullptr && PrefixSize != 0) || (Authenticated && Info == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  STORE_INVARIANT(StoreViewIsSane(Store));
  UINT8 Flags = RECORD_FLAG_VALID;
  if (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) {
    Flags |= RECORD_FLAG_RUNTIME;
  }
  if (Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) {
    Flags |= RECORD_FLAG_HW_ERROR;
  }
  UINTN TrailerSize = 0;
  if (Authenticated) {
    Flags |= RECORD_FLAG_AUTH_WRITE | RECORD_FLAG_EXT_TRAILER;
    TrailerSize = TRAILER_SIZE_HEAD;
  }

  UINTN GuidIndex = GuidIndexOf(Store, Guid);
  BOOLEAN NewGuid = GuidIndex == Store->GuidCount;
  BOOLEAN FullGuid = (Existing != nullptr && (Existing->Flags & RECORD_FLAG_FULL_GUID) != 0) ||
                     (NewGuid && Store->GuidCount >= GUID_TABLE_MAX_ENTRIES);
  if (FullGuid) {
    Flags |= RECORD_FLAG_FULL_GUID;
  }

  UINTN Characters = 0;
  BOOLEAN EightBit = TRUE;
  if (!ScanName(Name, &Characters, &EightBit)) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (EightBit) {
    Flags |= RECORD_FLAG_ASCII_NAME;
  }
  UINTN NameLength = EightBit ? Characters + 1 : 2 * (Characters + 1);

  // Each part is bounded first, so the sum cannot wrap.
  if (PrefixSize > RECORD_MAX_SIZE || DataSize > RECORD_MAX_SIZE) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Size = sizeof(NvarHeader) + (FullGuid ? sizeof(EFI_GUID) : 1) + NameLength + PrefixSize +
               DataSize + TrailerSize;
  if (Size > RECORD_MAX_SIZE || !RecordFits(Store, Size, NewGuid ? 1 : 0)) {
    return EFI_OUT_OF_RESOURCES;
  }

  UINT8 *Record = Store->WriteCursor;
  const UINT8 *Composed = Record;
  BOOLEAN Ok = StoreBeginWrite(Store, Store->StoreBase, Store->StoreSize);
  if (Ok) {
    ComposeHeader(Record, Size, Flags);
    if (NewGuid && !FullGuid) {
      UINT8 *Entry = Store->GuidTableTop - GUID_TABLE_ENTRY_SIZE * (UINTN)Store->GuidCount;
      Ok = StoreWrite(Store, Entry, sizeof(EFI_GUID), Guid);
      // A failed entry stays counted and is never reused.
      Store->GuidCount++;
      if (!Ok) {
        MemFill(Record, sizeof(NvarHeader), 0xFF);
        NoteImageChange(Record, sizeof(NvarHeader));
      }
    }
  }
  if (Ok) {
    UINT8 *At = Record + sizeof(NvarHeader);
    if (FullGuid) {
      MemCopy(At, Guid, sizeof(EFI_GUID));
      At += sizeof(EFI_GUID);
    } else {
      *At++ = (UINT8)GuidIndex;
    }
    for (UINTN Index = 0; Index <= Characters; Index++) {
      if (EightBit) {
        *At++ = (UINT8)Name[Index];
      } else {
        WriteLe16(At, Name[Index]);
        At += 2;
      }
    }
    MemCopy(At, Prefix, PrefixSize);
    At += PrefixSize;
    MemCopy(At, Data, DataSize);
    At += DataSize;
    if (Authenticated) {
      At[TRAILER_FLAGS_OFFSET] = (UINT8)(Attributes & TRAILER_AUTH_MASK);
      WriteLe64(At + TRAILER_AUTH_STAMP_OFFSET, Info->AuthStamp);
      MemCopy(At + TRAILER_AUTH_DIGEST_OFFSET, Info->AuthDigest, sizeof(Info->AuthDigest));
      WriteLe16(At + TRAILER_SIZE_HEAD - 2, TRAILER_SIZE_HEAD);
    }
    Composed = Record + Size;
    Ok = StoreWrite(Store, Record, Size, Record) &&
         StoreWrite(Store, Record, sizeof(kCommittedSignature), kCommittedSignature);
  }
  StoreEndWrite(Store, Store->StoreBase, Store->StoreSize);

  if (Ok) {
    Store->WriteCursor += Size;
    Store->LastRecordSpan = (UINT16)Size;
    STORE_INVARIANT(CommittedRecordIsSane(Store, (NvarHeader *)Record, Size));
    AdvanceLinkReach(Store, Record, 0);
    return EFI_SUCCESS;
  }
  RollBack(Store, Composed, Size, (NvarHeader *)Record);
  STORE_INVARIANT(StoreViewIsSane(Store));
  return EFI_DEVICE_ERROR;
}

namespace {

// A chain carried as it stands is at most this long; a longer one is
// carried up to there, as a cut chain would read.
const UINTN kMaxCarriedRecords = 64;

// The records of Head's chain as a carry takes them, into Chain (at most
// kMaxCarriedRecords); their bytes summed.
UINTN CarriedChain(const NvarHeader *Head, const StoreDescriptor *Source,
                   const NvarHeader **Chain, UINTN *Count) {
  UINTN Total = 0;
  *Count = 0;
  for (const NvarHeader *Record = Head; Record != nullptr && *Count < kMaxCarriedRecords;) {
    Chain[(*Count)++] = Record;
    Total += RecordSize(Record);
    UINT32 Next = RecordNext(Record);
    const NvarHeader *Following = nullptr;
    if (Next != RECORD_NEXT_NONE && Next <= (UINTN)(Source->WriteCursor - RecordBytes(Record))) {
      Following = (const NvarHeader *)(RecordBytes(Record) + Next);
      if (!RecordIsValid(Following, Source)) Following = nullptr;
    }
    Record = Following;
  }
  return Total;
}

}  // namespace

UINTN CarriedChainBytes(const NvarHeader *Head, const StoreDescriptor *Source) {
  if (Head == nullptr || Source == nullptr || !RecordIsValid(Head, Source)) return 0;
  const NvarHeader *Chain[kMaxCarriedRecords];
  UINTN Count = 0;
  return CarriedChain(Head, Source, Chain, &Count);
}

EFI_STATUS CarryRecordChain(const NvarHeader *Head, const StoreDescriptor *Source,
                            StoreDescriptor *Store) {
  if (Store == nullptr || Store->AccessOps == nullptr) return EFI_UNSUPPORTED;
  if (Head == nullptr || Source == nullptr || !RecordIsValid(Head, Source)) return EFI_ABORTED;
  const NvarHeader *Chain[kMaxCarriedRecords];
  UINTN Count = 0;
  UINTN Total = CarriedChain(Head, Source, Chain, &Count);
  if (Total > kMaxLinkDistance) return EFI_ABORTED;
  BOOLEAN FullGuid = (Head->Flags & RECORD_FLAG_FULL_GUID) != 0;
  UINTN GuidIndex = 0;
  BOOLEAN NewGuid = FALSE;
  const UINT8 *Guid = nullptr;
  if (!FullGuid) {
    Guid = RecordGuid(Head, Source);
    if (Guid == nullptr) return EFI_ABORTED;
    GuidIndex = GuidIndexOf(Store, (const EFI_GUID *)Guid);
    NewGuid = GuidIndex == Store->GuidCount;
    if (NewGuid && Store->GuidCount >= GUID_TABLE_MAX_ENTRIES) return EFI_ABORTED;
    // The index is covered by the checksum a record may ask for: such a
    // head cannot move to another index and stay valid.
    const UINT8 *Trailer = (Head->Flags & RECORD_FLAG_EXT_TRAILER) != 0
                               ? RecordTrailerOf(Head, nullptr)
                               : nullptr;
    if (Trailer != nullptr && (Trailer[TRAILER_FLAGS_OFFSET] & TRAILER_FLAG_CHECKSUM) != 0 &&
        RecordBytes(Head)[RECORD_GUID_INDEX_OFFSET] != (UINT8)GuidIndex) {
      return EFI_ABORTED;
    }
  }
  if (!RecordFits(Store, Total, NewGuid ? 1 : 0)) return EFI_OUT_OF_RESOURCES;

  STORE_INVARIANT(StoreViewIsSane(Store));
  UINT8 *Start = Store->WriteCursor;
  UINT8 *At = Start;
  BOOLEAN Ok = StoreBeginWrite(Store, Store->StoreBase, Store->StoreSize);
  if (Ok && NewGuid) {
    UINT8 *Entry = Store->GuidTableTop - GUID_TABLE_ENTRY_SIZE * (UINTN)Store->GuidCount;
    Ok = StoreWrite(Store, Entry, sizeof(EFI_GUID), Guid);
    Store->GuidCount++;  // a failed entry stays counted and is never reused
  }
  for (UINTN Index = 0; Ok && Index < Count; Index++) {
    UINTN Size = RecordSize(Chain[Index]);
    MemCopy(At, Chain[Index], Size);
    MemFill(At, sizeof(kCommittedSignature), 0xFF);
    WriteLe24(At + offsetof(NvarHeader, Next),
              Index + 1 < Count ? (UINT32)Size : (UINT32)RECORD_NEXT_NONE);
    if (Index == 0 && !FullGuid) At[RECORD_GUID_INDEX_OFFSET] = (UINT8)GuidIndex;
    Ok = StoreWrite(Store, At, Size, At) &&
         StoreWrite(Store, At, sizeof(kCommittedSignature), kCommittedSignature);
    if (Ok) {
      const UINT8 *OldCursor = Store->WriteCursor;
      Store->WriteCursor = At + Size;
      Store->LastRecordSpan = (UINT16)Size;
      AdvanceLinkReach(Store, OldCursor, Index + 1 < Count ? (UINTN)(At + Size) : 0);
    } else {
      RollBack(Store, At + Size, Size, (NvarHeader *)Start);
    }
    At += Size;
  }
  StoreEndWrite(Store, Store->StoreBase, Store->StoreSize);
  STORE_INVARIANT(StoreViewIsSane(Store));
  return Ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS UpdateVariableData(NvarHeader *Head, UINTN NameLength, UINT32 Attributes, UINTN DataSize,
                              const VOID *Data, NvarHeader *Tail, const TrailerInfo *Info,
                              StoreDescriptor *Store, StoreAccessOps *Ops) {
  if (Head == nullptr || Tail == nullptr || Store == nullptr || Ops == nullptr ||
      Ops != Store->AccessOps || (Data == nullptr && DataSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  STORE_INVARIANT(StoreViewIsSane(Store));
  BOOLEAN Authenticated = (Attributes & kAuthAttributes) != 0;
  BOOLEAN Runtime = (Head->Flags & RECORD_FLAG_RUNTIME) != 0;
  BOOLEAN NonVolatile = (Store->StoreFlags & STORE_FLAG_NON_VOLATILE) != 0;
  BOOLEAN HwError = (Head->Flags & RECORD_FLAG_HW_ERROR) != 0;
  BOOLEAN AuthRecord = (Head->Flags & RECORD_FLAG_AUTH_WRITE) != 0;
  if (Runtime != ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0) ||
      NonVolatile != ((Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) ||
      HwError != ((Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) ||
      AuthRecord != Authenticated || (Authenticated && Info == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  UINTN CurrentSize = 0;
  const UINT8 *Current = LatestDataOf(Tail, NameLength, Store, &CurrentSize);
  if (Current == nullptr) {
    return EFI_ABORTED;
  }
  BOOLEAN Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  if (!Append && DataSize == CurrentSize && MemCompare(Data, Current, DataSize) == 0) {
    return EFI_SUCCESS;
  }

  UINT8 Flags = Authenticated ? RECORD_FLAGS_DATA_ONLY_AUTH : RECORD_FLAGS_DATA_ONLY_PLAIN;
  UINTN TrailerSize = Authenticated ? TRAILER_SIZE_DATA_ONLY : 0;
  UINTN Kept = Append ? CurrentSize : 0;
  if (DataSize > RECORD_MAX_SIZE || Kept > RECORD_MAX_SIZE) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Size = sizeof(NvarHeader) + Kept + DataSize + TrailerSize;
  if (Size < RECORD_MIN_SIZE) {
    // A data-only record of no data is not a valid record: readers would
    // stop at it and the store would need a compaction. An append of
    // nothing to an empty value leaves it as it is.
    return Append ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }
  if (Size > RECORD_MAX_SIZE || !RecordFits(Store, Size, 0)) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 *Record = Store->WriteCursor;
  if (RecordBytes(Tail) >= Record || (UINTN)(Record - RecordBytes(Tail)) > kMaxLinkDistance) {
    return EFI_OUT_OF_RESOURCES;
  }
  // A tail whose link is no longer erased (one whose programming was cut
  // off) cannot be linked again: the store needs a compaction.
  if (RecordNext(Tail) != RECORD_NEXT_NONE) {
    return EFI_DEVICE_ERROR;
  }

  const UINT8 *Composed = Record;
  BOOLEAN Ok = StoreBeginWrite(Store, Store->StoreBase, Store->StoreSize);
  if (Ok) {
    ComposeHeader(Record, Size, Flags);
    UINT8 *At = Record + sizeof(NvarHeader);
    MemCopy(At, Current, Kept);
    At += Kept;
    MemCopy(At, Data, DataSize);
    At += DataSize;
    if (Authenticated) {
      At[TRAILER_FLAGS_OFFSET] = 0;
      WriteLe64(At + TRAILER_AUTH_STAMP_OFFSET, Info->AuthStamp);
      WriteLe16(At + TRAILER_SIZE_DATA_ONLY - 2, TRAILER_SIZE_DATA_ONLY);
    }
    Composed = Record + Size;
    UINT8 Link[3];
    WriteLe24(Link, (UINT32)(Record - RecordBytes(Tail)));
    Ok = StoreWrite(Store, Record, Size, Record) &&
         StoreWrite(Store, Record, sizeof(kCommittedSignature), kCommittedSignature) &&
         StoreWrite(Store, Tail->Next, sizeof(Link), Link);
  }
  StoreEndWrite(Store, Store->StoreBase, Store->StoreSize);

  if (Ok) {
    Store->WriteCursor += Size;
    Store->LastRecordSpan = (UINT16)Size;
    STORE_INVARIANT(CommittedRecordIsSane(Store, (NvarHeader *)Record, Size));
    STORE_INVARIANT(ChainTail(Head, Store) == (NvarHeader *)Record);
    AdvanceLinkReach(Store, Record, (UINTN)Record);
    return EFI_SUCCESS;
  }
  RollBack(Store, Composed, Size, Head);
  STORE_INVARIANT(StoreViewIsSane(Store));
  return EFI_DEVICE_ERROR;
}

EFI_STATUS DeleteVariableRecord(NvarHeader *Head, StoreDescriptor *Store) {
  if (Store == nullptr || Store->AccessOps == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (Head == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  STORE_INVARIANT(StoreViewIsSane(Store));
  UINT8 *Flags = &Head->Flags;
  if (!StoreBeginWrite(Store, Flags, 1)) {
    return EFI_DEVICE_ERROR;
  }
  UINT8 Value = (UINT8)(*Flags & ~RECORD_FLAG_VALID);
  BOOLEAN Ok = StoreWrite(Store, Flags, 1, &Value);
  StoreEndWrite(Store, Flags, 1);
  if (!Ok) {
    ForgetLinkReach(Store);
  }
  return Ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

BOOLEAN IsStoreConsistent(const StoreDescriptor *Store) {
  if (Store == nullptr || Store->StoreBase == nullptr) {
    return FALSE;
  }
  UINTN Base = (UINTN)Store->StoreBase;
  UINTN Cursor = (UINTN)Store->WriteCursor;
  if (Cursor < Base || Cursor - Base > Store->StoreSize) {
    return FALSE;
  }
  UINTN Room = Store->StoreSize - (Cursor - Base);

  if (Store->LastRecordSpan != 0) {
    if (Cursor - Base < Store->LastRecordSpan ||
        !RecordIsValid((NvarHeader *)(Cursor - Store->LastRecordSpan), Store)) {
      return FALSE;
    }
  }

  const UINT8 *Free = Store->WriteCursor;
  // The next record's signature erased and its Size too.
  if (Room < offsetof(NvarHeader, Next) || !RangeErased(Free, offsetof(NvarHeader, Size)) ||
      ReadLe16(Free + offsetof(NvarHeader, Size)) != RECORD_SIZE_ERASED) {
    return FALSE;
  }

  // The entry a new GUID would go to must be wholly erased: a GUID write
  // cut off after its first four bytes leaves them programmed too.
  if (Store->GuidCount < GUID_TABLE_MAX_ENTRIES) {
    UINTN Depth = GUID_TABLE_ENTRY_SIZE * ((UINTN)Store->GuidCount + 1);
    if (Depth > Store->StoreSize ||
        !RangeErased(Store->StoreBase + (Store->StoreSize - Depth), GUID_TABLE_ENTRY_SIZE)) {
      return FALSE;
    }
  }

  // A link that reaches beyond the cursor was cut off while it was being
  // programmed. Readers take the record before it as the chain's tail, but
  // the link cannot be programmed again, and the cursor must not grow into
  // its reach: the store is compacted before the next write. The reach is
  // what the scan and the writer know, or one walk of the records.
  UINTN Reach = 0;
  if (!KnownLinkReach(Store, &Reach)) {
    Reach = WalkLinkReach(Store);
    KeepLinkReach(Store, Reach);
  }
  return Reach <= Cursor;
}
