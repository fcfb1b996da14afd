// The main store's flash areas: the area in use and an optional spare of
// the same size. A rewrite of the whole store (compaction) never erases the
// area in use when there is a spare: it prepares the spare, fills it, and
// then flips the two areas' states, so that a power loss at any moment
// leaves an area whose state marks it usable. The load picks the area by
// the states; see ChooseMainArea in flash/nvram_layout.h.
//
// State of a rewrite with a spare, as the flash shows it (old / new area):
//   0xF0 / erased or 0xFC   while the spare is prepared and filled
//   0xE0 / 0xFC             after the old area was retired (old still picked)
//   0xE0 / 0xF0             after the new area was taken into use
#pragma once

#include "flash/flash_access.h"
#include "uefi/base.h"

struct StoreDescriptor;

// The NVRAM hand-off record start-up is given (from the boot-time half).
typedef struct {
  EFI_PHYSICAL_ADDRESS MainArea;
  EFI_PHYSICAL_ADDRESS BackupArea;  // 0: no spare
  UINT32 StoreSize;
  UINT32 NvramModeFlags;
} NvramHandoffRecord;

// The flash region the areas lie in (the memory-space descriptor that holds
// the main area), recorded at start-up; Length 0 when it is unknown or does
// not reach the end of both areas. The whole-store update service accepts
// new areas only inside it.
typedef struct {
  EFI_PHYSICAL_ADDRESS Base;
  UINT64 Length;
} FlashUpdateRegion;
extern FlashUpdateRegion gFlashUpdateRegion;

// Sets up the main store: reads the hand-off record (null: a 192 KiB store
// in SMRAM only), allocates the image, loads it from the chosen flash area,
// rebuilds the defaults when asked or when "StdDefaults" is missing, and
// builds the StoreSet. EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES,
// EFI_NOT_FOUND (no FlashService), or a ReloadStore error.
EFI_STATUS InitializeMainStore(NvramHandoffRecord *Handoff);

// The step of start-up that rebuilds the defaults variables of the freshly
// loaded main store (use the built-in defaults image when UseBuiltIn).
EFI_STATUS RebuildMainStoreDefaults(StoreDescriptor *Main, BOOLEAN UseBuiltIn);

// The flash-backed slots of the area operations (reached through the table).
// EraseStore: EFI_SUCCESS (one area, erased in place), STORE_STATUS_MOVED_TO_SPARE,
// EFI_UNSUPPORTED, EFI_DEVICE_ERROR.
EFI_STATUS FlashEraseStore(StoreAccessOps *This, VOID *ImageBase, UINTN ImageSize);
// EFI_SUCCESS, EFI_DEVICE_ERROR.
EFI_STATUS FlashCompleteStoreUpdate(StoreAccessOps *This, BOOLEAN Failed, VOID *ImageBase);
// EFI_SUCCESS, EFI_MEDIA_CHANGED (an outside updater installed a complete
// area), EFI_VOLUME_CORRUPTED, EFI_INVALID_PARAMETER.
EFI_STATUS FlashVerifyStore(StoreAccessOps *This, VOID *ImageBase);
// EFI_SUCCESS, STORE_STATUS_RELOADED (re-created empty), STORE_STATUS_MEDIA_CHANGED
// (a complete area was taken into use), EFI_OUT_OF_RESOURCES,
// EFI_VOLUME_CORRUPTED, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR, or a read error.
EFI_STATUS FlashReloadStore(StoreAccessOps *This, VOID *ImageBase, UINTN ImageSize,
                            BOOLEAN NoRepair, UINT32 *HeaderLength);
