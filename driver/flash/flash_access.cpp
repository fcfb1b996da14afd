// The flash-backed access operations of the main store: every write and
// erase of the image is carried out on the flash area behind it first, and
// the image is made to show what the flash then holds, also after a failure.
#include "flash/flash_access.h"

#include "flash/nvram_area.h"
#include "store/image_changes.h"
#include "store/scratch_pool.h"
#include "store/store_config.h"
#include "support/erased.h"
#include "support/memory.h"
#include "support/report.h"
#include "support/services.h"
#include "support/state.h"

DRIVER_STATE FlashStoreAccess gFlashStoreAccess = {};

static VOID ReportFlashFailure(VOID) {
  ReportStatus(STATUS_CODE_TYPE_ERROR_MAJOR, STATUS_CODE_FLASH_FAILED);
}

static EFI_PHYSICAL_ADDRESS FlashAddressOf(const FlashStoreAccess *Self, const VOID *Address) {
  return (EFI_PHYSICAL_ADDRESS)((UINT64)(UINTN)Address + (UINT64)Self->AreaDelta);
}

BOOLEAN IsFlashStoreAccess(const StoreAccessOps *Ops) {
  return Ops != nullptr && Ops == &gFlashStoreAccess.Ops;
}

BOOLEAN EnableFlashWriteReported(FlashOperationTable *Flash) {
  if (!EFI_ERROR(Flash->EnableFlashWrite())) return TRUE;
  if (StoreReportsAllowed()) ReportFlashFailure();
  return FALSE;
}

// Programming only clears bits: a byte that was not erased before keeps
// the bits it had cleared, so what was programmed is read back and
// compared, and a difference is a failed program.
static BOOLEAN ProgrammedAsGiven(FlashOperationTable *Flash, EFI_PHYSICAL_ADDRESS Address,
                                 UINTN Length, const UINT8 *Source) {
  UINT8 Chunk[64];
  for (UINTN Done = 0; Done < Length;) {
    UINTN Part = Length - Done < sizeof(Chunk) ? Length - Done : sizeof(Chunk);
    if (EFI_ERROR(Flash->ReadFlash(Address + Done, Part, Chunk)) ||
        MemCompare(Chunk, Source + Done, Part) != 0) {
      return FALSE;
    }
    Done += Part;
  }
  return TRUE;
}

BOOLEAN ProgramFlash(FlashOperationTable *Flash, EFI_PHYSICAL_ADDRESS Address, UINTN Length,
                     const VOID *Source) {
  if (Length == 0) return TRUE;
  if (!EFI_ERROR(Flash->WriteFlash(Address, Length, Source)) &&
      ProgrammedAsGiven(Flash, Address, Length, (const UINT8 *)Source)) {
    return TRUE;
  }
  if (StoreReportsAllowed()) ReportFlashFailure();
  return FALSE;
}

// Programs back bytes saved before an erase, leaving out the leading and
// trailing ones that are still erased (programming 0xFF changes nothing).
static BOOLEAN RestoreSaved(FlashOperationTable *Flash, EFI_PHYSICAL_ADDRESS Address, UINTN Length,
                            const UINT8 *Saved) {
  UINTN Start = 0;
  while (Start < Length && Saved[Start] == 0xFF) Start++;
  UINTN End = Length;
  while (End > Start && Saved[End - 1] == 0xFF) End--;
  return ProgramFlash(Flash, Address + Start, End - Start, Saved + Start);
}

BOOLEAN EraseFlashPreserving(FlashOperationTable *Flash, EFI_PHYSICAL_ADDRESS Address,
                             UINTN Length) {
  if (Length == 0) return TRUE;
  BOOLEAN Ok = FALSE;
  UINT8 *Saved = nullptr;
  UINTN Head = 0;
  UINTN Tail = 0;
  EFI_PHYSICAL_ADDRESS Last = Address + (Length - 1);
  if (Last < Address) goto Done;  // the range wraps around
  Head = (UINTN)(Address & FLASH_BLOCK_OFFSET_MASK);
  Tail = FLASH_BLOCK_OFFSET_MASK - (UINTN)(Last & FLASH_BLOCK_OFFSET_MASK);
  if (Head + Tail != 0) {
    Saved = (UINT8 *)ScratchTake(Head + Tail);
    if (Saved == nullptr) goto Done;
    if (Head != 0 && EFI_ERROR(Flash->ReadFlash(Address - Head, Head, Saved))) goto Done;
    if (Tail != 0 && EFI_ERROR(Flash->ReadFlash(Last + 1, Tail, Saved + Head))) goto Done;
  }
  // The part is handed whole blocks: the ones the range touches.
  if (EFI_ERROR(Flash->EraseFlash(Address - Head, Head + Length + Tail))) goto Done;
  if (Head + Tail != 0) {
    if (!RestoreSaved(Flash, Address - Head, Head, Saved)) goto Done;
    if (!RestoreSaved(Flash, Last + 1, Tail, Saved + Head)) goto Done;
  }
  Ok = TRUE;
Done:
  ScratchRelease(Saved);
  if (!Ok) ReportFlashFailure();
  return Ok;
}

