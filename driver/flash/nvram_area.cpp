// The area operations of the flash-backed main store: load (with the choice
// between the two areas), verification before a write, and the rewrite of
// the whole store through the spare area.
#include "flash/nvram_area.h"

#include "flash/nvram_layout.h"
#include "store/store_config.h"
#include "support/memory.h"
#include "support/report.h"
#include "support/state.h"

DRIVER_STATE FlashUpdateRegion gFlashUpdateRegion = {};

static VOID SetAreaDelta(FlashStoreAccess *Self, const VOID *ImageBase) {
  Self->AreaDelta = (INT64)(Self->MainArea - (UINT64)(UINTN)ImageBase);
}

static VOID SwapAreas(FlashStoreAccess *Self, const VOID *ImageBase) {
  EFI_PHYSICAL_ADDRESS Previous = Self->MainArea;
  Self->MainArea = Self->BackupArea;
  Self->BackupArea = Previous;
  SetAreaDelta(Self, ImageBase);
}

// What the load learnt about one area from its header.
typedef struct {
  UINT8 State;         // as read: the complement, 0x20 without a file
  UINT8 Stored;        // the stored State byte
  UINT32 StateOffset;  // where it lies in the area; 0 without a file
} AreaProbe;

// The state of an area of Size bytes whose first AREA_HEADER_PROBE bytes
// are in Header. A State byte placed beyond them by a large extension
// header is read from flash.
static AreaProbe ProbeArea(FlashOperationTable *Flash, EFI_PHYSICAL_ADDRESS Area,
                           const UINT8 *Header, UINTN Size) {
  AreaProbe Probe = {AREA_STATE_NO_FILE, 0xFF, 0};
  UINT32 First = FvFirstFileOffset(Header, AREA_HEADER_PROBE);
  if (First == 0 || (UINTN)First + FFS_FILE_HEADER_SIZE > Size) return Probe;
  UINT32 Offset = First + FFS_STATE_OFFSET;
  UINT8 Stored = 0xFF;
  if (Offset < AREA_HEADER_PROBE) {
    Stored = Header[Offset];
  } else if (EFI_ERROR(Flash->ReadFlash(Area + Offset, 1, &Stored))) {
    return Probe;
  }
  Probe.State = AreaStateFromStored(Stored);
  Probe.Stored = Stored;
  Probe.StateOffset = Offset;
  return Probe;
}

// The state of an area of Size bytes as the flash shows it now, found
// through the area's own header: 0x20 without a valid header or on a read
// failure.
static UINT8 FlashAreaState(FlashOperationTable *Flash, EFI_PHYSICAL_ADDRESS Area, UINTN Size) {
  UINT8 Header[AREA_HEADER_PROBE];
  if (Size < AREA_HEADER_PROBE || EFI_ERROR(Flash->ReadFlash(Area, sizeof Header, Header)))
    return AREA_STATE_NO_FILE;
  return ProbeArea(Flash, Area, Header, Size).State;
}

// Programs one State byte of an area outside the image.
static BOOLEAN ProgramAreaState(FlashOperationTable *Flash, EFI_PHYSICAL_ADDRESS Address,
                                UINT8 Value) {
  if (!EnableFlashWriteReported(Flash)) return FALSE;
  BOOLEAN Ok = ProgramFlash(Flash, Address, 1, &Value);
  Flash->DisableFlashWrite();
  return Ok;
}

// Programs the image's State byte (and so the main area's) to Value.
static BOOLEAN WriteImageState(StoreAccessOps *This, UINT8 *State, UINT8 Value) {
  if (!This->BeginWrite(This, State, 1)) return FALSE;
  BOOLEAN Ok = This->Write(This, State, 1, &Value);
  This->EndWrite(This, State, 1);
  return Ok;
}

// Erases Area and programs the image's first HeaderBytes into it. After a
// failure with ReadBack the image shows what the flash holds: the whole
// area after a failed erase, the headers after a failed program.
static EFI_STATUS PrepareArea(FlashStoreAccess *Self, UINT8 *Image, UINTN Size, UINTN HeaderBytes,
                              EFI_PHYSICAL_ADDRESS Area, BOOLEAN ReadBack) {
  FlashOperationTable *Flash = Self->FlashService;
  if (!EnableFlashWriteReported(Flash)) return EFI_DEVICE_ERROR;
  if (!EraseFlashPreserving(Flash, Area, Size)) {
    Flash->DisableFlashWrite();
    if (ReadBack) Flash->ReadFlash(Area, Size, Image);
    return EFI_DEVICE_ERROR;
  }
  if (!ProgramFlash(Flash, Area, HeaderBytes, Image)) {
    Flash->DisableFlashWrite();
    if (ReadBack) Flash->ReadFlash(Area, HeaderBytes, Image);
    return EFI_DEVICE_ERROR;
  }
  Flash->DisableFlashWrite();
  return EFI_SUCCESS;
}

