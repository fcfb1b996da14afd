// The memory-backed access table: the image is the store, so every write
// and erase changes only the image and always succeeds.
#include "flash/nvram_layout.h"
#include "flash/store_access.h"
#include "services/shared_flags.h"
#include "store/image_changes.h"
#include "support/memory.h"
#include "support/report.h"

// BeginWrite and EndWrite: there is no write access to open or close.
static BOOLEAN MemoryBracket(const StoreAccessOps *This, VOID *Address, UINTN Length) {
  return TRUE;
}

static BOOLEAN MemoryEraseRange(const StoreAccessOps *This, VOID *Address, UINTN Length) {
  NoteImageChange(Address, Length);
  MemFill(Address, Length, 0xFF);
  return TRUE;
}

static BOOLEAN MemoryWrite(const StoreAccessOps *This, VOID *Address, UINTN Length,
                           const VOID *Source) {
  NoteImageChange(Address, Length);
  MemCopy(Address, Source, Length);
  return TRUE;
}

// Erases everything after the firmware-volume and FFS file headers, when the
// image has them, else the whole image.
static EFI_STATUS MemoryEraseStore(const StoreAccessOps *This, VOID *ImageBase, UINTN ImageSize) {
  if (!RuntimeEntered) ReportStatus(STATUS_CODE_TYPE_PROGRESS, STATUS_CODE_STORE_ERASED);
  UINT8 *Image = (UINT8 *)ImageBase;
  UINT32 First = FvFirstFileOffset(Image, ImageSize);
  UINTN Prefix = First == 0 ? 0 : (UINTN)First + FFS_FILE_HEADER_SIZE;
  if (Prefix > ImageSize) Prefix = 0;
  if (!This->BeginWrite(This, ImageBase, ImageSize)) return EFI_DEVICE_ERROR;
  BOOLEAN Erased = This->EraseRange(This, Image + Prefix, ImageSize - Prefix);
  This->EndWrite(This, ImageBase, ImageSize);
  return Erased ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// The image has no backing that could diverge from it, be moved or be
// reloaded: the last four slots succeed without doing anything.
static EFI_STATUS MemoryCompleteStoreUpdate(const StoreAccessOps *This, BOOLEAN Failed,
                                            VOID *ImageBase) {
  return EFI_SUCCESS;
}

static EFI_STATUS MemoryImageOnly(const StoreAccessOps *This, VOID *ImageBase) {
  return EFI_SUCCESS;
}

static EFI_STATUS MemoryReloadStore(const StoreAccessOps *This, VOID *ImageBase, UINTN ImageSize,
                                    BOOLEAN NoRepair, UINT32 *HeaderLength) {
  return EFI_SUCCESS;
}

const StoreAccessOps MemoryStoreAccess = {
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
