// The start-up rebuild of the main store around its defaults variables,
// and the built-in defaults image it may take them from.
#include "store/copy_filters.h"
#include "store/compaction.h"
#include "store/scratch_pool.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/report.h"
#include "support/services.h"
#include "uefi/guids.h"

const EFI_GUID gBuiltInDefaultsFileGuid =
    EFI_GUID_INIT(0x9221315B, 0x30BB, 0x46B5, 0x81, 0x3E, 0x1B, 0x1B, 0xF4, 0x71, 0x2B, 0xD3);

namespace {

// The smallest image that can be viewed as a store: a GuidTable entry and
// one record.
const UINTN kMinDefaultsImage = GUID_TABLE_ENTRY_SIZE + RECORD_MIN_SIZE;

// The built-in defaults image: the raw section of gBuiltInDefaultsFileGuid
// in the first firmware volume that has it, copied into SMRAM pool memory
// (the volume's buffer lies outside SMRAM and is given back at once).
// *Image is the caller's to PoolFree. EFI_NOT_FOUND when no volume has it.
EFI_STATUS ReadBuiltInDefaults(UINT8 **Image, UINTN *Size) {
  *Image = nullptr;
  *Size = 0;
  if (gBS == nullptr || gBS->LocateHandleBuffer == nullptr || gBS->HandleProtocol == nullptr ||
      gBS->FreePool == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr,
                                        &Count, &Handles)) ||
      Handles == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiFirmwareVolume2ProtocolGuid,
                                      (VOID **)&Volume)) ||
        Volume == nullptr || Volume->ReadSection == nullptr) {
      continue;
    }
    VOID *Section = nullptr;
    UINTN SectionSize = 0;
    UINT32 Authentication = 0;
    if (EFI_ERROR(Volume->ReadSection(Volume, &gBuiltInDefaultsFileGuid, EFI_SECTION_RAW, 0,
                                      &Section, &SectionSize, &Authentication)) ||
        Section == nullptr) {
      continue;
    }
    if (SectionSize >= kMinDefaultsImage && SectionSize <= RECORD_NEXT_NONE) {
      *Image = (UINT8 *)PoolAllocateCopy(SectionSize, Section);
    }
    gBS->FreePool(Section);
    if (*Image != nullptr) {
      *Size = SectionSize;
      Status = EFI_SUCCESS;
      break;
    }
  }
  gBS->FreePool(Handles);
  return Status;
}

// Copies one defaults variable; its absence is no error.
EFI_STATUS CopyDefaultsVariable(const CHAR16 *Name, const StoreDescriptor *Source,
                                StoreDescriptor *Fresh) {
  EFI_STATUS Status = CopyVariableIfAbsent(Name, &gDefaultsVariableGuid, Source, Fresh);
  return Status == EFI_NOT_FOUND || Status == EFI_ALREADY_STARTED ? EFI_SUCCESS : Status;
}

UINTN RecordBytesOf(const StoreDescriptor *Store) {
  return (UINTN)(Store->WriteCursor - Store->FirstRecord);
}

}  // namespace

EFI_STATUS RebuildDefaults(StoreDescriptor *Main, BOOLEAN UseBuiltIn, UINT32 Mode) {
  if (Main == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ReportStatus(STATUS_CODE_TYPE_PROGRESS, STATUS_CODE_DEFAULTS_REBUILT);
  StoreDescriptor Fresh;
  EFI_STATUS Status = NewMemoryStore(&Fresh, Main->StoreSize, Main->HeaderLength, Main->StoreFlags);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  MemCopy(Fresh.StoreBase, Main->StoreBase, Main->HeaderLength);
  // The cursor is made exact, so that the image sizes compare below.
  ScanStoreTail(Main);

  StoreDescriptor *Source = Main;
  StoreDescriptor BuiltIn;
  UINT8 *BuiltInImage = nullptr;
  if (UseBuiltIn) {
    UINTN Size = 0;
    if (EFI_ERROR(ReadBuiltInDefaults(&BuiltInImage, &Size))) {
      ScratchRelease(Fresh.StoreBase);
      return EFI_SUCCESS;
    }
    MemZero(&BuiltIn, sizeof(BuiltIn));
    BuiltIn.StoreBase = BuiltInImage;
    BuiltIn.StoreSize = Size;
    BuiltIn.StoreFlags = STORE_FLAGS_DEFAULTS;
    ResetStoreView(&BuiltIn);
    Source = &BuiltIn;
  }

  Status = CopyDefaultsVariable(gStdDefaultsName, Source, &Fresh);
  if (!EFI_ERROR(Status)) {
    Status = CopyDefaultsVariable(gMfgDefaultsName, Source, &Fresh);
  }
  if (!EFI_ERROR(Status)) {
    StoreDescriptor Standard;
    RebuildFilterContext Context = {OpenDefaultsStore(gStdDefaultsName, Source, &Standard), Mode};
    Status = CopyStore(Main, &Fresh, RebuildDefaultsFilter, &Context,
                       (Mode & REBUILD_KEEP_PRESERVED) ? BootOptionCopyStep : nullptr);
  }
  PoolFree(BuiltInImage);

  // Nothing to write when nothing survived, or when the store's own
  // defaults kept every record.
  if (!EFI_ERROR(Status) && RecordBytesOf(&Fresh) != 0 &&
      !(Source == Main && RecordBytesOf(&Fresh) == RecordBytesOf(Main))) {
    Status = WriteBackImage(Main, &Fresh);
  }
  ScratchRelease(Fresh.StoreBase);
  return Status;
}
