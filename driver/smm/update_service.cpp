// The whole-store update service: migrating the preserved variables into a
// new area image, and switching the main store to new flash areas.
#include "smm/update_service.h"

#include "auth/secure_boot.h"
#include "board/setup_password.h"
#include "flash/flash_access.h"
#include "flash/nvram_area.h"
#include "flash/nvram_layout.h"
#include "services/read_services.h"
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

// Makes Data the value of the variable whose plain head Head in Store
// holds it with Attributes. The new value is committed before the old one
// goes: an update record, linked into the chain only once it is committed,
// when the chain's tail can still take a link; otherwise a new head, after
// which the old head is deleted. A cut at any point leaves the old value
// or the new one.
EFI_STATUS ReplacePlainValue(NvarHeader *Head, UINTN NameLength, const CHAR16 *Name,
                             const EFI_GUID *Guid, UINT32 Attributes, UINTN Size,
                             const UINT8 *Data, StoreDescriptor *Store) {
  NvarHeader *Tail = ChainTail(Head, Store);
  if (Size != 0 && Tail != nullptr && RecordNext(Tail) == RECORD_NEXT_NONE) {
    TrailerInfo Info;
    MemZero(&Info, sizeof Info);
    CollectTrailerInfo(Head, Store, &Info);
    return UpdateVariableData(Head, NameLength, Attributes, Size, Data, Tail, &Info, Store,
                              Store->AccessOps);
  }
  EFI_STATUS Status =
      CreateVariableRecord(Name, Guid, Attributes, Size, Data, Store, nullptr, nullptr, nullptr, 0);
  if (EFI_ERROR(Status)) return Status;
  return DeleteVariableRecord(Head, Store);
}

