// The one write path of the store engine. Every change to a variable (the
// SetVariable pipeline and the services that write their own variables,
// the tool, the tests) goes through StoreWriteVariable, and a compaction of
// a whole store on request through StoreCompact. Both run one sequence:
//
//   1. find the variable over gStoreSet; the caller's Admit rule judges
//      what was found and chooses the store a new variable goes to
//   2. RecoverStore on that store; after a reload, find the variable again
//   3. test the store's consistency
//   4. the caller's Verify rule: the one place where a write is verified
//   5. delete, create or update the record (the caller's Screen rule first)
//   6. when the store is full, or not consistent, compact it: a fresh image
//      of its live variables with the new value in it, written back; a
//      second fresh image with only the variables the engine's
//      configuration keeps under pressure (store/store_config.h) and the
//      authenticated ones when the first has no room and the request, a
//      firmware write, deserves it
//
// The engine keeps its own views in step: the name cache follows every
// write, and a write of a defaults variable re-opens the defaults stores.
#pragma once

#include "store/store.h"
#include "store/writer.h"

// A request that deletes its variable rather than writing it: no data and
// no append, or no boot-service access.
static inline BOOLEAN IsDeletionRequest(UINT32 Attributes, UINTN DataSize) {
  return ((Attributes & EFI_VARIABLE_APPEND_WRITE) == 0 && DataSize == 0) ||
         (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0;
}

// One write: the request, set by the caller, and what the engine found,
// which the rules read.
struct StoreWriteRequest {
  // The request. Verify may replace Attributes, DataSize and Data. A
  // request whose caller gave attributes 0 is a deletion; so is one
  // without EFI_VARIABLE_APPEND_WRITE and with no data, or one without
  // EFI_VARIABLE_BOOTSERVICE_ACCESS.
  const CHAR16 *Name;
  const EFI_GUID *Guid;
  UINT32 Attributes;
  UINTN DataSize;
  const VOID *Data;
  // The store a variable that no writable store holds goes to, unless
  // Admit chooses one; may be null when Admit always chooses.
  StoreDescriptor *Store;
  // The caller's own, for its rules.
  VOID *Context;
  // The request comes from the firmware itself, whose writes may make a
  // full store give up variables (the second compaction attempt); any
  // other request that finds no room is refused with nothing dropped.
  BOOLEAN Firmware;

  // Found over gStoreSet before every Admit (LookupVariableInSet with every
  // out): the visible occurrence, and the writable one (its head null when
  // only read-only stores hold the variable).
  BOOLEAN Found;
  UINTN NameLength;
  StoreDescriptor *VisibleStore;
  NvarHeader *VisibleHead;
  NvarHeader *VisibleTail;
  NvarHeader *WritableHead;
  NvarHeader *WritableTail;
  StoreDescriptor *WritableStore;
  // The store written: the writable occurrence's, else Admit's choice (or
  // Store).
  StoreDescriptor *Target;
  // The variable's current value, when it has one (the writable occurrence,
  // else the visible one), and the authentication data it carries.
  const UINT8 *Existing;
  UINTN ExistingSize;
  TrailerInfo Trailer;
};

// What a write does, as the Screen rule is told.
#define STORE_WRITE_DELETE 1u
#define STORE_WRITE_CREATE 2u
#define STORE_WRITE_UPDATE 3u

// The caller's rules, each called at one point of the write; a null rule
// lets the write go on. An error from a rule ends the write with that
// error and nothing written.
struct StoreWriteRules {
  // After each lookup (the first, and again after a reload): the caller's
  // rules on what was found, and for a variable that no writable store
  // holds, the choice of Write->Target (it starts as Write->Store). A
  // variable that a writable store holds is written there.
  EFI_STATUS (*Admit)(StoreWriteRequest *Write);
  // Once, after the consistency test and before anything is written: the
  // verification of the write (authenticated variables). It may replace
  // the request's attributes, size and data, and update Write->Trailer.
  // EFI_ALREADY_STARTED ends the write with EFI_SUCCESS and nothing
  // written.
  EFI_STATUS (*Verify)(StoreWriteRequest *Write);
  // Once the engine knows what the write does (STORE_WRITE_*): a deletion
  // is screened only when there is a record to delete, an update before a
  // compaction it may need.
  EFI_STATUS (*Screen)(StoreWriteRequest *Write, UINT32 Kind);
};

// Runs the write of *Write under Rules (optional). Before the call the
// caller sets the request and Context; the rest is the engine's.
//   EFI_SUCCESS           written, or nothing to write (the same value as a
//                         read-only store's, or as Verify decided)
//   EFI_NOT_FOUND         a deletion of a variable no writable store holds
//   EFI_INVALID_PARAMETER no name or GUID, or no store to write
//   EFI_OUT_OF_RESOURCES  a name longer than the store, or no room even
//                         after compaction
//   EFI_UNSUPPORTED       a store without access operations
//   EFI_DEVICE_ERROR      the store was reloaded twice, or a write to it
//                         failed
//   others                from the rules, RecoverStore or WriteBackImage
EFI_STATUS StoreWriteVariable(StoreWriteRequest *Write, const StoreWriteRules *Rules);

// Compacts Store now, as a write that finds it full does, with nothing to
// add: RecoverStore, a fresh image of its live variables, the write-back
// (and RecoverStore again after a failure). EFI_UNSUPPORTED without access
// operations, else the first error.
EFI_STATUS StoreCompact(StoreDescriptor *Store);

// What StoreCompact would leave of Store, measured on a fresh copy that is
// then released (nothing is written).
struct CompactionMeasure {
  UINT64 RecordBytes;  // from the first record to the write cursor
  UINT64 FreeBytes;    // between the write cursor and the GuidTable
  UINT16 GuidCount;    // GuidTable entries in use
  UINT64 QuotaBytes;   // of the records of the variables the quota counts
  UINT64 BootBytes;    // of the records of those the boot room holds
};
EFI_STATUS MeasureCompaction(StoreDescriptor *Store, CompactionMeasure *Measure);