static BOOLEAN FlashBeginWrite(StoreAccessOps *This, VOID *Address, UINTN Length) {
  return EnableFlashWriteReported(FlashStoreAccessOf(This)->FlashService);
}

static BOOLEAN FlashEndWrite(StoreAccessOps *This, VOID *Address, UINTN Length) {
  return !EFI_ERROR(FlashStoreAccessOf(This)->FlashService->DisableFlashWrite());
}

static BOOLEAN FlashEraseRange(StoreAccessOps *This, VOID *Address, UINTN Length) {
  FlashStoreAccess *Self = FlashStoreAccessOf(This);
  if (Length == 0) return TRUE;
  NoteImageChange(Address, Length);
  // Nothing to do on flash for a range the image shows erased.
  if (RangeErased((const UINT8 *)Address, Length)) return TRUE;
  EFI_PHYSICAL_ADDRESS Flash = FlashAddressOf(Self, Address);
  BOOLEAN Ok = EraseFlashPreserving(Self->FlashService, Flash, Length);
  if (Self->AreaDelta == 0) return Ok;  // the image is the flash itself
  if (Ok) {
    MemFill(Address, Length, 0xFF);
  } else {
    Self->FlashService->ReadFlash(Flash, Length, Address);
  }
  return Ok;
}

static BOOLEAN FlashWrite(StoreAccessOps *This, VOID *Address, UINTN Length, const VOID *Source) {
  FlashStoreAccess *Self = FlashStoreAccessOf(This);
  if (Length == 0) return TRUE;
  NoteImageChange(Address, Length);
  EFI_PHYSICAL_ADDRESS Flash = FlashAddressOf(Self, Address);
  if (ProgramFlash(Self->FlashService, Flash, Length, Source)) {
    if (Source != Address && Self->AreaDelta != 0) MemCopy(Address, Source, Length);
    return TRUE;
  }
  // Show what the flash holds now: the range may be partly programmed.
  if (Self->AreaDelta != 0) Self->FlashService->ReadFlash(Flash, Length, Address);
  return FALSE;
}

static VOID ConvertAddress(EFI_PHYSICAL_ADDRESS *Address) {
  VOID *Pointer = (VOID *)(UINTN)*Address;
  gRT->ConvertPointer(0, &Pointer);
  *Address = (EFI_PHYSICAL_ADDRESS)(UINTN)Pointer;
}

template <typename T>
static VOID ConvertFunction(T *Function) {
  VOID *Pointer = (VOID *)*Function;
  gRT->ConvertPointer(0, &Pointer);
  *Function = (T)Pointer;
}

static EFI_STATUS FlashConvertPointers(StoreAccessOps *This, VOID *ImageBase) {
  FlashStoreAccess *Self = FlashStoreAccessOf(This);
  if (gRT == nullptr || gRT->ConvertPointer == nullptr) return EFI_UNSUPPORTED;
  ConvertAddress(&Self->MainArea);
  Self->AreaDelta = (INT64)(Self->MainArea - (UINT64)(UINTN)ImageBase);
  if (Self->BackupArea != 0) ConvertAddress(&Self->BackupArea);
  VOID *Service = Self->FlashService;
  gRT->ConvertPointer(0, &Service);
  Self->FlashService = (FlashOperationTable *)Service;
  StoreAccessOps *Ops = &Self->Ops;
  ConvertFunction(&Ops->BeginWrite);
  ConvertFunction(&Ops->EndWrite);
  ConvertFunction(&Ops->EraseRange);
  ConvertFunction(&Ops->Write);
  ConvertFunction(&Ops->EraseStore);
  ConvertFunction(&Ops->CompleteStoreUpdate);
  ConvertFunction(&Ops->ConvertPointers);
  ConvertFunction(&Ops->VerifyStore);
  ConvertFunction(&Ops->ReloadStore);
  return EFI_SUCCESS;
}

const StoreAccessOps FlashStoreAccessTable = {
    FlashBeginWrite,           // BeginWrite
    FlashEndWrite,             // EndWrite
    FlashEraseRange,           // EraseRange
    FlashWrite,                // Write
    FlashEraseStore,           // EraseStore
    FlashCompleteStoreUpdate,  // CompleteStoreUpdate
    FlashConvertPointers,      // ConvertPointers
    FlashVerifyStore,          // VerifyStore
    FlashReloadStore,          // ReloadStore
};
