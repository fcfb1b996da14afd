// The write operations of a store and the one seam through which the
// engine calls them.
//
// Every byte the engine changes in a writable store goes through the
// store's StoreAccessOps table, which keeps the store's SMRAM image and its
// backing (nothing, or a flash area) equal. Two implementations exist:
// MemoryStoreAccess here, one table for the stores that live in SMRAM only
// (volatile store, fresh images, the main store in memory-only mode), and
// the flash-backed object of flash/flash_access.h, which backs the main
// store with a flash area (and its spare).
//
// The engine never calls a slot itself: it calls the Store* functions at
// the end of this file, which check every range against the store it
// belongs to before the slot sees it. A range that does not lie inside the
// store's image, or that wraps around the address space, fails there and
// nothing is touched; the implementations rely on that check and do not
// repeat it.
#pragma once

#include "uefi/base.h"

struct StoreAccessOps;
struct StoreDescriptor;

// All addresses are image addresses (inside the store's SMRAM image). Each
// operation takes the table it was reached through first: the flash-backed
// object begins with its table, so that it finds its own fields from it.

// Opens write access to the backing; TRUE when it is open.
typedef BOOLEAN (*STORE_BEGIN_WRITE)(StoreAccessOps *This, VOID *Address, UINTN Length);
// Closes write access again; callers ignore the result.
typedef BOOLEAN (*STORE_END_WRITE)(StoreAccessOps *This, VOID *Address, UINTN Length);
// Sets [Address, Address + Length) to 0xFF in the image and the backing.
typedef BOOLEAN (*STORE_ERASE_RANGE)(StoreAccessOps *This, VOID *Address, UINTN Length);
// Stores Length bytes of Source at Address in the image and the backing.
// Source may be the image range itself (a record composed in place).
// After a failure the image shows what the backing holds over the range.
typedef BOOLEAN (*STORE_WRITE)(StoreAccessOps *This, VOID *Address, UINTN Length,
                               const VOID *Source);
// The table's own answers besides the UEFI statuses, fixed numbers that
// every implementation of the table gives (the engine turns them into a
// StoreRecovery, compaction.h, at once):
// ReloadStore reloaded the store from its backing (its records may have
// moved).
#define STORE_STATUS_RELOADED ((EFI_STATUS)3)
// ReloadStore reloaded it after the medium under it changed.
#define STORE_STATUS_MEDIA_CHANGED ((EFI_STATUS)5)
// EraseStore moved the store to its spare area.
#define STORE_STATUS_MOVED_TO_SPARE ((EFI_STATUS)0x4000000000000001ULL)

// Erases the whole store for rewriting, keeping its headers.
// EFI_SUCCESS, or STORE_STATUS_MOVED_TO_SPARE when the store now lives in
// its (headers-only) spare area; an error status otherwise.
typedef EFI_STATUS (*STORE_ERASE_STORE)(StoreAccessOps *This, VOID *ImageBase, UINTN ImageSize);
// Ends a rewrite begun by EraseStore: takes the new area into use, or
// (Failed) returns to the untouched old one.
typedef EFI_STATUS (*STORE_COMPLETE_UPDATE)(StoreAccessOps *This, BOOLEAN Failed, VOID *ImageBase);
// Converts the table's pointers for a virtual address change.
typedef EFI_STATUS (*STORE_CONVERT_POINTERS)(StoreAccessOps *This, VOID *ImageBase);
// EFI_SUCCESS while the backing still holds what the image was loaded from.
typedef EFI_STATUS (*STORE_VERIFY)(StoreAccessOps *This, VOID *ImageBase);
// Re-reads the image from the backing; reports the header length.
typedef EFI_STATUS (*STORE_RELOAD)(StoreAccessOps *This, VOID *ImageBase, UINTN ImageSize,
                                   BOOLEAN NoRepair, UINT32 *HeaderLength);

// The nine operations, in slot order.
struct StoreAccessOps {
  STORE_BEGIN_WRITE BeginWrite;               // slot 0
  STORE_END_WRITE EndWrite;                   // slot 1
  STORE_ERASE_RANGE EraseRange;               // slot 2
  STORE_WRITE Write;                          // slot 3
  STORE_ERASE_STORE EraseStore;               // slot 4
  STORE_COMPLETE_UPDATE CompleteStoreUpdate;  // slot 5
  STORE_CONVERT_POINTERS ConvertPointers;     // slot 6
  STORE_VERIFY VerifyStore;                   // slot 7
  STORE_RELOAD ReloadStore;                   // slot 8
};
static_assert(sizeof(StoreAccessOps) == 9 * sizeof(VOID *), "access table layout");

// The memory-backed table, shared by every store that lives in SMRAM only:
// writes and erases change only the image; the last four slots succeed
// without doing anything. Its slots are set at load and never changed.
extern StoreAccessOps MemoryStoreAccess;

// --- The seam -------------------------------------------------------------
// Each call goes to Store->AccessOps. The ranged calls first check that
// [Address, Address + Length) lies inside [StoreBase, StoreBase + StoreSize)
// without wrapping; a range that does not, or a store without access
// operations, gives FALSE and reaches no slot. The whole-store calls pass
// the store's own image: EFI_UNSUPPORTED without access operations,
// EFI_INVALID_PARAMETER for an image that has no base or wraps around.

// TRUE when [Address, Address + Length) lies inside Store's image.
BOOLEAN StoreRangeInImage(const StoreDescriptor *Store, const VOID *Address, UINTN Length);

BOOLEAN StoreBeginWrite(StoreDescriptor *Store, VOID *Address, UINTN Length);
BOOLEAN StoreEndWrite(StoreDescriptor *Store, VOID *Address, UINTN Length);
BOOLEAN StoreEraseRange(StoreDescriptor *Store, VOID *Address, UINTN Length);
BOOLEAN StoreWrite(StoreDescriptor *Store, VOID *Address, UINTN Length, const VOID *Source);
EFI_STATUS StoreEraseStore(StoreDescriptor *Store);
EFI_STATUS StoreCompleteUpdate(StoreDescriptor *Store, BOOLEAN Failed);
EFI_STATUS StoreVerify(StoreDescriptor *Store);
// Reloads the image from the backing; *HeaderLength receives the header
// length the backing reports (the descriptor is left for the caller to
// re-derive).
EFI_STATUS StoreReload(StoreDescriptor *Store, BOOLEAN NoRepair, UINT32 *HeaderLength);
