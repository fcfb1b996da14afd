// The in-memory view of the variable stores and every read of them.
//
// Each store is described by a StoreDescriptor over an image in SMRAM; the
// StoreSet orders them for lookups: a lookup answers with the first store,
// in set order, that holds a live record of the name. Nothing here writes a
// store image. Record pointers handed out point into the images and are
// good for one service call.
//
// Every walk is bounded by the descriptor: records are read only between
// StoreBase and WriteCursor, GuidTable entries only inside the image, so a
// malformed or hostile image can make a lookup fail but never make it read
// outside the image.
#pragma once

#include "store/record.h"
#include "store/store_access.h"

#define STORE_FLAG_NON_VOLATILE 0x1u   // its variables carry EFI_VARIABLE_NON_VOLATILE
#define STORE_FLAG_READ_ONLY 0x2u      // a defaults store: never written
#define STORE_FLAG_HIDE_SHADOWED 0x4u  // enumeration skips variables an earlier store holds
#define STORE_FLAGS_DEFAULTS \
  (STORE_FLAG_NON_VOLATILE | STORE_FLAG_READ_ONLY | STORE_FLAG_HIDE_SHADOWED)

struct StoreDescriptor {
  UINT8 *StoreBase;       // first byte of the image
  UINT64 StoreSize;       // bytes in the image
  UINT8 *GuidTableTop;    // GuidTable entry 0: StoreBase + StoreSize - 16
  UINT8 *WriteCursor;     // first byte of free space; the image end for a store never written
  UINT8 *FirstRecord;     // where walks start
  UINT16 GuidCount;       // GuidTable entries in use
  UINT16 LastRecordSpan;  // last valid record's start to WriteCursor; 0 when none is known
  NvarHeader *LastFound;  // record of the last enumeration step in this store
  UINT8 StoreFlags;
  UINT32 HeaderLength;        // bytes before the first record
  StoreAccessOps *AccessOps;  // null for a read-only store
};

#define STORE_SET_CAPACITY 10u

struct StoreSet {
  StoreDescriptor Stores[STORE_SET_CAPACITY];
  UINT32 Count;
  StoreDescriptor *MainStore;
  StoreDescriptor *VolatileStore;
  UINT32 EnumerationHint;  // store of the last GetNextVariableName step
  // Which defaults variable each entry was opened from, so that the entries
  // are re-opened under their own names after the main image changes.
  const CHAR16 *DefaultsName[STORE_SET_CAPACITY];
};

#define NVRAM_MODE_MFG_DEFAULTS 0x1u      // "MfgDefaults" first; MainStore hides shadowed
#define NVRAM_MODE_REBUILD_DEFAULTS 0x2u  // rebuild the defaults variables at start-up
#define NVRAM_MODE_DEFAULTS_FIRST 0x4u    // both defaults stores precede MainStore
#define NVRAM_MODE_MEMORY_ONLY 0x8u       // MainStore lives in SMRAM only

#define VOLATILE_STORE_SIZE 0x10000u

extern StoreSet gStoreSet;
// Received from the boot-time half at start-up and not changed afterwards.
extern UINT32 NvramModeFlags;

// Vendor GUID of "StdDefaults" and "MfgDefaults", whose data are store images.
extern const EFI_GUID gDefaultsVariableGuid;
extern const CHAR16 gStdDefaultsName[];
extern const CHAR16 gMfgDefaultsName[];
// TRUE for the two defaults variables (the GUID is compared first).
BOOLEAN IsDefaultsVariable(const CHAR16 *Name, const EFI_GUID *Guid);

// --- Record walking -------------------------------------------------------
// Operations given a record that they do not test themselves
// (MatchRecordName, SameVariableIdentity, RecordGuid, RecordName) expect one
// that RecordIsValid accepts in its store, as every walk and lookup returns.

