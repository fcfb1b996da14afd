// The record writer: creates a variable's head record, appends a data-only
// update to its chain, deletes it, and tells whether a store can take the
// next write as it stands.
//
// Every byte reaches the store through its StoreAccessOps, which keep the
// SMRAM image equal to the backing. A record is composed in the image, then
// programmed with its signature still erased, then committed by programming
// "NVAR", and (for an update) only then linked from the chain's previous
// tail. A write cut off at any point therefore leaves either the old value
// or a record that readers step over. After a failed write the descriptor
// is adjusted to what the backing holds and the store reads as inconsistent
// when it cannot take another record safely; the SetVariable pipeline then
// compacts it first.
//
// The writer keeps 26 bytes free below the lowest GuidTable entry in use
// in every store.
#pragma once

#include "store/store.h"

// Authentication data that travels from an existing variable into its new
// record. Zero-filled by its owner before use.
struct TrailerInfo {
  UINT8 InfoFlags;       // TRAILER_INFO_* bits, plus the existing auth bits (0x30)
  UINT64 AuthStamp;      // written to the new record's AuthStamp
  UINT8 AuthDigest[32];  // written to a new head record's AuthDigest
};

#define TRAILER_INFO_NON_VOLATILE 0x01u
// The head says the variable is authenticated, but its trailer (and with it
// the kind, AuthStamp and AuthDigest) cannot be read.
#define TRAILER_INFO_AUTH_UNREADABLE 0x02u

// Bytes the writer always leaves free below the GuidTable.
#define STORE_FREE_MARGIN 26u

// Fills Info from the head record of an existing variable: the store's
// non-volatility and, for an authenticated variable, its auth bits, the
// AuthStamp of its chain's tail and the AuthDigest of its head (or
// TRAILER_INFO_AUTH_UNREADABLE when the head's trailer cannot be read).
// Does nothing without a descriptor or an Info.
VOID CollectTrailerInfo(const NvarHeader *Head, const StoreDescriptor *Store, TrailerInfo *Info);

// Appends a head record for Name/Guid holding Prefix (only with
// EFI_VARIABLE_APPEND_WRITE) followed by Data. The GUID is indexed in the
// GuidTable unless Existing (a record being copied) carries it in full or
// the table is full. Info is required for an authenticated variable.
//   EFI_SUCCESS           committed; WriteCursor moved past it
//   EFI_UNSUPPORTED       the store has no access operations
//   EFI_INVALID_PARAMETER a missing name, GUID, data or Info
//   EFI_OUT_OF_RESOURCES  the record would exceed 0xFFFE bytes or does not
//                         fit; nothing changed
//   EFI_DEVICE_ERROR      a write failed; the descriptor follows the backing
EFI_STATUS CreateVariableRecord(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                                UINTN DataSize, const VOID *Data, StoreDescriptor *Store,
                                const NvarHeader *Existing, const TrailerInfo *Info,
                                const VOID *Prefix, UINTN PrefixSize);

// Appends the records of Head's chain in Source to Store as they stand:
// the copy a compaction makes of a variable whose value cannot be read but
// whose records can be stepped over, so that the variable keeps its place
// (and its effect: an unreadable PK still means a PK) until its owner
// drops it. Every byte is carried but the head's GUID index, which follows
// Store's GuidTable, and the links, which join the carried records.
//   EFI_SUCCESS           carried; WriteCursor moved past it
//   EFI_UNSUPPORTED       the store has no access operations
//   EFI_ABORTED           the head's GUID cannot be read or indexed, its
//                         checksum covers an index that must change, or
//                         the chain cannot be linked: nothing to carry
//   EFI_OUT_OF_RESOURCES  no room; nothing changed
//   EFI_DEVICE_ERROR      a write failed; the descriptor follows the backing
EFI_STATUS CarryRecordChain(const NvarHeader *Head, const StoreDescriptor *Source,
                            StoreDescriptor *Store);
// The bytes such a carry takes in the destination (0 for an invalid head).
UINTN CarriedChainBytes(const NvarHeader *Head, const StoreDescriptor *Source);

// Appends a data-only record holding the variable's new value (with
// EFI_VARIABLE_APPEND_WRITE, the current value followed by Data) and links
// it from Tail, the chain's current tail. NameLength is the head's stored
// name length in bytes; Ops is the store's own table (Store->AccessOps).
//   EFI_SUCCESS           committed and linked, or the same value again,
//                         or an append of nothing to an empty value
//                         (nothing written)
//   EFI_INVALID_PARAMETER the attributes do not agree with the variable's,
//                         Ops is not the store's table, or an empty value
//                         would replace a value (a deletion, not an update)
//   EFI_ABORTED           the current value cannot be located
//   EFI_OUT_OF_RESOURCES  too large or no room; nothing changed
//   EFI_DEVICE_ERROR      a write failed, or Tail is already linked; the
//                         descriptor follows the backing
EFI_STATUS UpdateVariableData(NvarHeader *Head, UINTN NameLength, UINT32 Attributes, UINTN DataSize,
                              const VOID *Data, NvarHeader *Tail, const TrailerInfo *Info,
                              StoreDescriptor *Store, StoreAccessOps *Ops);

// Deletes the variable by clearing RECORD_FLAG_VALID of its head record.
// EFI_SUCCESS, EFI_UNSUPPORTED (no access operations), EFI_DEVICE_ERROR.
EFI_STATUS DeleteVariableRecord(NvarHeader *Head, StoreDescriptor *Store);

// TRUE when the next record can be appended at WriteCursor: the last
// recorded record is valid, the space at the cursor and the next GuidTable
// entry are erased, and no link reaches beyond the cursor.
BOOLEAN IsStoreConsistent(const StoreDescriptor *Store);