EFI_STATUS FlashEraseStore(StoreAccessOps *This, VOID *ImageBase, UINTN ImageSize) {
  FlashStoreAccess *Self = FlashStoreAccessOf(This);
  UINT8 *Image = (UINT8 *)ImageBase;
  if (StoreReportsAllowed()) ReportStatus(STATUS_CODE_TYPE_PROGRESS, STATUS_CODE_STORE_ERASED);
  if (ImageSize < FV_HEADER_SIZE + FFS_FILE_HEADER_SIZE) return EFI_UNSUPPORTED;
  // A move to the spare that nobody settled is undone first: the area the
  // store came from is the one that still holds it.
  if (Self->MovePending) {
    SwapAreas(Self, Image);
    Self->MovePending = FALSE;
  }
  Self->ImageSize = ImageSize;

  BOOLEAN Formatted = FALSE;
  if (!FvHeaderValidFor(Image, ImageSize)) {
    FormatFvHeader(Image, ImageSize);
    Formatted = TRUE;
  }
  UINT32 StateOffset;
  ImageAreaState(Image, ImageSize, &StateOffset);
  if (StateOffset == 0) return EFI_UNSUPPORTED;
  UINTN HeaderBytes = StateOffset - FFS_STATE_OFFSET + FFS_FILE_HEADER_SIZE;

  BOOLEAN Moved = FALSE;
  if (Self->BackupArea != 0) {
    // A new header goes to the current area first, so that it and the spare
    // agree on where the State byte lies.
    if (Formatted) {
      EFI_STATUS Status = PrepareArea(Self, Image, ImageSize, HeaderBytes, Self->MainArea, TRUE);
      if (EFI_ERROR(Status)) return Status;
    }
    SwapAreas(Self, Image);
    Self->MovePending = TRUE;
    Moved = TRUE;
    Image[StateOffset] = AREA_STORED_FILLING;
  } else if (!AreaUsable(AreaStateFromStored(Image[StateOffset]))) {
    // The only area is rewritten in place and stays the one in use: it must
    // come out of the rewrite marked usable, or every load would re-create
    // the store again.
    Image[StateOffset] = AREA_STORED_IN_USE;
  }

  EFI_STATUS Status = PrepareArea(Self, Image, ImageSize, HeaderBytes, Self->MainArea, !Moved);
  if (EFI_ERROR(Status)) {
    if (Moved) {
      // The area the store came from was not touched: it holds the store
      // still, and the image shows it again.
      SwapAreas(Self, Image);
      Self->MovePending = FALSE;
      Self->FlashService->ReadFlash(Self->MainArea, ImageSize, Image);
    }
    return Status;
  }
  MemFill(Image + HeaderBytes, ImageSize - HeaderBytes, 0xFF);
  return Moved ? STORE_STATUS_MOVED_TO_SPARE : EFI_SUCCESS;
}

