// How far the programmed links of a store's records reach, as the start-up
// scan and the record writer know it.
//
// A link that reaches beyond WriteCursor is one whose programming was cut
// off, and a store that has one must be compacted before it is written
// again. Instead of walking every record before each write, the writer
// keeps, per store, the highest address a link of a record that the walk
// from FirstRecord reaches: ScanStoreTail finds it in its own walk, every
// successful write keeps it, and anything else that moves the records or
// the cursor drops it, so that the next question walks once and keeps the
// answer. What is kept stands only while the store's base, size, first
// record and cursor are the ones it was found for.
#pragma once

#include "store/store.h"

// The highest address (record + Next) a link of a walked record reaches,
// 0 when no record has a link. Walks every valid record.
UINTN WalkLinkReach(const StoreDescriptor *Store);

// Keeps Reach as Store's link reach in its current state.
VOID KeepLinkReach(const StoreDescriptor *Store, UINTN Reach);
// The reach kept for Store in its current state; FALSE when none is.
BOOLEAN KnownLinkReach(const StoreDescriptor *Store, UINTN *Reach);
// A successful append moved Store's cursor from OldCursor (and, for an
// update, linked a record up to LinkTarget; 0 for none).
VOID AdvanceLinkReach(const StoreDescriptor *Store, const UINT8 *OldCursor, UINTN LinkTarget);
// Drops what is kept for Store.
VOID ForgetLinkReach(const StoreDescriptor *Store);