// The validity test: signature, flags, size within WriteCursor, a Next of
// none or at least Size, and the checksum of a live record that asks for
// one. False for a record outside [StoreBase, WriteCursor). A Next beyond
// WriteCursor (a link whose programming was cut off) leaves the record
// valid; ChainTail reads it as the end of the chain.
BOOLEAN RecordIsValid(const NvarHeader *Record, const StoreDescriptor *Store);
// The next valid record above Record (which may itself be invalid: it is
// stepped over by its Size), or null at free space, at an implausible Size
// or at WriteCursor.
NvarHeader *NextValidRecord(const NvarHeader *Record, const StoreDescriptor *Store);
// The next valid, non-deleted head record above Record, or null.
NvarHeader *NextLiveVariable(const NvarHeader *Record, const StoreDescriptor *Store);
// The first live head record from FirstRecord, or null.
NvarHeader *FirstLiveVariable(const StoreDescriptor *Store);
// The tail of Record's chain: the last valid record reached through Next,
// a record whose Next reaches beyond WriteCursor ending the chain. Null
// when Record itself is not valid.
NvarHeader *ChainTail(const NvarHeader *Record, const StoreDescriptor *Store);
// The current value of Record's chain: a pointer to the tail's data, its
// size in *DataSize (optional). NameLength is the head's stored name length
// in bytes. Null when there is no tail or the tail's layout does not hold.
UINT8 *LatestDataOf(const NvarHeader *Record, UINTN NameLength, const StoreDescriptor *Store,
                    UINTN *DataSize);
// Whether head Record stores Name (compared exactly, 8-bit characters
// zero-extended, terminator inside the record) under Guid. On a match
// *NameLength (optional) is the stored name's length in bytes, terminator
// included.
BOOLEAN MatchRecordName(const NvarHeader *Record, const CHAR16 *Name, const EFI_GUID *Guid,
                        UINTN *NameLength, const StoreDescriptor *Store);
// Same variable in two stores: same name form and bytes, same GUID, same
// non-volatility of the stores.
BOOLEAN SameVariableIdentity(const NvarHeader *RecordA, const StoreDescriptor *StoreA,
                             const NvarHeader *RecordB, const StoreDescriptor *StoreB);

// The stored GUID of a head record (16 bytes in the record or in the
// GuidTable), or null when it lies outside the record or the image.
const UINT8 *RecordGuid(const NvarHeader *Record, const StoreDescriptor *Store);
// The stored name of a head record: its first byte, its length in bytes
// with the terminator (optional) and in characters without it (optional).
// Null when the terminator does not lie inside the record.
const UINT8 *RecordName(const NvarHeader *Record, UINTN *NameLength, UINTN *Characters);
// Character Index of a stored name (8-bit characters zero-extended).
static inline CHAR16 StoredNameChar(const NvarHeader *Record, const UINT8 *Name, UINTN Index) {
  return (Record->Flags & RECORD_FLAG_ASCII_NAME) ? (CHAR16)Name[Index]
                                                  : (CHAR16)ReadLe16(Name + 2 * Index);
}

// --- Lookups and reads ----------------------------------------------------

// The live head record of Name/Guid in one store, or null; *NameLength gets
// the stored name length in bytes.
NvarHeader *LookupVariableInStore(const CHAR16 *Name, const EFI_GUID *Guid, UINTN *NameLength,
                                  const StoreDescriptor *Store);
// Name/Guid over gStoreSet, through the NameCache while it is enabled. The
// visible occurrence is the first store in set order that holds it. When
// WritableHead is given, the writable occurrence (the first one in a store
// that is not read-only) is reported too: its head is null when only
// read-only stores hold the variable. WritableTail and WritableStore are
// optional.
BOOLEAN LookupVariableInSet(const CHAR16 *Name, const EFI_GUID *Guid, UINTN *NameLength,
                            StoreDescriptor **VisibleStore, NvarHeader **VisibleHead,
                            NvarHeader **VisibleTail, NvarHeader **WritableHead,
                            NvarHeader **WritableTail, StoreDescriptor **WritableStore);
