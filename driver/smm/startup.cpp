// Start-up: from the SMM core's call of the entry point to a service that
// answers requests. The steps run once, in this order:
//
//   1. bind the platform tables and the support library (SMRAM ranges,
//      small-block heap, status codes), locate the buffer validation service;
//   2. read "NvramMailBox" from the boot-time half;
//   3. build the stores: scratch pool, main store from its flash area,
//      volatile store, name cache;
//   4. take over the boot-time half's images (volatile always, main when
//      asked or in memory-only mode) and bind its image copies; an image
//      whose descriptor is missing or fails the SMRAM check is neither
//      taken over nor kept up to date;
//   5. install the interfaces, import the hand-off variables, refresh the
//      copies, call the boot-time half back, patch the runtime services.
#include "smm/startup.h"

#include "auth/crypto_binding.h"
#include "auth/secure_boot.h"
#include "board/board_composition.h"
#include "board/outside_access.h"
#include "flash/nvram_area.h"
#include "policy/policy_handler.h"
#include "policy/var_check.h"
#include "policy/variable_policy.h"
#include "services/mor.h"
#include "services/query_info.h"
#include "services/read_services.h"
#include "services/set_variable.h"
#include "services/shared_flags.h"
#include "smm/comm_buffer.h"
#include "smm/comm_handler.h"
#include "smm/handoff_import.h"
#include "smm/update_service.h"
#include "smm/variable_protocol.h"
#include "store/census.h"
#include "store/compaction.h"
#include "store/name_cache.h"
#include "store/scratch_pool.h"
#include "store/store.h"
#include "support/buffer_validation.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/services.h"
#include "support/state.h"
#include "support/tables.h"
#include "uefi/guids.h"

const EFI_GUID gNvramHandoffHobGuid =
    EFI_GUID_INIT(0xC0EC00FD, 0xC2F8, 0x4E47, 0x90, 0xEF, 0x9C, 0x81, 0x55, 0x28, 0x5B, 0xEC);
const EFI_GUID gVariableNameHobGuid =
    EFI_GUID_INIT(0x9F7D5E81, 0x252A, 0x40E3, 0x91, 0x06, 0xD3, 0x45, 0x25, 0x50, 0x08, 0xBC);
const EFI_GUID gRuntimeRulesControlGuid =
    EFI_GUID_INIT(0xF7CA7568, 0x5A09, 0x4D2C, 0x8A, 0x9B, 0x75, 0x84, 0x68, 0x59, 0x2A, 0xE2);

