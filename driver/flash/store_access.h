// The write operations of a store: every byte the engine changes in a
// writable store goes through its StoreAccessOps table, which keeps the
// store's SMRAM image and its backing (nothing, or a flash area) equal.
//
// Two implementations exist: MemoryStoreAccess, one constant table for the
// stores that live in SMRAM only (volatile store, fresh images, the main
// store in memory-only mode), and FlashStoreAccess, the one object that
// backs the main store with a flash area (and its spare) through the
// FlashService.
#pragma once

#include "flash/flash_service.h"
#include "uefi/base.h"

struct StoreAccessOps;

// All addresses are image addresses (inside the store's SMRAM image).

// Opens write access to the backing; TRUE when it is open.
typedef BOOLEAN (*STORE_BEGIN_WRITE)(const StoreAccessOps *This, VOID *Address, UINTN Length);
// Closes write access again; callers ignore the result.
typedef BOOLEAN (*STORE_END_WRITE)(const StoreAccessOps *This, VOID *Address, UINTN Length);
// Sets [Address, Address + Length) to 0xFF in the image and the backing.
typedef BOOLEAN (*STORE_ERASE_RANGE)(const StoreAccessOps *This, VOID *Address, UINTN Length);
// Stores Length bytes of Source at Address in the image and the backing.
// Source may be the image range itself (a record composed in place).
// After a failure the image shows what the backing holds over the range.
typedef BOOLEAN (*STORE_WRITE)(const StoreAccessOps *This, VOID *Address, UINTN Length,
                               const VOID *Source);
// Erases the whole store for rewriting, keeping its headers.
// EFI_SUCCESS, or STORE_STATUS_MOVED_TO_SPARE when the store now lives in
// its (headers-only) spare area; an error status otherwise.
typedef EFI_STATUS (*STORE_ERASE_STORE)(const StoreAccessOps *This, VOID *ImageBase,
                                        UINTN ImageSize);
// Ends a rewrite begun by EraseStore: takes the new area into use, or
// (Failed) returns to the untouched old one.
typedef EFI_STATUS (*STORE_COMPLETE_UPDATE)(const StoreAccessOps *This, BOOLEAN Failed,
                                            VOID *ImageBase);
// Converts the table's pointers for a virtual address change.
typedef EFI_STATUS (*STORE_CONVERT_POINTERS)(const StoreAccessOps *This, VOID *ImageBase);
// EFI_SUCCESS while the backing still holds what the image was loaded from.
typedef EFI_STATUS (*STORE_VERIFY)(const StoreAccessOps *This, VOID *ImageBase);
// Re-reads the image from the backing; reports the header length.
typedef EFI_STATUS (*STORE_RELOAD)(const StoreAccessOps *This, VOID *ImageBase, UINTN ImageSize,
                                   BOOLEAN NoRepair, UINT32 *HeaderLength);

// The nine operations, in slot order. Each takes the table itself first.
struct StoreAccessOps {
  STORE_BEGIN_WRITE BeginWrite;                     // slot 0
  STORE_END_WRITE EndWrite;                         // slot 1
  STORE_ERASE_RANGE EraseRange;                     // slot 2
  STORE_WRITE Write;                                // slot 3
  STORE_ERASE_STORE EraseStore;                     // slot 4
  STORE_COMPLETE_UPDATE CompleteStoreUpdate;        // slot 5
  STORE_CONVERT_POINTERS ConvertPointers;           // slot 6
  STORE_VERIFY VerifyStore;                         // slot 7
  STORE_RELOAD ReloadStore;                         // slot 8
};
static_assert(sizeof(StoreAccessOps) == 9 * sizeof(VOID *), "access table layout");

// The memory-backed table: writes and erases change only the image; the
// last four slots succeed without doing anything.
extern const StoreAccessOps MemoryStoreAccess;

// The flash-backed object. It begins with its table, so a pointer to it is
// a pointer to the table. Image address + AreaDelta = flash address.
typedef struct {
  StoreAccessOps Ops;
  EFI_PHYSICAL_ADDRESS BackupArea;  // the spare area, 0 when there is none
  INT64 AreaDelta;                  // MainArea - image base
  EFI_PHYSICAL_ADDRESS MainArea;    // the area that holds the store now
  FlashOperationTable *FlashService;
  // The size of the image (and of each area) the last reload or erase
  // worked on; bounds every header read of the image.
  UINTN ImageSize;
  // Set while EraseStore has moved the store to the spare area and
  // CompleteStoreUpdate has not yet settled the move.
  BOOLEAN MovePending;
} FlashStoreAccess;

// The constant flash-backed table that start-up copies into the object.
extern const StoreAccessOps FlashStoreAccessTable;
// The main store's flash-backed object, filled by start-up.
extern FlashStoreAccess gFlashStoreAccess;

// TRUE when Ops is the flash-backed object.
BOOLEAN IsFlashStoreAccess(const StoreAccessOps *Ops);

// Programs Length bytes of Source at a flash address (bits only clear).
// Inside a write bracket. A failure reports the flash error status code
// (before runtime).
BOOLEAN ProgramFlash(FlashOperationTable *Flash, EFI_PHYSICAL_ADDRESS Address, UINTN Length,
                     const VOID *Source);
// Erases [Address, Address + Length), which need not be block-aligned: the
// bytes of the first and last block outside the range are saved in a
// ScratchPool buffer and programmed back. Inside a write bracket. Fails
// without erasing when no buffer is free or the saved bytes cannot be read;
// every failure reports the flash error status code.
BOOLEAN EraseFlashPreserving(FlashOperationTable *Flash, EFI_PHYSICAL_ADDRESS Address,
                             UINTN Length);
// Opens the flash write bracket; a failure reports the flash error status
// code (before runtime).
BOOLEAN EnableFlashWriteReported(FlashOperationTable *Flash);