// The current value of the chain through Record (head or tail) into Data.
// Always reports the size; EFI_BUFFER_TOO_SMALL without copying when
// *DataSize was smaller. Attributes (optional) come from Record, so pass a
// head record when asking for them. EFI_NOT_FOUND for an invalid record,
// EFI_ABORTED when the value cannot be located.
EFI_STATUS ReadRecordData(const NvarHeader *Record, UINTN NameLength, UINT32 *Attributes,
                          UINTN *DataSize, VOID *Data, const StoreDescriptor *Store);
// LookupVariableInStore then ReadRecordData on the head; *Head (optional)
// receives the head record.
EFI_STATUS LookupAndReadVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                                 UINTN *DataSize, VOID *Data, const StoreDescriptor *Store,
                                 NvarHeader **Head);
// The attribute word of a head record in its store.
EFI_STATUS RecordAttributes(const NvarHeader *Head, const StoreDescriptor *Store,
                            UINT32 *Attributes);

// --- Enumeration ----------------------------------------------------------

// The variable after Name/Guid in one store (the first one for an empty
// name), written as UTF-16 into Name (capacity *NameSize bytes) and Guid.
// *NameSize receives the needed size; EFI_BUFFER_TOO_SMALL leaves the name
// unchanged. EFI_NOT_FOUND after the last one, EFI_INVALID_PARAMETER when
// Name is not in the store.
EFI_STATUS NextNameInStore(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid, StoreDescriptor *Store);
// The same over Count stores in order, resuming in store *Hint (optional)
// and recording there the store of the answer. With RuntimeOnly only
// variables with RECORD_FLAG_RUNTIME exist. Stores with
// STORE_FLAG_HIDE_SHADOWED skip variables that an earlier store holds. Past
// the last variable: EFI_NOT_FOUND and an empty name in the buffer.
EFI_STATUS NextNameInSet(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid, UINT32 Count,
                         StoreDescriptor *Stores, UINT32 *Hint, BOOLEAN RuntimeOnly);

// --- Store views ----------------------------------------------------------

// Recomputes the derived fields from StoreBase, StoreSize and HeaderLength.
// WriteCursor is exact only for an empty store; a writable store then needs
// ScanStoreTail.
VOID ResetStoreView(StoreDescriptor *Store);
// Recomputes GuidCount, WriteCursor and LastRecordSpan of a writable store
// by walking its records, stepping over one record begun but never
// committed at the end. When the free space after that is not all erased,
// WriteCursor moves onto its first programmed byte, which makes the store
// inconsistent to the writer.
VOID ScanStoreTail(StoreDescriptor *Store);
// The first byte between WriteCursor and the GuidTable that is not 0xFF,
// or null.
UINT8 *FirstUnerasedFreeByte(const StoreDescriptor *Store);
// Makes *Defaults a read-only view of the data of the defaults variable
// Name in Main. Returns Defaults, or null when the variable is absent.
StoreDescriptor *OpenDefaultsStore(const CHAR16 *Name, const StoreDescriptor *Main,
                                   StoreDescriptor *Defaults);
// Fills gStoreSet with the defaults stores and a copy of Main in the order
// NvramModeFlags gives. The volatile store is appended by the caller.
VOID BuildStoreSet(const StoreDescriptor *Main);
// Re-opens the defaults stores after the main image changed; one whose
// variable is gone becomes an empty store.
VOID RepointDefaultsStores(VOID);
// Free bytes of a writable store between WriteCursor and the lowest
// GuidTable entry in use.
UINTN StoreFreeSpace(const StoreDescriptor *Store);
// Index of Store in gStoreSet, or STORE_SET_CAPACITY when it is not there.
UINT32 StoreSetIndexOf(const StoreDescriptor *Store);
