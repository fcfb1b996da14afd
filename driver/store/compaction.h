// Store copy and compaction: the only way space comes back in a store.
//
// The live variables of a store are copied one by one, each collapsed to a
// single head record holding its current value, into a fresh erased image
// built on a ScratchPool slot; the image is then written back over the
// store. The same copy recovers a store whose flash no longer matches its
// image and rebuilds the defaults at start-up.
//
// At the peak of a compaction all three ScratchPool slots are lent: the
// fresh image, the name buffer of the store copy and the data buffer of one
// variable copy. Every operation gives back the slots it took on every
// path.
#pragma once

#include "store/store.h"

// Whether a store copy takes a variable; Context is the one given to the
// copy.
typedef BOOLEAN (*CopyFilter)(const VOID *Context, const CHAR16 *Name, const EFI_GUID *Guid);

// What an extra step of a store copy gets: the copy's source and
// destination and two services over them, each called with the whole
// (Step->Lookup(Step, ...)); valid only while the step runs. Lookup reads a
// variable of the source as LookupAndReadVariable does (Attributes
// optional); Copy copies one from the source into the destination as
// CopyVariableIfAbsent does.
struct CopyStepServices;
typedef EFI_STATUS (*CopySourceLookup)(const CopyStepServices *Step, const CHAR16 *Name,
                                       const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                                       VOID *Data);
typedef EFI_STATUS (*CopySourceCopy)(const CopyStepServices *Step, const CHAR16 *Name,
                                     const EFI_GUID *Guid);
struct CopyStepServices {
  StoreDescriptor *Source;
  StoreDescriptor *Destination;
  CopySourceLookup Lookup;
  CopySourceCopy Copy;
};
// Runs once after a store copy that went well; its result is the copy's.
typedef EFI_STATUS (*CopyExtraStep)(const CopyStepServices *Step);

// A row of a pattern list: a name ("*" matches every name) under a GUID.
// A list ends with a row whose Name is null.
struct VariablePattern {
  const CHAR16 *Name;
  EFI_GUID Guid;
};

// TRUE when a row of List has Guid and Name (compared exactly) or "*".
// FALSE for a null name or GUID.
BOOLEAN MatchPatternList(const VariablePattern *List, const CHAR16 *Name, const EFI_GUID *Guid);

// Makes Store an empty memory-backed store of Size bytes on a ScratchPool
// slot (all 0xFF, header bytes included). EFI_OUT_OF_RESOURCES when no slot
// of that size is free. The caller gives the slot back (ScratchRelease of
// StoreBase).
EFI_STATUS NewMemoryStore(StoreDescriptor *Store, UINTN Size, UINT32 HeaderLength,
                          UINT8 StoreFlags);

// Copies Name/Guid from Source into Destination as one head record holding
// its current value (and its chain's authentication data), unless
// Destination already holds it. EFI_ALREADY_STARTED when it does,
// EFI_NOT_FOUND when Source does not, EFI_OUT_OF_RESOURCES when no scratch
// slot is free, else the writer's result.
EFI_STATUS CopyVariableIfAbsent(const CHAR16 *Name, const EFI_GUID *Guid,
                                const StoreDescriptor *Source, StoreDescriptor *Destination);

// Copies every live variable of Source that Filter (optional) accepts and
// Destination lacks, in source order; then runs Step (optional). The first
// hard error ends the copy. EFI_OUT_OF_RESOURCES when no scratch slot is
// free.
EFI_STATUS CopyStore(StoreDescriptor *Source, StoreDescriptor *Destination, CopyFilter Filter,
                     const VOID *Context, CopyExtraStep Step);

// While a store copy asks its filter about a variable: the variable's live
// head record in the copy's source (null at any other time), so that a
// filter may read its flags without a lookup of its own.
const NvarHeader *CopyFilterRecord(VOID);

// A fresh memory store with Source's size, header length and flags, filled
// by CopyStore. On success *Fresh holds it and the caller releases its slot;
// on failure nothing is held.
EFI_STATUS CopyIntoFreshImage(StoreDescriptor *Source, CopyFilter Filter, const VOID *Context,
                              StoreDescriptor *Fresh, CopyExtraStep Step);

// Replaces Store's content by Image (same size and header length): erases
// the store, then programs the image's records and GuidTable, or copies its
// variables one by one into a spare area the store moved to, and settles
// the update. The set's views are refreshed afterwards. EFI_UNSUPPORTED
// without access operations, EFI_INVALID_PARAMETER for an image of another
// layout, EFI_DEVICE_ERROR or an erase error on failure.
EFI_STATUS WriteBackImage(StoreDescriptor *Store, StoreDescriptor *Image);

// What a recovery did to its store.
typedef enum {
  STORE_RECOVERY_NONE,           // the image matched its backing
  STORE_RECOVERY_RELOADED,       // reloaded from its backing: look variables up again
  STORE_RECOVERY_MEDIA_CHANGED,  // reloaded from a medium that changed under it
} StoreRecovery;

// Run before every write attempt: when the store's backing no longer
// matches its image, reloads it and brings back the variables the reloaded
// store lacks (after a media change only the preserved ones and the boot
// options). EFI_SUCCESS with *Recovery (optional) saying what was done;
// EFI_UNSUPPORTED without access operations, else an error.
EFI_STATUS RecoverStore(StoreDescriptor *Store, StoreRecovery *Recovery);

// Mode bits of RebuildDefaults and of the rebuild filter.
#define REBUILD_KEEP_WITHOUT_DEFAULT 0x1u  // keep variables that have no standard default
#define REBUILD_KEEP_PRESERVED 0x2u        // keep preserved ones that have one, and boot options
#define REBUILD_MODE_STARTUP (REBUILD_KEEP_WITHOUT_DEFAULT | REBUILD_KEEP_PRESERVED)

// Rebuilds the main store around its defaults variables: "StdDefaults" and
// "MfgDefaults" come from the built-in defaults image (UseBuiltIn) or from
// the store itself, and every variable that has a standard default falls
// back to it unless Mode keeps it. A missing built-in image changes
// nothing. EFI_SUCCESS or the first error.
EFI_STATUS RebuildDefaults(StoreDescriptor *Main, BOOLEAN UseBuiltIn, UINT32 Mode);

// The file of the firmware volumes that holds the built-in defaults image
// as a raw section: 9221315B-30BB-46B5-813E-1B1BF4712BD3.
extern const EFI_GUID gBuiltInDefaultsFileGuid;

// The live variables of Store that the fresh image Fresh made from it (and
// Added variables written into it since) does not hold, as entries of a
// reason (two bytes), a vendor GUID and the UTF-16 name with its terminator, one
// after another in a pool block of *Size bytes; null when the copy kept
// them all (or there is no memory for the list). One walk of each image.
UINT8 *CollectDroppedVariables(StoreDescriptor *Store, StoreDescriptor *Fresh, UINTN Added,
                               UINTN *Size);
// Reports each variable of such a list through the status-code service
// (STATUS_CODE_VARIABLE_DROPPED), with For, the variable whose write the
// room was made for, as the reason of those the copy left out for room;
// then releases the list. Null does nothing.
VOID ReportDroppedVariables(UINT8 *List, UINTN Size, const CHAR16 *For);
