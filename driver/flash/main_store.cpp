// Start-up of the main store: from the NVRAM hand-off record to a loaded
// image and the StoreSet built over it.
#include "flash/nvram_area.h"
#include "store/store.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/services.h"
#include "support/tables.h"
#include "uefi/guids.h"

// The size of the SMRAM-only main store when no hand-off record exists.
#define MEMORY_ONLY_STORE_SIZE 0x30000u

// Records the flash region that holds the areas, when the DXE services
// describe one that reaches past the end of both areas; else leaves it
// empty.
static VOID RecordUpdateRegion(EFI_PHYSICAL_ADDRESS MainArea, EFI_PHYSICAL_ADDRESS BackupArea,
                               UINT64 Size) {
  gFlashUpdateRegion.Base = 0;
  gFlashUpdateRegion.Length = 0;
  EFI_DXE_SERVICES *Dxe = nullptr;
  if (EFI_ERROR(FindSystemConfigTable(&gEfiDxeServicesTableGuid, (VOID **)&Dxe)) ||
      Dxe == nullptr || Dxe->GetMemorySpaceDescriptor == nullptr)
    return;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR Descriptor;
  MemZero(&Descriptor, sizeof Descriptor);
  if (EFI_ERROR(Dxe->GetMemorySpaceDescriptor(MainArea, &Descriptor))) return;
  UINT64 End = Descriptor.BaseAddress + Descriptor.Length;
  if (End < Descriptor.BaseAddress) return;
  if (MainArea + Size < MainArea || MainArea + Size > End) return;
  if (BackupArea + Size < BackupArea || BackupArea + Size > End) return;
  gFlashUpdateRegion.Base = Descriptor.BaseAddress;
  gFlashUpdateRegion.Length = Descriptor.Length;
}

// The flash operation table of the FlashService, or null.
static FlashOperationTable *LocateFlashOperations(VOID) {
  if (gSmst == nullptr || gSmst->SmmLocateProtocol == nullptr) return nullptr;
  VOID *Interface = nullptr;
  if (EFI_ERROR(gSmst->SmmLocateProtocol(&gFlashServiceProtocolGuid, nullptr, &Interface)) ||
      Interface == nullptr)
    return nullptr;
  FlashServiceProtocol *Service = (FlashServiceProtocol *)Interface;
  FlashOperationTable *Table = nullptr;
  if (Service->GetFlashInterface == nullptr || EFI_ERROR(Service->GetFlashInterface(&Table)))
    return nullptr;
  return Table;
}

EFI_STATUS InitializeMainStore(NvramHandoffRecord *Handoff) {
  UINTN Size = MEMORY_ONLY_STORE_SIZE;
  gFlashUpdateRegion.Base = 0;
  gFlashUpdateRegion.Length = 0;
  if (Handoff != nullptr) {
    NvramModeFlags = Handoff->NvramModeFlags;
    if (Handoff->MainArea == 0 || Handoff->StoreSize == 0) return EFI_INVALID_PARAMETER;
    Size = Handoff->StoreSize;
    RecordUpdateRegion(Handoff->MainArea, Handoff->BackupArea, Size);
  } else {
    NvramModeFlags = NVRAM_MODE_MEMORY_ONLY;
  }
  BOOLEAN MemoryOnly = (NvramModeFlags & NVRAM_MODE_MEMORY_ONLY) != 0;

  UINT8 *Image = (UINT8 *)PageAllocate(Size);
  if (Image == nullptr) return EFI_OUT_OF_RESOURCES;

  StoreDescriptor Main;
  MemZero(&Main, sizeof Main);
  Main.StoreBase = Image;
  Main.StoreSize = Size;
  Main.StoreFlags = STORE_FLAG_NON_VOLATILE;
  if (Handoff != nullptr) {
    FlashOperationTable *Flash = LocateFlashOperations();
    if (Flash == nullptr) {
      PageFree(Image, Size);
      return EFI_NOT_FOUND;
    }
    MemZero(&gFlashStoreAccess, sizeof gFlashStoreAccess);
    gFlashStoreAccess.Ops = FlashStoreAccessTable;
    gFlashStoreAccess.MainArea = Handoff->MainArea;
    gFlashStoreAccess.BackupArea = Handoff->BackupArea;
    // A spare that shares bytes with the main area is no spare: moving the
    // store into it would erase the records being moved, and the two state
    // bytes would be one.
    UINT64 Apart = Handoff->BackupArea > Handoff->MainArea
                       ? Handoff->BackupArea - Handoff->MainArea
                       : Handoff->MainArea - Handoff->BackupArea;
    if (Apart < Size) gFlashStoreAccess.BackupArea = 0;
    gFlashStoreAccess.FlashService = Flash;
    gFlashStoreAccess.AreaDelta = (INT64)(Handoff->MainArea - (UINT64)(UINTN)Image);
    // The image is loaded from the flash areas even in memory-only mode
    // (without repair); only its later writes stay in SMRAM.
    Main.AccessOps = &gFlashStoreAccess.Ops;
    EFI_STATUS Status = StoreReload(&Main, MemoryOnly, &Main.HeaderLength);
    if (EFI_ERROR(Status)) {
      PageFree(Image, Size);
      return Status;
    }
  } else {
    MemFill(Image, Size, 0xFF);
  }

  Main.AccessOps = MemoryOnly ? &MemoryStoreAccess : &gFlashStoreAccess.Ops;
  ResetStoreView(&Main);

  BOOLEAN UseBuiltIn = FALSE;
  UINTN NameLength = 0;
  if (LookupVariableInStore(gStdDefaultsName, &gDefaultsVariableGuid, &NameLength, &Main) ==
      nullptr) {
    NvramModeFlags |= NVRAM_MODE_REBUILD_DEFAULTS;
    UseBuiltIn = TRUE;
  }
  if (NvramModeFlags & NVRAM_MODE_REBUILD_DEFAULTS) {
    RebuildMainStoreDefaults(&Main, UseBuiltIn);
    NvramModeFlags &= ~NVRAM_MODE_REBUILD_DEFAULTS;
    if (Handoff != nullptr) Handoff->NvramModeFlags &= ~NVRAM_MODE_REBUILD_DEFAULTS;
  }
  BuildStoreSet(&Main);
  return EFI_SUCCESS;
}