namespace {

const UINT32 kStoreSizeFloor = 0x10000;
const UINT32 kMemoryOnlyStoreSize = 0x30000;
const UINTN kScratchSlots = 3;

// The runtime-services table whose variable slots start-up replaces.
DRIVER_STATE EFI_RUNTIME_SERVICES *sRuntimeInUse = nullptr;
DRIVER_STATE EFI_HANDLE sInterfaceHandle = nullptr;
DRIVER_STATE EFI_HANDLE sServiceTableHandle = nullptr;
DRIVER_STATE EFI_HANDLE sSmiHandle = nullptr;
DRIVER_STATE EFI_HANDLE sPolicySmiHandle = nullptr;
DRIVER_STATE VOID *sReadyToLockRegistration = nullptr;
DRIVER_STATE VOID *sReadyToBootRegistration = nullptr;
DRIVER_STATE VOID *sHandOverRegistration = nullptr;
DRIVER_STATE RUNTIME_RULES_CONTROL sRuntimeRulesControl = {nullptr};
// The boot-time half's two descriptors, as far as start-up reads them.
DRIVER_STATE StoreDescriptor sBootMain = {};
DRIVER_STATE StoreDescriptor sBootVolatile = {};

// Reads StoreBase, StoreSize and HeaderLength of a boot-time descriptor; the
// other fields are the boot-time half's own business and are not trusted.
// FALSE, with *Out cleared, when there is no descriptor or it, or the image
// it describes, does not lie wholly outside SMRAM: that image is then never
// read or written.
BOOLEAN ReadBootDescriptor(UINT64 Context, UINTN Offset, StoreDescriptor *Out) {
  MemZero(Out, sizeof(*Out));
  UINT64 Pointer = 0;
  if (Context == 0 ||
      !BufferIsOutsideSmram((const VOID *)(UINTN)(Context + Offset), sizeof(Pointer))) {
    return FALSE;
  }
  MemCopy(&Pointer, (const VOID *)(UINTN)(Context + Offset), sizeof(Pointer));
  if (Pointer == 0 ||
      !BufferIsOutsideSmram((const VOID *)(UINTN)Pointer, sizeof(StoreDescriptor))) {
    return FALSE;
  }
  StoreDescriptor Copy;
  MemCopy(&Copy, (const VOID *)(UINTN)Pointer, sizeof(Copy));
  if (Copy.StoreBase == nullptr || Copy.StoreSize == 0 ||
      !BufferIsOutsideSmram(Copy.StoreBase, Copy.StoreSize)) {
    return FALSE;
  }
  Out->StoreBase = Copy.StoreBase;
  Out->StoreSize = Copy.StoreSize;
  Out->HeaderLength = Copy.HeaderLength;
  return TRUE;
}

// Finds the NVRAM hand-off record. The HOB's own copy of the mode flags
// loses NVRAM_MODE_REBUILD_DEFAULTS, so that a later start-up in the same
// boot does not rebuild again; the record keeps the bit.
BOOLEAN FindHandoffRecord(NvramHandoffRecord *Record) {
  VOID *Hob = GetHobList();
  if (Hob == nullptr || FindNextGuidHob(&gNvramHandoffHobGuid, &Hob) != EFI_SUCCESS) return FALSE;
  const EFI_HOB_GUID_TYPE *GuidHob = (const EFI_HOB_GUID_TYPE *)Hob;
  if (GetGuidHobDataSize(GuidHob) < sizeof(NVRAM_HANDOFF_RECORD)) return FALSE;
  UINT8 *Data = (UINT8 *)GetGuidHobData(GuidHob);
  NVRAM_HANDOFF_RECORD Raw;
  MemCopy(&Raw, Data, sizeof(Raw));
  Record->MainArea = Raw.MainArea;
  Record->BackupArea = Raw.BackupArea;
  Record->StoreSize = Raw.StoreSize;
  Record->NvramModeFlags = Raw.NvramModeFlags;
  UINT32 HobFlags = Raw.NvramModeFlags & ~NVRAM_MODE_REBUILD_DEFAULTS;
  MemCopy(Data + __builtin_offsetof(NVRAM_HANDOFF_RECORD, NvramModeFlags), &HobFlags,
          sizeof(HobFlags));
  return TRUE;
}

EFI_STATUS InitializeStores(VOID) {
  NvramHandoffRecord Record;
  MemZero(&Record, sizeof(Record));
  BOOLEAN HaveRecord = FindHandoffRecord(&Record);
  UINT64 Basis = kMemoryOnlyStoreSize;
  if (HaveRecord) Basis = Record.StoreSize < kStoreSizeFloor ? kStoreSizeFloor : Record.StoreSize;

  gStoreSet.Count = 0;
  StoreEngineConfigure(&gBoardStoreConfig);
  if (EFI_ERROR(ScratchPoolCreate(kScratchSlots * Basis))) return EFI_OUT_OF_RESOURCES;

  EFI_STATUS Result = InitializeMainStore(HaveRecord ? &Record : nullptr);
  if (EFI_ERROR(Result)) return Result;

  EFI_STATUS Status = AppendVolatileStore();
  if (EFI_ERROR(Status)) return Status;

  UINT64 Largest = Basis;
  for (UINT32 i = 0; i < gStoreSet.Count; i++) {
    const StoreDescriptor *Entry = &gStoreSet.Stores[i];
    if ((Entry->StoreFlags & STORE_FLAG_READ_ONLY) == 0 && Entry->StoreSize > Largest) {
      Largest = Entry->StoreSize;
    }
  }
  if (Largest > Basis) {
    ScratchPoolDestroy();
    if (EFI_ERROR(ScratchPoolCreate(kScratchSlots * Largest))) return EFI_OUT_OF_RESOURCES;
  }
  return Result;
}

// The main image the boot-time half asks to keep replaces MainStore. Only
// its base, size and header length are taken from the boot-time half; the
// image is copied into SMRAM and its records re-derived here.
VOID WriteBackBootMainImage(VOID) {
  StoreDescriptor *Main = gStoreSet.MainStore;
  if (sBootMain.StoreSize != Main->StoreSize || sBootMain.HeaderLength != Main->HeaderLength) {
    return;
  }
  StoreDescriptor Image;
  MemZero(&Image, sizeof(Image));
  Image.StoreBase = (UINT8 *)ScratchTake(Main->StoreSize);
  if (Image.StoreBase == nullptr) return;
  MemCopy(Image.StoreBase, sBootMain.StoreBase, Main->StoreSize);
  Image.StoreSize = Main->StoreSize;
  Image.HeaderLength = Main->HeaderLength;
  Image.StoreFlags = Main->StoreFlags;
  Image.AccessOps = &MemoryStoreAccess;
  ResetStoreView(&Image);
  ScanStoreTail(&Image);
  WriteBackImage(Main, &Image);
  ScratchRelease(Image.StoreBase);
}

// Binds the boot-time half's image copies and status bytes. They are written
// from SMM at every write, so each must lie wholly outside SMRAM; the
// images did when their descriptors were read (HaveImages). When any piece
// is missing or fails the check, none is ever written (the refresh stops
// for good) and the service runs on without them.
VOID BindSharedImages(const NVRAM_MAILBOX_RECORD &Mailbox, BOOLEAN HaveImages) {
  UINT8 *StatusBytes = (UINT8 *)(UINTN)Mailbox.StatusBytes;
  if (!HaveImages || StatusBytes == nullptr || !BufferIsOutsideSmram(StatusBytes, 2)) {
    SyncStopped = TRUE;
    return;
  }
  gSharedImages.StatusBytes = StatusBytes;
  gSharedImages.MainImageCopy = sBootMain.StoreBase;
  gSharedImages.MainImageSize = sBootMain.StoreSize;
  gSharedImages.MainHeaderLength = sBootMain.HeaderLength;
  gSharedImages.VolatileImageCopy = sBootVolatile.StoreBase;
  gSharedImages.VolatileImageSize = sBootVolatile.StoreSize;
}

// Takes the boot-time image over into Store (same size required); *Changed
// tells whether that changed the image.
EFI_STATUS AdoptBootImage(const StoreDescriptor &Boot, StoreDescriptor *Store, BOOLEAN *Changed) {
  if (Boot.StoreSize != Store->StoreSize) return EFI_INVALID_PARAMETER;
  if (MemCompare(Store->StoreBase, Boot.StoreBase, Store->StoreSize) != 0) {
    MemCopy(Store->StoreBase, Boot.StoreBase, Store->StoreSize);
    *Changed = TRUE;
  }
  ResetStoreView(Store);
  ScanStoreTail(Store);
  return EFI_SUCCESS;
}

EFI_STATUS InstallVariableInterfaces(VOID) {
  MorClearKey();
  // Without the Secure Boot state authenticated writes stay refused and the
  // pre-boot phase open.
  if (!EFI_ERROR(InitSecureBootState())) {
    LocateCryptoService();
    gSmst->SmmRegisterProtocolNotify(&gEdkiiSmmReadyToBootProtocolGuid, EndPreBootPhase,
                                     &sReadyToBootRegistration);
  }

  static const UINT8 kHwErrRecSupport[2] = {1, 0};
  ProcessSetVariable(
      u"HwErrRecSupport", &gEfiGlobalVariableGuid,
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
      sizeof(kHwErrRecSupport), kHwErrRecSupport);
  if (!ReadyToLockReached) RequestVariableLock(u"HwErrRecSupport", &gEfiGlobalVariableGuid);
  if (!ReadyToLockReached) LockBoardVariables();

  EFI_STATUS Status =
      gSmst->SmiHandlerRegister(VariableSmiHandler, &gVariableServiceGuid, &sSmiHandle);
  if (EFI_ERROR(Status)) return Status;
  gSmst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, ReadyToLockNotify,
                                   &sReadyToLockRegistration);
  gSmst->SmmRegisterProtocolNotify(&gEdkiiSmmReadyToBootProtocolGuid, OutsideCallersHandOver,
                                   &sHandOverRegistration);
  // On one new handle, in this order; the last install's status counts.
  Status = gSmst->SmmInstallProtocolInterface(&sInterfaceHandle, &gEfiSmmVariableProtocolGuid,
                                              EFI_NATIVE_INTERFACE, (VOID *)&gSmmVariableProtocol);
  gSmst->SmmInstallProtocolInterface(&sInterfaceHandle, &gWholeStoreUpdateProtocolGuid,
                                     EFI_NATIVE_INTERFACE, (VOID *)&gWholeStoreUpdateProtocol);
  gSmst->SmmInstallProtocolInterface(&sInterfaceHandle, &gEdkiiSmmVarCheckProtocolGuid,
                                     EFI_NATIVE_INTERFACE, (VOID *)&gSmmVarCheckProtocol);
  return gSmst->SmmInstallProtocolInterface(&sInterfaceHandle, &gEdkiiVariablePolicyProtocolGuid,
                                            EFI_NATIVE_INTERFACE, (VOID *)&gVariablePolicyProtocol);
}

