// The flash-backed implementation of the store access operations: the one
// object that backs the main store with a flash area (and its spare)
// through the FlashService. Every write and erase of the image is carried
// out on the flash area behind it first, and the image is made to show
// what the flash then holds, also after a failure. The ranges it is handed
// have been checked against the store's image at the engine's seam
// (store/store_access.h).
#pragma once

#include "flash/flash_service.h"
#include "store/store_access.h"
#include "uefi/base.h"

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
// The flash-backed object a slot was called through.
static inline FlashStoreAccess *FlashStoreAccessOf(StoreAccessOps *This) {
  return (FlashStoreAccess *)This;
}

// Programs Length bytes of Source at a flash address (bits only clear).
// Inside a write bracket. A failure reports the flash error status code
// (while the engine's configuration allows reports).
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
// code (while the engine's configuration allows reports).
BOOLEAN EnableFlashWriteReported(FlashOperationTable *Flash);