EFI_STATUS FlashCompleteStoreUpdate(StoreAccessOps *This, BOOLEAN Failed, VOID *ImageBase) {
  FlashStoreAccess *Self = FlashStoreAccessOf(This);
  UINT8 *Image = (UINT8 *)ImageBase;
  // Without a spare, or without a move to settle, the store never left its
  // area.
  if (Self->BackupArea == 0 || !Self->MovePending) return EFI_SUCCESS;
  if (Failed) {
    SwapAreas(Self, Image);
    Self->MovePending = FALSE;
    return EFI_SUCCESS;
  }
  UINT32 StateOffset;
  ImageAreaState(Image, Self->ImageSize, &StateOffset);
  if (StateOffset == 0) return EFI_DEVICE_ERROR;
  // Retire the old area first: until the new one is in use, a load still
  // picks the old one, retired or not. The old area's byte need not be the
  // state the store had (both states may be damaged): the retired state is
  // programmed only where it clears bits of what that byte holds.
  EFI_PHYSICAL_ADDRESS OldState = Self->BackupArea + StateOffset;
  UINT8 Stored;
  if (EFI_ERROR(Self->FlashService->ReadFlash(OldState, 1, &Stored))) return EFI_DEVICE_ERROR;
  UINT8 Retired = (UINT8)(Image[StateOffset] & ~AREA_MARK_RETIRE & Stored);
  if (Retired != Stored && !ProgramAreaState(Self->FlashService, OldState, Retired))
    return EFI_DEVICE_ERROR;
  UINT8 InUse = (UINT8)(Image[StateOffset] & ~AREA_MARK_IN_USE);
  if (!WriteImageState(This, Image + StateOffset, InUse)) return EFI_DEVICE_ERROR;
  Self->MovePending = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS FlashVerifyStore(StoreAccessOps *This, VOID *ImageBase) {
  FlashStoreAccess *Self = FlashStoreAccessOf(This);
  UINT32 StateOffset;
  UINT8 ImageState = ImageAreaState((const UINT8 *)ImageBase, Self->ImageSize, &StateOffset);
  if (StateOffset == 0 || (ImageState & EFI_FILE_DATA_VALID) == 0) return EFI_INVALID_PARAMETER;
  FlashOperationTable *Flash = Self->FlashService;
  UINT8 Main = FlashAreaState(Flash, Self->MainArea, Self->ImageSize);
  UINT8 Spare = AREA_STATE_NO_FILE;
  if (Self->BackupArea != 0) Spare = FlashAreaState(Flash, Self->BackupArea, Self->ImageSize);
  if (Main == ImageState && (Spare == AREA_STATE_NO_FILE || ChooseMainArea(Main, Spare, nullptr)))
    return EFI_SUCCESS;
  if (Main == AREA_STATE_COMPLETE || (Self->BackupArea != 0 && Spare == AREA_STATE_COMPLETE))
    return EFI_MEDIA_CHANGED;
  return EFI_VOLUME_CORRUPTED;
}

// Takes a complete area (stored 0xF8) that the load picked into use. The
// other area, when it is still marked usable and not retired, is retired
// first: otherwise the next load would find two areas in use and could go
// back to the old one.
static BOOLEAN TakeCompleteArea(StoreAccessOps *This, UINT8 *Image, UINT32 StateOffset,
                                const AreaProbe *Other) {
  FlashStoreAccess *Self = FlashStoreAccessOf(This);
  if (Self->BackupArea != 0 && AreaUsable(Other->State) && (Other->State & EFI_FILE_DELETED) == 0) {
    UINT8 Retired = (UINT8)(Other->Stored & ~AREA_MARK_RETIRE);
    if (!ProgramAreaState(Self->FlashService, Self->BackupArea + Other->StateOffset, Retired))
      return FALSE;
  }
  return WriteImageState(This, Image + StateOffset, (UINT8)(Image[StateOffset] & ~AREA_MARK_TAKEN));
}

EFI_STATUS FlashReloadStore(StoreAccessOps *This, VOID *ImageBase, UINTN ImageSize,
                            BOOLEAN NoRepair, UINT32 *HeaderLength) {
  FlashStoreAccess *Self = FlashStoreAccessOf(This);
  FlashOperationTable *Flash = Self->FlashService;
  UINT8 *Image = (UINT8 *)ImageBase;

  // The two headers are read into the image, which is overwritten below.
  if (ImageSize < AREA_HEADER_PROBE) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = Flash->ReadFlash(Self->MainArea, AREA_HEADER_PROBE, Image);
  if (EFI_ERROR(Status)) return Status;
  AreaProbe Main = ProbeArea(Flash, Self->MainArea, Image, ImageSize);
  AreaProbe Spare = {AREA_STATE_NO_FILE, 0xFF, 0};
  if (Self->BackupArea != 0) {
    if (ImageSize < 2 * AREA_HEADER_PROBE) return EFI_OUT_OF_RESOURCES;
    Status = Flash->ReadFlash(Self->BackupArea, AREA_HEADER_PROBE, Image + AREA_HEADER_PROBE);
    if (EFI_ERROR(Status)) return Status;
    Spare = ProbeArea(Flash, Self->BackupArea, Image + AREA_HEADER_PROBE, ImageSize);
  }

  BOOLEAN SpareOk;
  BOOLEAN Selected = ChooseMainArea(Main.State, Spare.State, &SpareOk);
  AreaProbe Other = Spare;
  if (!Selected && SpareOk) {
    SwapAreas(Self, Image);
    Other = Main;
    Selected = TRUE;
  }
  SetAreaDelta(Self, Image);
  Self->MovePending = FALSE;
  Self->ImageSize = ImageSize;
  Status = Flash->ReadFlash(Self->MainArea, ImageSize, Image);
  if (EFI_ERROR(Status)) return Status;

  EFI_STATUS Result = EFI_SUCCESS;
  if (!Selected) {
    if (NoRepair) {
      Result = EFI_VOLUME_CORRUPTED;
    } else {
      EFI_STATUS Erased = This->EraseStore(This, Image, ImageSize);
      EFI_STATUS Completed = This->CompleteStoreUpdate(This, EFI_ERROR(Erased), Image);
      Result =
          !EFI_ERROR(Erased) && !EFI_ERROR(Completed) ? STORE_STATUS_RELOADED : EFI_DEVICE_ERROR;
    }
  }
  if (!EFI_ERROR(Result) && FvLengthOf(Image) != ImageSize) Result = EFI_INVALID_PARAMETER;

  UINT32 StateOffset;
  UINT8 State = ImageAreaState(Image, ImageSize, &StateOffset);
  if (!NoRepair && !EFI_ERROR(Result) && State == AREA_STATE_COMPLETE) {
    Result = TakeCompleteArea(This, Image, StateOffset, &Other) ? STORE_STATUS_MEDIA_CHANGED
                                                                : EFI_DEVICE_ERROR;
  }
  if (HeaderLength != nullptr) {
    *HeaderLength = StateOffset == 0 ? 0 : StateOffset - FFS_STATE_OFFSET + FFS_FILE_HEADER_SIZE;
  }
  return Result;
}
