/*
 * Remembers link reaches in a small table keyed by descriptor address, each with a snapshot of the
 * base, size, first record and cursor it belongs to. WalkLinkReach computes a reach from the
 * records, KeepLinkReach stores it, and KnownLinkReach returns it only while the snapshot matches.
 * AdvanceLinkReach carries an entry across an append and needs the old cursor, because Store
 * already holds the new one.
 */
#include "store/link_reach.h"

#include "support/state.h"

namespace {

struct KnownReach {
  const StoreDescriptor *Store;  // null for a free entry
  const UINT8 *Base;
  UINT64 Size;
  const UINT8 *First;
  const UINT8 *Cursor;
  UINTN Reach;
};

// The main and the volatile store, and a few more.
#define KNOWN_REACH_ENTRIES 4u
DRIVER_STATE KnownReach sKnown[KNOWN_REACH_ENTRIES] = {};
DRIVER_STATE UINT32 sNextEntry = 0;

KnownReach *EntryOf(const StoreDescriptor *Store) {
  for (UINT32 Index = 0; Index < KNOWN_REACH_ENTRIES; Index++) {
    if (sKnown[Index].Store == Store) {
      return &sKnown[Index];
    }
  }
  return nullptr;
}

BOOLEAN Current(const KnownReach *Entry, const StoreDescriptor *Store) {
  return Entry->Base == Store->StoreBase && Entry->Size == Store->StoreSize &&
         Entry->First == Store->FirstRecord && Entry->Cursor == Store->WriteCursor;
}

}  // namespace

UINTN WalkLinkReach(const StoreDescriptor *Store) {
  UINTN Reach = 0;
  NvarHeader *Record = (NvarHeader *)Store->FirstRecord;
  if (!RecordIsValid(Record, Store)) {
    Record = NextValidRecord(Record, Store);
  }
  for (; Record != nullptr; Record = NextValidRecord(Record, Store)) {
    UINT32 Next = RecordNext(Record);
    // Next counts from the record's own address: a record at 0x1000 with Next 0x80 reaches 0x1080.
    if (Next != RECORD_NEXT_NONE && (UINTN)Record + Next > Reach) {
      Reach = (UINTN)Record + Next;
    }
  }
  return Reach;
}

VOID KeepLinkReach(const StoreDescriptor *Store, UINTN Reach) {
  // A null Store would match a free entry in EntryOf.
  if (Store == nullptr) {
    return;
  }
  KnownReach *Entry = EntryOf(Store);
  if (Entry == nullptr) {
    // Entries are taken in turn, even while another is free; a displaced store merely gets FALSE
    // from KnownLinkReach.
    Entry = &sKnown[sNextEntry];
    sNextEntry = (sNextEntry + 1) % KNOWN_REACH_ENTRIES;
  }
  Entry->Store = Store;
  Entry->Base = Store->StoreBase;
  Entry->Size = Store->StoreSize;
  Entry->First = Store->FirstRecord;
  Entry->Cursor = Store->WriteCursor;
  Entry->Reach = Reach;
}

BOOLEAN KnownLinkReach(const StoreDescriptor *Store, UINTN *Reach) {
  KnownReach *Entry = EntryOf(Store);
  if (Entry == nullptr || !Current(Entry, Store)) {
    return FALSE;
  }
  *Reach = Entry->Reach;
  return TRUE;
}

VOID AdvanceLinkReach(const StoreDescriptor *Store, const UINT8 *OldCursor, UINTN LinkTarget) {
  KnownReach *Entry = EntryOf(Store);
  if (Entry == nullptr) {
    return;
  }
  if (Entry->Base != Store->StoreBase || Entry->Size != Store->StoreSize ||
      Entry->First != Store->FirstRecord || Entry->Cursor != OldCursor) {
    // The entry does not describe the state just before this append, so its reach cannot be
    // extended.
    Entry->Store = nullptr;
    return;
  }
  // The records walked so far are unchanged and the new one follows them
  // right at the old cursor, with no link of its own.
  Entry->Cursor = Store->WriteCursor;
  if (LinkTarget > Entry->Reach) {
    Entry->Reach = LinkTarget;
  }
}

VOID ForgetLinkReach(const StoreDescriptor *Store) {
  KnownReach *Entry = EntryOf(Store);
  if (Entry != nullptr) {
    Entry->Store = nullptr;
  }
}
