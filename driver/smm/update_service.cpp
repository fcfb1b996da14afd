// The whole-store update service: migrating the preserved variables into a
// new area image, and switching the main store to new flash areas.
#include "smm/update_service.h"

#include "auth/secure_boot.h"
#include "flash/flash_access.h"
#include "flash/nvram_area.h"
#include "flash/nvram_layout.h"
#include "services/set_variable.h"
#include "store/copy_filters.h"
#include "store/image_changes.h"
#include "store/name_cache.h"
#include "store/scratch_pool.h"
#include "store/store_write.h"
#include "store/writer.h"
#include "support/endian.h"
#include "support/erased.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/state.h"
#include "uefi/guids.h"

const EFI_GUID gWholeStoreUpdateProtocolGuid =
    EFI_GUID_INIT(0xF3224A5E, 0x17A3, 0x47C2, 0xA3, 0x8B, 0x48, 0x14, 0x56, 0x86, 0x3C, 0x74);

DRIVER_STATE WHOLE_STORE_UPDATE_PROTOCOL gWholeStoreUpdateProtocol = {MigrateIntoImage,
                                                                      InstallNewAreas};

namespace {

// The bytes of SMRAM pages behind the main image when they are more than
// its StoreSize (a failed switch to larger areas keeps the larger image);
// 0 while they are StoreSize.
DRIVER_STATE UINTN sMainImagePages = 0;

UINTN MainImagePages(const StoreDescriptor *Main) {
  return sMainImagePages != 0 ? sMainImagePages : (UINTN)Main->StoreSize;
}

BOOLEAN StoreInSetupMode(const StoreDescriptor *Store) {
  UINT8 Mode = DEPLOYMENT_MODE_USER;
  UINTN Size = sizeof Mode;
  EFI_STATUS Status = LookupAndReadVariable(u"DeploymentModeNv", &gDeploymentModeNvGuid, nullptr,
                                            &Size, &Mode, Store, nullptr);
  if (Status != EFI_SUCCESS && Status != EFI_BUFFER_TOO_SMALL) return FALSE;
  return Mode == DEPLOYMENT_MODE_SETUP || Mode == DEPLOYMENT_MODE_AUDIT;
}

// Replaces Destination's value of Name by Source's (or removes it when
// Source has none).
EFI_STATUS TakeSourceValue(const CHAR16 *Name, const EFI_GUID *Guid, StoreDescriptor *Source,
                           StoreDescriptor *Destination) {
  UINTN NameLength = 0;
  NvarHeader *Head = LookupVariableInStore(Name, Guid, &NameLength, Destination);
  if (Head != nullptr) {
    EFI_STATUS Status = DeleteVariableRecord(Head, Destination);
    if (EFI_ERROR(Status)) return Status;
  }
  EFI_STATUS Status = CopyVariableIfAbsent(Name, Guid, Source, Destination);
  return Status == EFI_NOT_FOUND ? EFI_SUCCESS : Status;
}

// The store that received the preserved variables must not read setup mode
// while it holds a platform key: the mode it kept of its own then gives way
// to the mode that came with the keys.
EFI_STATUS AgreeSecureBootState(StoreDescriptor *Source, StoreDescriptor *Destination) {
  UINTN NameLength = 0;
  if (LookupVariableInStore(u"PK", &gEfiGlobalVariableGuid, &NameLength, Destination) == nullptr ||
      !StoreInSetupMode(Destination)) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status =
      TakeSourceValue(u"DeploymentModeNv", &gDeploymentModeNvGuid, Source, Destination);
  if (EFI_ERROR(Status)) return Status;
  return TakeSourceValue(u"VendorKeysNv", &gVendorKeysNvGuid, Source, Destination);
}

// Copies the preserved variables of Source that Destination lacks, then
// makes the Secure Boot state of Destination agree with its keys.
EFI_STATUS MigratePreserved(StoreDescriptor *Source, StoreDescriptor *Destination) {
  EFI_STATUS Status =
      CopyStore(Source, Destination, MatchAnyFilter, PreserveFilters, BootOptionCopyStep);
  if (EFI_ERROR(Status)) return Status;
  return AgreeSecureBootState(Source, Destination);
}

// After the main store's content was replaced: the cached Secure Boot mode
// and the mode variables follow the store, and the boot-time half's copies
// are refreshed.
VOID MainStoreReplaced(VOID) {
  FollowStoredSecureBootState();
  SyncSharedImages(TRUE, TRUE);
}

// The NVRAM file header of an area image of Size bytes whose first-file
// offset is F: raw file, the NVRAM file's name, filling the area.
BOOLEAN HoldsNvramFile(const UINT8 *Image, UINTN Size, UINT32 F) {
  if (F == 0 || (UINTN)F + FFS_FILE_HEADER_SIZE > Size) return FALSE;
  const UINT8 *File = Image + F;
  UINT32 FileSize = ReadLe24(File + FFS_SIZE_OFFSET);
  return GuidEqual((const EFI_GUID *)File, &gNvramFileNameGuid) &&
         File[FFS_TYPE_OFFSET] == EFI_FV_FILETYPE_RAW && FileSize == Size - F;
}

BOOLEAN InsideRegion(EFI_PHYSICAL_ADDRESS Area, UINTN Size) {
  EFI_PHYSICAL_ADDRESS Base = gFlashUpdateRegion.Base;
  return Area >= Base && Area + Size <= Base + gFlashUpdateRegion.Length;
}

// Two ranges of flash share a byte (neither wraps: the caller checked).
BOOLEAN RangesOverlap(EFI_PHYSICAL_ADDRESS A, UINT64 ASize, EFI_PHYSICAL_ADDRESS B, UINT64 BSize) {
  return A < B + BSize && B < A + ASize;
}

// A new area of Size bytes shares a byte with an area the store uses now
// (the one in use or its spare, which may hold the store's retired copy):
// switching to it would program over the store it replaces.
BOOLEAN OverlapsCurrentAreas(EFI_PHYSICAL_ADDRESS Area, UINTN Size, UINTN CurrentSize) {
  if (RangesOverlap(Area, Size, gFlashStoreAccess.MainArea, CurrentSize)) return TRUE;
  return gFlashStoreAccess.BackupArea != 0 &&
         RangesOverlap(Area, Size, gFlashStoreAccess.BackupArea, CurrentSize);
}

// The caller's areas lie in the update region, apart from each other and
// from the store's current areas.
BOOLEAN NewAreasPlaced(EFI_PHYSICAL_ADDRESS MainArea, EFI_PHYSICAL_ADDRESS SpareArea, UINTN Size,
                       UINTN CurrentSize) {
  if (gFlashUpdateRegion.Length == 0) return FALSE;
  if (MainArea + Size < MainArea || SpareArea + Size < SpareArea) return FALSE;
  if (!InsideRegion(MainArea, Size) || OverlapsCurrentAreas(MainArea, Size, CurrentSize)) {
    return FALSE;
  }
  if (SpareArea == 0) return TRUE;
  return InsideRegion(SpareArea, Size) && !RangesOverlap(MainArea, Size, SpareArea, Size) &&
         !OverlapsCurrentAreas(SpareArea, Size, CurrentSize);
}

// The caller's areas, read through a scratch slot: an erased spare (when
// given) and a main area holding the NVRAM file.
EFI_STATUS CheckNewAreas(EFI_PHYSICAL_ADDRESS MainArea, EFI_PHYSICAL_ADDRESS SpareArea,
                         UINTN Size) {
  FlashOperationTable *Flash = gFlashStoreAccess.FlashService;
  UINT8 *Slot = (UINT8 *)ScratchTake(Size);
  if (Slot == nullptr || Flash == nullptr || Flash->ReadFlash == nullptr) {
    ScratchRelease(Slot);
    return EFI_SECURITY_VIOLATION;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  if (SpareArea != 0) {
    if (EFI_ERROR(Flash->ReadFlash(SpareArea, Size, Slot))) Status = EFI_SECURITY_VIOLATION;
    if (Status == EFI_SUCCESS && !RangeErased(Slot, Size)) Status = EFI_SECURITY_VIOLATION;
  }
  if (Status == EFI_SUCCESS) {
    if (EFI_ERROR(Flash->ReadFlash(MainArea, Size, Slot)) ||
        !HoldsNvramFile(Slot, Size, FvFirstFileOffset(Slot, Size))) {
      Status = EFI_SECURITY_VIOLATION;
    }
  }
  ScratchRelease(Slot);
  return Status;
}

// Room for a main store of Size bytes: a new image (*NewImage) and a
// scratch pool of three such slots. EFI_UNSUPPORTED, with nothing changed,
// when SMRAM refuses either.
EFI_STATUS MakeRoomForGrowth(UINTN Size, UINT8 **NewImage) {
  *NewImage = (UINT8 *)PageAllocate(Size);
  if (*NewImage == nullptr) return EFI_UNSUPPORTED;
  UINT64 Needed = 3 * (UINT64)Size;
  if (Needed > gScratchPool.PoolSize) {
    UINT64 OldPool = gScratchPool.PoolSize;
    ScratchPoolDestroy();
    if (EFI_ERROR(ScratchPoolCreate(Needed))) {
      PageFree(*NewImage, Size);
      *NewImage = nullptr;
      ScratchPoolCreate(OldPool);
      return EFI_UNSUPPORTED;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI MigrateIntoImage(WHOLE_STORE_UPDATE_PROTOCOL *This, VOID *Image, UINTN Size,
                                   BOOLEAN WriteBack) {
  (void)This;
  StoreDescriptor *Main = gStoreSet.MainStore;
  if (Image == nullptr || Size == 0) return EFI_INVALID_PARAMETER;
  if (Main == nullptr) return EFI_UNSUPPORTED;
  if (WriteBack && Size != Main->StoreSize) return EFI_BAD_BUFFER_SIZE;
  UINT8 *Bytes = (UINT8 *)Image;
  UINT32 F = FvFirstFileOffset(Bytes, Size);
  // Room for the file header and the GuidTable's first entry, too.
  if (F == 0 || FvLengthOf(Bytes) != Size || (UINT64)F + FFS_FILE_HEADER_SIZE + 16 > Size) {
    return EFI_VOLUME_CORRUPTED;
  }

  StoreDescriptor Target;
  MemZero(&Target, sizeof Target);
  Target.StoreBase = Bytes;
  Target.StoreSize = Size;
  Target.HeaderLength = F + FFS_FILE_HEADER_SIZE;
  Target.StoreFlags = Main->StoreFlags;
  Target.AccessOps = &MemoryStoreAccess;
  ResetStoreView(&Target);
  ScanStoreTail(&Target);

  EFI_STATUS Status = MigratePreserved(Main, &Target);
  if (EFI_ERROR(Status) || !WriteBack) return Status;
  Status = WriteBackImage(Main, &Target);
  MainStoreReplaced();
  return Status;
}

EFI_STATUS EFIAPI InstallNewAreas(WHOLE_STORE_UPDATE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS MainArea,
                                  EFI_PHYSICAL_ADDRESS SpareArea, UINTN AreaSize) {
  (void)This;
  StoreDescriptor *Main = gStoreSet.MainStore;
  if (Main == nullptr || !IsFlashStoreAccess(Main->AccessOps)) return EFI_UNSUPPORTED;
  if (AreaSize == 0) return EFI_INVALID_PARAMETER;

  UINTN OldSize = (UINTN)Main->StoreSize;
  if (!NewAreasPlaced(MainArea, SpareArea, AreaSize, OldSize)) return EFI_SECURITY_VIOLATION;

  BOOLEAN Grows = AreaSize > OldSize;
  UINT8 *NewImage = nullptr;
  if (Grows) {
    EFI_STATUS Status = MakeRoomForGrowth(AreaSize, &NewImage);
    if (EFI_ERROR(Status)) return Status;
  }
  EFI_STATUS Status = CheckNewAreas(MainArea, SpareArea, AreaSize);
  StoreDescriptor Snapshot;
  if (!EFI_ERROR(Status)) {
    Status = NewMemoryStore(&Snapshot, OldSize, Main->HeaderLength, Main->StoreFlags);
  }
  if (EFI_ERROR(Status)) {
    // Nothing changed: the larger pool may stay, the image goes.
    if (NewImage != nullptr) PageFree(NewImage, AreaSize);
    return Status;
  }
  MemCopy(Snapshot.StoreBase, Main->StoreBase, OldSize);
  ResetStoreView(&Snapshot);
  ScanStoreTail(&Snapshot);

  FlashStoreAccess OldAreas = gFlashStoreAccess;
  gFlashStoreAccess.BackupArea = SpareArea;
  gFlashStoreAccess.MainArea = MainArea;
  if (Grows) {
    PageFree(Main->StoreBase, MainImagePages(Main));
    Main->StoreBase = NewImage;
    sMainImagePages = 0;
  }
  Main->StoreSize = AreaSize;
  NoteImageRewritten(Main->StoreBase);

  UINT32 HeaderLength = Main->HeaderLength;
  EFI_STATUS Reloaded = StoreReload(Main, FALSE, &HeaderLength);
  if (EFI_ERROR(Reloaded)) {
    // The old areas were never written: the store goes back to them with
    // the image it had, so that the image and its flash agree again.
    if (Grows) sMainImagePages = AreaSize;
    Main->StoreSize = OldSize;
    gFlashStoreAccess = OldAreas;
    gFlashStoreAccess.AreaDelta = (INT64)(OldAreas.MainArea - (UINT64)(UINTN)Main->StoreBase);
    MemCopy(Main->StoreBase, Snapshot.StoreBase, OldSize);
    NoteImageRewritten(Main->StoreBase);
    ResetStoreView(Main);
    ScanStoreTail(Main);
    ScratchRelease(Snapshot.StoreBase);
    RepointDefaultsStores();
    CacheRebuild();
    return Reloaded;
  }
  Main->HeaderLength = HeaderLength;
  ResetStoreView(Main);
  ScanStoreTail(Main);
  // The carry appends at the write cursor. A new area that an earlier
  // switch, cut off, left with a torn record above the cursor is compacted
  // first, as a write would compact it: nothing is programmed over bytes
  // that are no longer erased. The compaction needs every scratch slot, so
  // the snapshot moves to pages of its own meanwhile.
  UINT8 *Kept = nullptr;
  Status = EFI_SUCCESS;
  if (!IsStoreConsistent(Main)) {
    Kept = (UINT8 *)PageAllocate(OldSize);
    if (Kept == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      MemCopy(Kept, Snapshot.StoreBase, OldSize);
      ScratchRelease(Snapshot.StoreBase);
      Snapshot.StoreBase = Kept;
      ResetStoreView(&Snapshot);
      ScanStoreTail(&Snapshot);
      Status = StoreCompact(Main);
    }
  }
  if (!EFI_ERROR(Status)) Status = MigratePreserved(&Snapshot, Main);
  if (Kept != nullptr)
    PageFree(Kept, OldSize);
  else
    ScratchRelease(Snapshot.StoreBase);
  gStoreSet.EnumerationHint = 0;
  RepointDefaultsStores();
  CacheRebuild();
  MainStoreReplaced();
  return Status;
}