// Gives Destination Source's value of Name, or removes Destination's when
// Source has none; the replacement is committed before the old value goes.
EFI_STATUS TakeSourceValue(const CHAR16 *Name, const EFI_GUID *Guid, StoreDescriptor *Source,
                           StoreDescriptor *Destination) {
  UINTN NameLength = 0;
  NvarHeader *Head = LookupVariableInStore(Name, Guid, &NameLength, Destination);
  UINTN SourceLength = 0;
  NvarHeader *SourceHead = LookupVariableInStore(Name, Guid, &SourceLength, Source);
  if (SourceHead == nullptr) {
    return Head == nullptr ? EFI_SUCCESS : DeleteVariableRecord(Head, Destination);
  }
  if (Head == nullptr) return CopyVariableIfAbsent(Name, Guid, Source, Destination);

  UINT8 *Buffer = (UINT8 *)ScratchTake(Source->StoreSize);
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT32 Attributes = 0;
  UINTN Size = (UINTN)Source->StoreSize;
  EFI_STATUS Status = ReadRecordData(SourceHead, SourceLength, &Attributes, &Size, Buffer, Source);
  UINT32 Current = 0;
  BOOLEAN SourceAuth = (SourceHead->Flags & RECORD_FLAG_AUTH_WRITE) != 0;
  if (EFI_ERROR(Status)) {
    // Source's value cannot be read: Destination keeps its own, and the
    // read's error is the result.
  } else if (!SourceAuth && (Head->Flags & RECORD_FLAG_AUTH_WRITE) == 0 &&
             RecordAttributes(Head, Destination, &Current) == EFI_SUCCESS &&
             Current == Attributes) {
    Status = ReplacePlainValue(Head, NameLength, Name, Guid, Attributes, Size, Buffer, Destination);
  } else {
    // Another kind of record: Source's is copied with its authentication
    // data, then the old head goes.
    TrailerInfo Info;
    MemZero(&Info, sizeof Info);
    CollectTrailerInfo(SourceHead, Source, &Info);
    Status = CreateVariableRecord(Name, Guid, Attributes, Size, Buffer, Destination, SourceHead,
                                  SourceAuth ? &Info : nullptr, nullptr, 0);
    if (!EFI_ERROR(Status)) Status = DeleteVariableRecord(Head, Destination);
  }
  ScratchRelease(Buffer);
  return Status;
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

// Where byte SETUP_PROTECTION_SWITCH_OFFSET of "Setup" switches password
// protection, as the password hook reads it: on when "Setup" cannot be read
// into its buffer, off when it ends before the byte.
struct SetupProtection {
  BOOLEAN On;
  UINT8 Switch;  // the byte when "Setup" holds it, else 0
};

SetupProtection ProtectionOf(EFI_STATUS Status, UINTN Size, const UINT8 *Setup) {
  SetupProtection Result = {TRUE, 0};
  if (EFI_ERROR(Status)) return Result;
  if (Size > SETUP_PROTECTION_SWITCH_OFFSET) Result.Switch = Setup[SETUP_PROTECTION_SWITCH_OFFSET];
  Result.On = Result.Switch != 0;
  return Result;
}

// The protection the board's "Setup" gives the next boot (over the whole
// store set, as the hook reads it).
SetupProtection BoardProtection(VOID) {
  UINT8 Setup[SETUP_VARIABLE_READ_SIZE];
  MemZero(Setup, sizeof Setup);
  UINTN Size = sizeof Setup;
  EFI_STATUS Status = GetStoredVariable((CHAR16 *)u"Setup", (EFI_GUID *)&gSetupVariableGuid,
                                        nullptr, &Size, Setup);
  return ProtectionOf(Status, Size, Setup);
}

// The "Setup" an image gives the next boot, read into the hook's buffer
// (Setup, *Size bytes): its own record (*Head), else the one of its
// "StdDefaults" (*Head null). EFI_NOT_FOUND when it has neither,
// EFI_BUFFER_TOO_SMALL when it is larger than the buffer.
EFI_STATUS ImageSetup(const StoreDescriptor *Image, UINT8 Setup[SETUP_VARIABLE_READ_SIZE],
                      UINTN *Size, UINT32 *Attributes, NvarHeader **Head, UINTN *NameLength) {
  *Size = SETUP_VARIABLE_READ_SIZE;
  *Head = LookupVariableInStore(u"Setup", &gSetupVariableGuid, NameLength, Image);
  if (*Head != nullptr) return ReadRecordData(*Head, *NameLength, Attributes, Size, Setup, Image);
  StoreDescriptor Defaults;
  if (OpenDefaultsStore(u"StdDefaults", Image, &Defaults) == nullptr) return EFI_NOT_FOUND;
  UINTN DefaultsLength = 0;
  NvarHeader *Default = LookupVariableInStore(u"Setup", &gSetupVariableGuid, &DefaultsLength,
                                              &Defaults);
  if (Default == nullptr) return EFI_NOT_FOUND;
  if ((Default->Flags & RECORD_FLAG_AUTH_WRITE) != 0) return EFI_UNSUPPORTED;
  return ReadRecordData(Default, DefaultsLength, Attributes, Size, Setup, &Defaults);
}

// An image whose "Setup" is too short to hold the switch: with the board's
// protection on, the update would switch it off, and it is refused.
BOOLEAN SwitchWouldBeLost(const StoreDescriptor *Image, SetupProtection Board) {
  if (!Board.On) return FALSE;
  UINT8 Setup[SETUP_VARIABLE_READ_SIZE];
  UINTN Size = 0;
  UINT32 Attributes = 0;
  NvarHeader *Head = nullptr;
  UINTN NameLength = 0;
  EFI_STATUS Status = ImageSetup(Image, Setup, &Size, &Attributes, &Head, &NameLength);
  return !EFI_ERROR(Status) && Size <= SETUP_PROTECTION_SWITCH_OFFSET;
}

// The password state travels with the keys: the board's stored passwords
// ("ZORUIBSetup") replace the new image's, and when the board's protection
// is on, the new image's "Setup" (otherwise the new firmware's own, whose
// layout may differ) gets its switch back on; a "Setup" the image has only
// as a default is given a record of its own with the switch on.
EFI_STATUS CarrySetupProtection(StoreDescriptor *Source, StoreDescriptor *Destination,
                                SetupProtection Board) {
  UINTN NameLength = 0;
  if (LookupVariableInStore(u"ZORUIBSetup", &gSetupBrowserStateGuid, &NameLength, Source) !=
      nullptr) {
    EFI_STATUS Status =
        TakeSourceValue(u"ZORUIBSetup", &gSetupBrowserStateGuid, Source, Destination);
    if (EFI_ERROR(Status)) return Status;
  }
  if (!Board.On) return EFI_SUCCESS;
  UINT8 Setup[SETUP_VARIABLE_READ_SIZE];
  UINTN Size = 0;
  UINT32 Attributes = 0;
  NvarHeader *Head = nullptr;
  EFI_STATUS Status = ImageSetup(Destination, Setup, &Size, &Attributes, &Head, &NameLength);
  // Absent, or larger than the hook's buffer, reads as on; shorter than
  // the switch was refused before anything was written.
  if (EFI_ERROR(Status) || Size <= SETUP_PROTECTION_SWITCH_OFFSET) return EFI_SUCCESS;
  if (Setup[SETUP_PROTECTION_SWITCH_OFFSET] != 0) return EFI_SUCCESS;
  Setup[SETUP_PROTECTION_SWITCH_OFFSET] = Board.Switch != 0 ? Board.Switch : 1;
  if (Head == nullptr) {
    return CreateVariableRecord(u"Setup", &gSetupVariableGuid,
                                Attributes | EFI_VARIABLE_NON_VOLATILE, Size, Setup, Destination,
                                nullptr, nullptr, nullptr, 0);
  }
  if ((Head->Flags & RECORD_FLAG_AUTH_WRITE) != 0) return EFI_SUCCESS;
  return ReplacePlainValue(Head, NameLength, u"Setup", &gSetupVariableGuid, Attributes, Size,
                           Setup, Destination);
}

// Copies the preserved variables of Source that Destination lacks, then
// makes the Secure Boot state of Destination agree with its keys and
// carries the password state.
EFI_STATUS MigratePreserved(StoreDescriptor *Source, StoreDescriptor *Destination,
                            SetupProtection Board) {
  EFI_STATUS Status =
      CopyStore(Source, Destination, MatchAnyFilter, PreserveFilters, BootOptionCopyStep);
  if (EFI_ERROR(Status)) return Status;
  Status = AgreeSecureBootState(Source, Destination);
  if (EFI_ERROR(Status)) return Status;
  return CarrySetupProtection(Source, Destination, Board);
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
// from the store's current areas. InPlace: the main area is the one the
// store uses now, which an updater rewrote; the spare may then be the
// store's spare (the old store lives on only in SMRAM).
BOOLEAN NewAreasPlaced(EFI_PHYSICAL_ADDRESS MainArea, EFI_PHYSICAL_ADDRESS SpareArea, UINTN Size,
                       UINTN CurrentSize, BOOLEAN InPlace) {
  if (gFlashUpdateRegion.Length == 0) return FALSE;
  if (MainArea + Size < MainArea || SpareArea + Size < SpareArea) return FALSE;
  if (!InsideRegion(MainArea, Size)) return FALSE;
  if (!InPlace && OverlapsCurrentAreas(MainArea, Size, CurrentSize)) return FALSE;
  if (SpareArea == 0) return TRUE;
  return InsideRegion(SpareArea, Size) && !RangesOverlap(MainArea, Size, SpareArea, Size) &&
         (InPlace || !OverlapsCurrentAreas(SpareArea, Size, CurrentSize));
}

// A descriptor over an area image the caller checked (the file fits).
StoreDescriptor AreaImageStore(UINT8 *Image, UINTN Size, UINT32 F, UINT8 StoreFlags) {
  StoreDescriptor Store;
  MemZero(&Store, sizeof Store);
  Store.StoreBase = Image;
  Store.StoreSize = Size;
  Store.HeaderLength = F + FFS_FILE_HEADER_SIZE;
  Store.StoreFlags = StoreFlags;
  Store.AccessOps = &MemoryStoreAccess;
  ResetStoreView(&Store);
  ScanStoreTail(&Store);
  return Store;
}

// An area image of Size bytes that holds a whole store as a load takes it:
// the NVRAM file filling the area, a state that marks it usable and not
// retired, records up to a tail the next write can follow, and a name and
// a GUID (its GuidTable entry programmed) for every live variable.
BOOLEAN HoldsCompleteStore(UINT8 *Image, UINTN Size, UINT32 F, UINT8 StoreFlags) {
  if (!HoldsNvramFile(Image, Size, F) || (UINT64)F + FFS_FILE_HEADER_SIZE + 16 > Size) {
    return FALSE;
  }
  UINT8 State = ImageAreaState(Image, Size, nullptr);
  if (!AreaUsable(State) || (State & EFI_FILE_DELETED) != 0) return FALSE;
  StoreDescriptor Store = AreaImageStore(Image, Size, F, StoreFlags);
  if (!IsStoreConsistent(&Store)) return FALSE;
  for (const NvarHeader *Record = FirstLiveVariable(&Store); Record != nullptr;
       Record = NextLiveVariable(Record, &Store)) {
    UINTN Characters = 0;
    if (RecordName(Record, nullptr, &Characters) == nullptr ||
        RecordGuid(Record, &Store) == nullptr) {
      return FALSE;
    }
  }
  return TRUE;
}

// Every programmed bit of Bytes is one Target programs too: Bytes is
// erased or a program of Target that a power cut may have stopped.
BOOLEAN PartOfProgram(const UINT8 *Bytes, const UINT8 *Target, UINTN Length) {
  for (UINTN I = 0; I < Length; ++I) {
    if ((UINT8)(Bytes[I] & Target[I]) != Target[I]) return FALSE;
  }
  return TRUE;
}

// A spare that is not erased is still one this switch may use when an
// earlier run of the same switch, cut off, left it so. Only a compaction of
// the new main area writes the spare during a switch, and it goes in steps:
// it programs the main area's headers (the State byte "filling") into the
// erased spare, fills it record by record while a load still picks the
// main area, retires the main area and only then marks the spare in use,
// after which the switch carries into it. So the spare's headers are the
// main area's (all but the State byte), or part of their program over an
// otherwise erased spare; and a spare a load would pick over the main area
// sits beside a retired main area and holds every one of its variables.
// Anything else in the spare was left there by someone else.
BOOLEAN SpareOfThisSwitch(UINT8 *Spare, UINT8 *MainImage, UINTN Size, UINT8 StoreFlags) {
  UINT32 F = FvFirstFileOffset(MainImage, Size);
  if (!HoldsNvramFile(MainImage, Size, F)) return FALSE;
  const UINTN HeaderBytes = (UINTN)F + FFS_FILE_HEADER_SIZE;
  const UINTN StateAt = (UINTN)F + FFS_STATE_OFFSET;
  if (HeaderBytes + 16 > Size) return FALSE;
  const UINT8 Filling = AREA_STORED_FILLING;
  if (!PartOfProgram(Spare, MainImage, StateAt) ||
      !PartOfProgram(Spare + StateAt + 1, MainImage + StateAt + 1, HeaderBytes - StateAt - 1)) {
    return FALSE;
  }
  if (MemCompare(Spare, MainImage, StateAt) != 0 ||
      MemCompare(Spare + StateAt + 1, MainImage + StateAt + 1, HeaderBytes - StateAt - 1) != 0) {
    // The headers' program was cut: nothing after them is written yet.
    return PartOfProgram(Spare + StateAt, &Filling, 1) &&
           RangeErased(Spare + HeaderBytes, Size - HeaderBytes);
  }
  // While the spare fills (its State byte on its way to "filling"), a load
  // picks the main area and the compaction erases the spare before it
  // programs anything into it.
  if (PartOfProgram(Spare + StateAt, &Filling, 1)) return TRUE;
  // Past "filling" only beside a retired main area, and on the way to "in
  // use".
  UINT8 MainState = AreaStateFromStored(MainImage[StateAt]);
  if ((MainState & EFI_FILE_DELETED) == 0 || (Spare[StateAt] & Filling) != Spare[StateAt]) {
    return FALSE;
  }
  if (!AreaUsable(AreaStateFromStored(Spare[StateAt]))) return TRUE;
  StoreDescriptor MainStore = AreaImageStore(MainImage, Size, F, StoreFlags);
  StoreDescriptor SpareStore = AreaImageStore(Spare, Size, F, StoreFlags);
  for (const NvarHeader *Record = FirstLiveVariable(&MainStore); Record != nullptr;
       Record = NextLiveVariable(Record, &MainStore)) {
    BOOLEAN Held = FALSE;
    for (const NvarHeader *Copy = FirstLiveVariable(&SpareStore); Copy != nullptr && !Held;
         Copy = NextLiveVariable(Copy, &SpareStore)) {
      Held = SameVariableIdentity(Record, &MainStore, Copy, &SpareStore);
    }
    if (!Held) return FALSE;
  }
  return TRUE;
}

// The caller's areas, read through scratch slots: a spare (when given)
// erased or left so by an earlier run of this switch, and a main area
// holding the NVRAM file (InPlace: a complete store).
// EFI_INCOMPATIBLE_VERSION when the main area's "Setup" would lose the
// board's protection switch.
EFI_STATUS CheckNewAreas(EFI_PHYSICAL_ADDRESS MainArea, EFI_PHYSICAL_ADDRESS SpareArea, UINTN Size,
                         BOOLEAN InPlace, SetupProtection Board) {
  FlashOperationTable *Flash = gFlashStoreAccess.FlashService;
  UINT8 *Slot = (UINT8 *)ScratchTake(Size);
  if (Slot == nullptr || Flash == nullptr || Flash->ReadFlash == nullptr) {
    ScratchRelease(Slot);
    return EFI_SECURITY_VIOLATION;
  }
  UINT8 Flags = gStoreSet.MainStore->StoreFlags;
  EFI_STATUS Status = EFI_SUCCESS;
  if (SpareArea != 0) {
    if (EFI_ERROR(Flash->ReadFlash(SpareArea, Size, Slot))) Status = EFI_SECURITY_VIOLATION;
    if (Status == EFI_SUCCESS && !RangeErased(Slot, Size)) {
      // Only a switch to these very areas (never one in place, whose spare
      // the store itself uses) may find its spare written.
      UINT8 *MainImage = InPlace ? nullptr : (UINT8 *)ScratchTake(Size);
      if (MainImage == nullptr || EFI_ERROR(Flash->ReadFlash(MainArea, Size, MainImage)) ||
          !SpareOfThisSwitch(Slot, MainImage, Size, Flags)) {
        Status = EFI_SECURITY_VIOLATION;
      }
      ScratchRelease(MainImage);
    }
  }
  if (Status == EFI_SUCCESS) {
    UINT32 F = 0;
    if (EFI_ERROR(Flash->ReadFlash(MainArea, Size, Slot))) {
      Status = EFI_SECURITY_VIOLATION;
    } else {
      F = FvFirstFileOffset(Slot, Size);
      if (!HoldsNvramFile(Slot, Size, F) ||
          (InPlace && !HoldsCompleteStore(Slot, Size, F, Flags))) {
        Status = EFI_SECURITY_VIOLATION;
      }
    }
    if (Status == EFI_SUCCESS && (UINT64)F + FFS_FILE_HEADER_SIZE + 16 <= Size) {
      StoreDescriptor Image = AreaImageStore(Slot, Size, F, Flags);
      if (SwitchWouldBeLost(&Image, Board)) Status = EFI_INCOMPATIBLE_VERSION;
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

  SetupProtection Board = BoardProtection();
  if (SwitchWouldBeLost(&Target, Board)) return EFI_INCOMPATIBLE_VERSION;
  EFI_STATUS Status = MigratePreserved(Main, &Target, Board);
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
  const BOOLEAN InPlace = MainArea == gFlashStoreAccess.MainArea;
  if (!NewAreasPlaced(MainArea, SpareArea, AreaSize, OldSize, InPlace)) {
    return EFI_SECURITY_VIOLATION;
  }
  SetupProtection Board = BoardProtection();

  BOOLEAN Grows = AreaSize > OldSize;
  UINT8 *NewImage = nullptr;
  if (Grows) {
    EFI_STATUS Status = MakeRoomForGrowth(AreaSize, &NewImage);
    if (EFI_ERROR(Status)) return Status;
  }
  EFI_STATUS Status = CheckNewAreas(MainArea, SpareArea, AreaSize, InPlace, Board);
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
    // The old areas were never written (an area rewritten in place was
    // checked to hold a complete store, which loads): the store goes back
    // to them with the image it had, so that the image and its flash agree
    // again.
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
  if (!EFI_ERROR(Status)) Status = MigratePreserved(&Snapshot, Main, Board);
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
