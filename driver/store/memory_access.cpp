// The memory-backed access table: the image is the store, so every write
// and erase changes only the image and always succeeds.
#include "store/store_access.h"

#include "store/image_changes.h"
#include "store/store_config.h"
#include "store/volume_header.h"
#include "support/memory.h"
#include "support/report.h"
#include "support/state.h"

// BeginWrite and EndWrite: there is no write access to open or close.
static BOOLEAN MemoryBracket(StoreAccessOps *This, VOID *Address, UINTN Length) { return TRUE; }

static BOOLEAN MemoryEraseRange(StoreAccessOps *This, VOID *Address, UINTN Length) {
  NoteImageChange(Address, Length);
  MemFill(Address, Length, 0xFF);
  return TRUE;
}

static BOOLEAN MemoryWrite(StoreAccessOps *This, VOID *Address, UINTN Length, const VOID *Source) {
  NoteImageChange(Address, Length);
  MemCopy(Address, Source, Length);
  return TRUE;
}

// Erases everything after the firmware-volume and FFS file headers, when the
// image has them, else the whole image.
static EFI_STATUS MemoryEraseStore(StoreAccessOps *This, VOID *ImageBase, UINTN ImageSize) {
  if (StoreReportsAllowed()) ReportStatus(STATUS_CODE_TYPE_PROGRESS, STATUS_CODE_STORE_ERASED);
  UINT8 *Image = (UINT8 *)ImageBase;
  UINTN Prefix = FvStoreHeaderLength(Image, ImageSize);
  if (!This->BeginWrite(This, ImageBase, ImageSize)) return EFI_DEVICE_ERROR;
  BOOLEAN Erased = This->EraseRange(This, Image + Prefix, ImageSize - Prefix);
  This->EndWrite(This, ImageBase, ImageSize);
  return Erased ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// The image has no backing that could diverge from it, be moved or be
// reloaded: the last four slots succeed without doing anything.
static EFI_STATUS MemoryCompleteStoreUpdate(StoreAccessOps *This, BOOLEAN Failed, VOID *ImageBase) {
  return EFI_SUCCESS;
}

static EFI_STATUS MemoryImageOnly(StoreAccessOps *This, VOID *ImageBase) { return EFI_SUCCESS; }

static EFI_STATUS MemoryReloadStore(StoreAccessOps *This, VOID *ImageBase, UINTN ImageSize,
                                    BOOLEAN NoRepair, UINT32 *HeaderLength) {
  return EFI_SUCCESS;
}

DRIVER_STATE StoreAccessOps MemoryStoreAccess = {
    MemoryBracket,              // BeginWrite
    MemoryBracket,              // EndWrite
    MemoryEraseRange,           // EraseRange
    MemoryWrite,                // Write
    MemoryEraseStore,           // EraseStore
    MemoryCompleteStoreUpdate,  // CompleteStoreUpdate
    MemoryImageOnly,            // ConvertPointers
    MemoryImageOnly,            // VerifyStore
    MemoryReloadStore,          // ReloadStore
};