EFI_STATUS InitializeVariableService(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  sRuntimeInUse = SystemTable->RuntimeServices;
  EFI_RUNTIME_SERVICES *SmmRuntime =
      (EFI_RUNTIME_SERVICES *)FindSmmConfigTable(&gEfiSmmRuntimeServicesTableGuid);
  if (SmmRuntime != nullptr) sRuntimeInUse = SmmRuntime;

  NVRAM_MAILBOX_RECORD Mailbox;
  MemZero(&Mailbox, sizeof(Mailbox));
  UINTN Size = sizeof(Mailbox);
  UINT32 Attributes = 0;
  EFI_STATUS Status = SystemTable->RuntimeServices->GetVariable(
      (CHAR16 *)u"NvramMailBox", (EFI_GUID *)&gVariableServiceGuid, &Attributes, &Size, &Mailbox);
  if (EFI_ERROR(Status)) return Status;
  if (Size != sizeof(Mailbox)) return EFI_INVALID_PARAMETER;
  // A descriptor that fails the SMRAM check leaves its image alone: the
  // service starts over its own stores and keeps no copies up to date.
  const BOOLEAN HaveMain =
      ReadBootDescriptor(Mailbox.BootContext, BOOT_CONTEXT_MAIN_DESCRIPTOR_OFFSET, &sBootMain);
  const BOOLEAN HaveVolatile = ReadBootDescriptor(
      Mailbox.BootContext, BOOT_CONTEXT_VOLATILE_DESCRIPTOR_OFFSET, &sBootVolatile);

  Status = InitializeStores();
  if (EFI_ERROR(Status)) return Status;
  if (HaveMain && Mailbox.WriteBackMain != 0) WriteBackBootMainImage();

  BindSharedImages(Mailbox, HaveMain && HaveVolatile);
  // The cache was filled when the stores were built (and again by a
  // write-back); it is filled once more only when an image taken over
  // changed a store since.
  BOOLEAN Changed = FALSE;
  if (HaveVolatile) {
    Status = AdoptBootImage(sBootVolatile, gStoreSet.VolatileStore, &Changed);
    if (EFI_ERROR(Status)) return Status;
  }
  if (HaveMain && (NvramModeFlags & NVRAM_MODE_MEMORY_ONLY) != 0) {
    Status = AdoptBootImage(sBootMain, gStoreSet.MainStore, &Changed);
    if (EFI_ERROR(Status)) return Status;
    RepointDefaultsStores();
  }
  if (Changed) CacheRebuild();

  ProcessSetVariable(u"NvramMailBox", &gVariableServiceGuid, 0, 0, nullptr);

  Status = InstallVariableInterfaces();
  if (EFI_ERROR(Status)) return Status;
  FindHandoffVariableStore();
  ImportHandoffVariables();
  SyncSharedImages(TRUE, TRUE);
  // What QueryVariableInfo answers from, kept by every write from now on.
  CensusTake(gStoreSet.MainStore);
  CensusTake(gStoreSet.VolatileStore);

  NVRAM_COMPLETION_CALLBACK Callback = (NVRAM_COMPLETION_CALLBACK)(UINTN)Mailbox.CompletionCallback;
  if (Callback != nullptr) {
    Status = Callback();
    if (EFI_ERROR(Status)) return Status;
  }

  sRuntimeInUse->GetVariable = GetVariable;
  sRuntimeInUse->GetNextVariableName = GetNextVariableName;
  sRuntimeInUse->SetVariable = SetVariable;
  sRuntimeInUse->QueryVariableInfo = QueryVariableInfo;

  gSmst->SmmInstallProtocolInterface(&sServiceTableHandle, &gVariableServiceGuid,
                                     EFI_NATIVE_INTERFACE, (VOID *)&gVariableServiceTable);
  sRuntimeRulesControl.SetRuntimeRulesBypass = SetRuntimeRulesBypass;
  return gSmst->SmmInstallConfigurationTable(gSmst, &gRuntimeRulesControlGuid,
                                             &sRuntimeRulesControl, sizeof(sRuntimeRulesControl));
}

}  // namespace

EFI_STATUS AppendVolatileStore(VOID) {
  UINT8 *Volatile = (UINT8 *)PageAllocate(VOLATILE_STORE_SIZE);
  if (Volatile == nullptr || gStoreSet.Count >= STORE_SET_CAPACITY) return EFI_OUT_OF_RESOURCES;
  MemFill(Volatile, VOLATILE_STORE_SIZE, 0xFF);
  StoreDescriptor *Store = &gStoreSet.Stores[gStoreSet.Count];
  MemZero(Store, sizeof(*Store));
  Store->StoreBase = Volatile;
  Store->StoreSize = VOLATILE_STORE_SIZE;
  Store->StoreFlags = 0;
  Store->HeaderLength = 0;
  Store->AccessOps = &MemoryStoreAccess;
  ResetStoreView(Store);
  gStoreSet.VolatileStore = Store;
  gStoreSet.Count++;
  // Without its pool the cache stays off and lookups walk the stores.
  CacheInitialize();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VariableServiceEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr) return EFI_INVALID_PARAMETER;
  EFI_SMM_BASE2_PROTOCOL *SmmBase = nullptr;
  EFI_STATUS Status = SystemTable->BootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr,
                                                                (VOID **)&SmmBase);
  if (EFI_ERROR(Status) || SmmBase == nullptr) return EFI_UNSUPPORTED;
  BOOLEAN InSmram = FALSE;
  EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
  if (EFI_ERROR(SmmBase->InSmm(SmmBase, &InSmram)) || !InSmram ||
      EFI_ERROR(SmmBase->GetSmstLocation(SmmBase, &Smst)) || Smst == nullptr) {
    return EFI_UNSUPPORTED;  // start-up outside SMM is not supported
  }
  Status = SupportLibraryInitialize(SystemTable, Smst);
  if (EFI_ERROR(Status)) return Status;

  VOID *Validation = nullptr;
  if (EFI_ERROR(gSmst->SmmLocateProtocol(&gBufferValidationProtocolGuid, nullptr, &Validation))) {
    Validation = nullptr;
  }
  BindBufferValidation((const BUFFER_VALIDATION_PROTOCOL *)Validation);

  // The variable-policy engine, with its evaluation as the first check
  // handler and its own SMI handler; then the setup-variable lock.
  if (!IsVariablePolicyInitialized()) {
    InitializeVariablePolicy(GetVariable);
    AppendCheckHandler(EvaluateVariablePolicy);
    gSmst->SmiHandlerRegister(VariablePolicySmiHandler, &gVariablePolicyHandlerGuid,
                              &sPolicySmiHandle);
  }
  if (!VarCheckLocked) AppendCheckHandler(SetupVariableRuntimeLock);
  ArmSetupVariableLock();

  return InitializeVariableService(ImageHandle, SystemTable);
}

EFI_STATUS EFIAPI SetRuntimeRulesBypass(BOOLEAN Bypass) {
  RuntimeRulesEnabled = !Bypass;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadyToLockNotify(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  ReadyToLockReached = TRUE;
  MorReadyToLock();
  LockVariablePolicy();
  LockVariableCheck();
  return EFI_SUCCESS;
}
