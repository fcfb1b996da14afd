#include "auth/secure_boot.h"

#include "auth/auth_verify.h"
#include "services/read_services.h"
#include "services/set_variable.h"
#include "services/shared_flags.h"
#include "policy/var_check.h"
#include "store/store_write.h"
#include "store/image_changes.h"
#include "store/store.h"
#include "support/endian.h"
#include "support/memory.h"
#include "support/port_io.h"
#include "support/state.h"
#include "support/strings.h"
#include "uefi/guids.h"

const EFI_GUID gDeploymentModeNvGuid =
    EFI_GUID_INIT(0x97E8965F, 0xC761, 0x4F48, 0xB6, 0xE4, 0x9F, 0xFA, 0x9C, 0xB2, 0xA2, 0xD6);
const EFI_GUID gVendorKeysNvGuid =
    EFI_GUID_INIT(0x550E42E1, 0xB6FA, 0x4E99, 0xBB, 0xD9, 0x1A, 0x90, 0x1F, 0x00, 0x1D, 0x7A);
const EFI_GUID gSecureBootSetupGuid =
    EFI_GUID_INIT(0x7B59104A, 0xC00D, 0x4158, 0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15);

DRIVER_STATE UINT32 DeploymentMode = DEPLOYMENT_MODE_USER;
DRIVER_STATE UINT8 VendorKeysNvCache = 1;
DRIVER_STATE BOOLEAN PreBootPhase = TRUE;
DRIVER_STATE UINT8 SecureBootSetupCopy[SECURE_BOOT_SETUP_SIZE] = {0x00, 0x01, 0x01, 0x01,
                                                                  0x04, 0x04, 0x04};

namespace {

const UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// "VendorKeysNv" is written with this set, without runtime access, so the operating system cannot
// read it through runtime services; its mirror "VendorKeys" is written with kBsRt.
const UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
const UINT32 kNvBsRt = kNvBs | EFI_VARIABLE_RUNTIME_ACCESS;

// CMOS register 0x78, bit 2: the board lets "SecureBootSetup" be written
// without the setup checks.
const UINT8 kCmosIndexPort = 0x70;
const UINT8 kCmosDataPort = 0x71;
const UINT8 kCmosSecureBootRegister = 0x78;
const UINT8 kCmosSetupUnlocked = 0x04;

// Names under EFI_GLOBAL_VARIABLE that other components create once during
// the pre-boot phase (or this part writes itself); outside writes are
// refused once they exist.
const CHAR16 *const kReadOnlySecureBootVariables[] = {
    u"SetupMode", u"SecureBoot", u"AuditMode",  u"DeployedMode", u"VendorKeys", u"SignatureSupport",
    u"dbDefault", u"dbxDefault", u"dbtDefault", u"dbrDefault",   u"PKDefault",  u"KEKDefault"};

// The list must end in a null entry. An empty or null list gives FALSE, so a board without rules
// grants nothing through it.
BOOLEAN AnyCheckHolds(const SecureBootCheck *List) {
  for (; List != nullptr && *List != nullptr; List++) {
    if ((*List)()) return TRUE;
  }
  return FALSE;
}

// The "SetupMode" value of a deployment mode.
UINT8 SetupModeOf(UINT32 Mode) {
  return (Mode == DEPLOYMENT_MODE_SETUP || Mode == DEPLOYMENT_MODE_AUDIT) ? 1 : 0;
}

// An absent, unreadable or empty variable gives Default, so callers cannot tell these cases from a
// stored byte of the same value.
UINT8 FirstByteOr(const CHAR16 *Name, const EFI_GUID *Guid, UINT8 Default) {
  const UINT8 *Data = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(FindVariableData(Name, Guid, nullptr, &Data, &Size)) || Size == 0) return Default;
  return Data[0];
}

// PK, KEK, the security databases and the two stored mode variables.
BOOLEAN IsKeyDatabase(const CHAR16 *Name, const EFI_GUID *Guid) {
  AuthClass Class = AuthVariableClass(Name, Guid);
  if (Class == AuthClassPlatformKey || Class == AuthClassKeyExchangeKey ||
      Class == AuthClassSecurityDatabase) {
    return TRUE;
  }
  return (GuidEqual(Guid, &gDeploymentModeNvGuid) && WideStrEqual(Name, u"DeploymentModeNv")) ||
         (GuidEqual(Guid, &gVendorKeysNvGuid) && WideStrEqual(Name, u"VendorKeysNv"));
}

}  // namespace

EFI_STATUS FindVariableData(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                            const UINT8 **Data, UINTN *DataSize) {
  if (Name == nullptr || Guid == nullptr || Data == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN NameLength = 0;
  StoreDescriptor *Store = nullptr;
  NvarHeader *Head = nullptr;
  NvarHeader *Tail = nullptr;
  NvarHeader *WritableHead = nullptr;
  NvarHeader *WritableTail = nullptr;
  StoreDescriptor *WritableStore = nullptr;
  if (!LookupVariableInSet(Name, Guid, &NameLength, &Store, &Head, &Tail, &WritableHead,
                           &WritableTail, &WritableStore) ||
      Head == nullptr) {
    return EFI_NOT_FOUND;
  }
  // The keys that verify writes and the stored mode come from the stores
  // the service writes, never from a defaults store: a defaults image that
  // shadows them (a planted "MfgDefaults" in a manufacturing-defaults boot)
  // must not put another owner's PK in charge.
  if (IsKeyDatabase(Name, Guid)) {
    if (WritableHead == nullptr) return EFI_NOT_FOUND;
    Store = WritableStore;
    Head = WritableHead;
    Tail = WritableTail;
  }
  UINTN Size = 0;
  const UINT8 *Value = LatestDataOf(Tail != nullptr ? Tail : Head, NameLength, Store, &Size);
  if (Value == nullptr) return EFI_ABORTED;  // its record is there, its value is not
  if (Attributes != nullptr) {
    EFI_STATUS Status = RecordAttributes(Head, Store, Attributes);
    if (EFI_ERROR(Status)) return Status;
  }
  *Data = Value;
  *DataSize = Size;
  return EFI_SUCCESS;
}

BOOLEAN PlatformKeyEnrolled(VOID) {
  const UINT8 *Data = nullptr;
  UINTN Size = 0;
  UINT32 Attributes = 0;
  EFI_STATUS Status = FindVariableData(u"PK", &gEfiGlobalVariableGuid, &Attributes, &Data, &Size);
  if (Status == EFI_NOT_FOUND) return FALSE;
  // A PK whose record is there but cannot be read still stands: every
  // signature checked against it fails, and the board stays out of setup
  // mode until a user at the firmware setup with key access replaces it.
  if (EFI_ERROR(Status)) return TRUE;
  return (Attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                        EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) != 0;
}

EFI_STATUS RefreshSecureBootSetup(VOID) {
  if (!PreBootPhase) return EFI_SUCCESS;
  UINT8 Value[SECURE_BOOT_SETUP_SIZE];
  UINTN Size = sizeof(Value);
  UINT32 Attributes = 0;
  EFI_STATUS Status = GetStoredVariable(
      (CHAR16 *)u"SecureBootSetup", (EFI_GUID *)&gSecureBootSetupGuid, &Attributes, &Size, Value);
  if (!EFI_ERROR(Status)) MemCopy(SecureBootSetupCopy, Value, Size);
  return Status;
}

namespace {

VOID LoadStoredMode(VOID) {
  DeploymentMode = FirstByteOr(u"DeploymentModeNv", &gDeploymentModeNvGuid, DEPLOYMENT_MODE_USER);
  VendorKeysNvCache = FirstByteOr(u"VendorKeysNv", &gVendorKeysNvGuid, 1);
}

// A one-byte mode variable under EFI_GLOBAL_VARIABLE takes Value; one that
// does not exist is created only when Create is set (this part owns
// "SetupMode"; the others belong to the components that create them).
EFI_STATUS FollowByte(const CHAR16 *Name, UINT8 Value, BOOLEAN Create) {
  const UINT8 *Data = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(FindVariableData(Name, &gEfiGlobalVariableGuid, nullptr, &Data, &Size))) {
    return Create ? SetGlobalByteVariable(Name, Value, SetVariableCallerService) : EFI_SUCCESS;
  }
  if (Size != 1 || Data[0] == Value) return EFI_SUCCESS;
  return SetGlobalByteVariable(Name, Value, SetVariableCallerService);
}

}  // namespace

EFI_STATUS InitSecureBootState(VOID) {
  LoadStoredMode();
  return RefreshSecureBootSetup();
}

EFI_STATUS FollowStoredSecureBootState(VOID) {
  LoadStoredMode();
  RefreshSecureBootSetup();  // a failed read keeps the previous copy
  // Without a platform key the platform is in setup mode whatever the
  // deployment mode says, as the variables created at boot have it.
  const BOOLEAN Enrolled = PlatformKeyEnrolled();
  const UINT8 Setup = (UINT8)(SetupModeOf(DeploymentMode) != 0 || !Enrolled ? 1 : 0);
  const struct {
    const CHAR16 *Name;
    UINT8 Value;
    BOOLEAN Create;
  } Mirrors[] = {
      {u"SetupMode", Setup, TRUE},
      {u"SecureBoot", (UINT8)(Setup == 0 ? 1 : 0), FALSE},
      {u"AuditMode", (UINT8)(DeploymentMode == DEPLOYMENT_MODE_AUDIT ? 1 : 0), FALSE},
      {u"DeployedMode", (UINT8)(DeploymentMode == DEPLOYMENT_MODE_DEPLOYED ? 1 : 0), FALSE},
      {u"VendorKeys", VendorKeysNvCache, FALSE},
  };
  EFI_STATUS Result = EFI_SUCCESS;
  for (const auto &Mirror : Mirrors) {
    EFI_STATUS Status = FollowByte(Mirror.Name, Mirror.Value, Mirror.Create);
    if (EFI_ERROR(Status) && !EFI_ERROR(Result)) Result = Status;
  }
  return Result;
}

EFI_STATUS EFIAPI EndPreBootPhase(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  // The flag falls before the write, so anything the write reaches already sees the phase as
  // ended. From here on SetupUserKeyAccess returns FALSE and RefreshSecureBootSetup no longer
  // reads.
  PreBootPhase = FALSE;
  static const UINT8 kZero = 0;
  WriteVariable(u"AuthVarPreBootPhase", &gSecureBootSetupGuid, kBsRt, 1, &kZero);
  return EFI_SUCCESS;
}

BOOLEAN SetupUserKeyAccess(VOID) {
  if (!PreBootPhase) return FALSE;
  RefreshSecureBootSetup();  // a failed read keeps the previous copy
  // An access check must hold before anything else counts. After it, either a setup check or a 1
  // in byte 1 of the copy grants access; with an empty access list that byte is never consulted.
  if (!AnyCheckHolds(SecureBootAccessChecks)) return FALSE;
  if (AnyCheckHolds(SecureBootSetupChecks)) return TRUE;
  return SecureBootSetupCopy[1] == 1;
}

namespace {

EFI_STATUS WriteAs(SetVariableCaller Caller, const CHAR16 *Name, const EFI_GUID *Guid,
                   UINT32 Attributes, UINTN DataSize, const VOID *Data) {
  SetVariableRequest Request =
      MakeSetVariableRequest(Name, Guid, Attributes, DataSize, Data, Caller);
  return WriteRequest(&Request);
}

}  // namespace

EFI_STATUS SetGlobalByteVariable(const CHAR16 *Name, UINT8 Value, SetVariableCaller Caller) {
  const UINT8 *Data = nullptr;
  UINTN Size = 0;
  // A one-byte value in the volatile store is changed where it lies; the
  // non-volatile store only changes through its records.
  if (!EFI_ERROR(FindVariableData(Name, &gEfiGlobalVariableGuid, nullptr, &Data, &Size)) &&
      Size == 1 && gStoreSet.VolatileStore != nullptr &&
      Data >= gStoreSet.VolatileStore->StoreBase &&
      Data < gStoreSet.VolatileStore->StoreBase + gStoreSet.VolatileStore->StoreSize) {
    *(UINT8 *)Data = Value;
    NoteImageChange(Data, 1);  // the boot-time half's copy gets the byte too
    return EFI_SUCCESS;
  }
  return WriteAs(Caller, Name, &gEfiGlobalVariableGuid, kBsRt, 1, &Value);
}

namespace {

// The mode the board is in: audit and deployed mode as stored; otherwise
// user mode with a PK and setup mode without, whatever "DeploymentModeNv"
// says (it is absent on a board that never enrolled a key).
UINT32 CurrentMode(VOID) {
  if (DeploymentMode == DEPLOYMENT_MODE_AUDIT || DeploymentMode == DEPLOYMENT_MODE_DEPLOYED) {
    return DeploymentMode;
  }
  return PlatformKeyEnrolled() ? DEPLOYMENT_MODE_USER : DEPLOYMENT_MODE_SETUP;
}

// "AuditMode" and "DeployedMode" say the mode; they belong to the
// component that creates them at boot, so one that is absent stays absent.
EFI_STATUS MirrorModeByte(const CHAR16 *Name, UINT8 Value, SetVariableCaller Caller) {
  const UINT8 *Data = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(FindVariableData(Name, &gEfiGlobalVariableGuid, nullptr, &Data, &Size)) ||
      Size != 1 || Data[0] == Value) {
    return EFI_SUCCESS;
  }
  return SetGlobalByteVariable(Name, Value, Caller);
}

EFI_STATUS StoreDeploymentMode(UINT32 NewMode, SetVariableCaller Caller) {
  const UINT32 Current = DeploymentMode;
  UINT8 Byte = (UINT8)NewMode;
  EFI_STATUS Status =
      WriteAs(Caller, u"DeploymentModeNv", &gDeploymentModeNvGuid, kNvBsRt, 1, &Byte);
  if (EFI_ERROR(Status)) return Status;
  DeploymentMode = NewMode;
  if (SetupModeOf(Current) != SetupModeOf(NewMode)) {
    Status = SetGlobalByteVariable(u"SetupMode", SetupModeOf(NewMode), Caller);
    if (EFI_ERROR(Status)) return Status;
  }
  Status = MirrorModeByte(u"AuditMode", NewMode == DEPLOYMENT_MODE_AUDIT ? 1 : 0, Caller);
  if (EFI_ERROR(Status)) return Status;
  return MirrorModeByte(u"DeployedMode", NewMode == DEPLOYMENT_MODE_DEPLOYED ? 1 : 0, Caller);
}

}  // namespace

EFI_STATUS SetDeploymentMode(UINT32 NewMode, SetVariableCaller Caller) {
  const UINT32 Current = DeploymentMode;
  // User and setup mode move into each other and into audit mode; user mode
  // into deployed mode, audit mode only there (PK enrolled). Deployed mode
  // is left only through LeaveDeployedMode.
  BOOLEAN Allowed = FALSE;
  switch (Current) {
    case DEPLOYMENT_MODE_USER:
      Allowed = NewMode == DEPLOYMENT_MODE_SETUP || NewMode == DEPLOYMENT_MODE_AUDIT ||
                NewMode == DEPLOYMENT_MODE_DEPLOYED;
      break;
    case DEPLOYMENT_MODE_SETUP:
      Allowed = NewMode == DEPLOYMENT_MODE_USER || NewMode == DEPLOYMENT_MODE_AUDIT;
      break;
    case DEPLOYMENT_MODE_AUDIT:
      Allowed = NewMode == DEPLOYMENT_MODE_DEPLOYED;
      break;
    default:
      break;
  }
  if (!Allowed) return EFI_INVALID_PARAMETER;
  return StoreDeploymentMode(NewMode, Caller);
}

EFI_STATUS LeaveDeployedMode(VOID) {
  if (DeploymentMode != DEPLOYMENT_MODE_DEPLOYED) return EFI_NOT_READY;
  return StoreDeploymentMode(PlatformKeyEnrolled() ? DEPLOYMENT_MODE_USER : DEPLOYMENT_MODE_SETUP,
                             SetVariableCallerSmmDriver);
}

HookResult SecureBootSetupGuardHook(const SetVariableRequest *Request, EFI_STATUS *Answer) {
  if (ReadyToLockReached && Request->Caller != SetVariableCallerSmmDriver) {
    for (const SecureBootGrantWrite *Grant = SecureBootGrantWrites; *Grant != nullptr; Grant++) {
      if ((*Grant)(Request)) return HookAnswer(Answer, EFI_WRITE_PROTECTED);
    }
  }
  if (!GuidEqual(Request->Guid, &gSecureBootSetupGuid) ||
      !WideStrEqual(Request->Name, u"SecureBootSetup")) {
    return HOOK_DECLINED;
  }
  IoWrite8(kCmosIndexPort, kCmosSecureBootRegister);
  if ((IoRead8(kCmosDataPort) & kCmosSetupUnlocked) != 0) return HOOK_DECLINED;
  if (!PreBootPhase || !AnyCheckHolds(SecureBootAccessChecks)) {
    return HookAnswer(Answer, EFI_WRITE_PROTECTED);
  }
  if (Request->DataSize == SECURE_BOOT_SETUP_SIZE) return HOOK_DECLINED;
  return HookAnswer(Answer, EFI_WRITE_PROTECTED);
}

namespace {

// A request that would leave the variable without a value: a plain
// deletion, or a time-based write whose payload after the descriptor is
// empty.
BOOLEAN IsDeletionRequest(const SetVariableRequest *Request) {
  if (Request->DataSize == 0 || Request->Data == nullptr) return TRUE;
  if ((Request->Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) == 0 ||
      Request->DataSize < 20) {
    return FALSE;
  }
  const UINT32 Length = ReadLe32((const UINT8 *)Request->Data + 16);
  return (UINT64)Length + 16 == Request->DataSize;
}

EFI_STATUS WriteKeyVariable(const SetVariableRequest *Request, AuthClass Class) {
  // In deployed mode PK may be replaced by a write its key signed, never
  // deleted: nothing a caller sends returns the board to setup mode.
  if (Class == AuthClassPlatformKey && DeploymentMode == DEPLOYMENT_MODE_DEPLOYED &&
      IsDeletionRequest(Request)) {
    return EFI_WRITE_PROTECTED;
  }
  EFI_STATUS Status = WriteRequest(Request);
  if (EFI_ERROR(Status)) return Status;

  const SetVariableCaller Caller = Request->Caller;
  if (SetupUserKeyAccess() && DeploymentMode != DEPLOYMENT_MODE_SETUP &&
      DeploymentMode != DEPLOYMENT_MODE_AUDIT && VendorKeysNvCache != 0) {
    VendorKeysNvCache = 0;
    static const UINT8 kZero = 0;
    Status = WriteAs(Caller, u"VendorKeysNv", &gVendorKeysNvGuid, kNvBs, 1, &kZero);
    if (!EFI_ERROR(Status)) Status = SetGlobalByteVariable(u"VendorKeys", 0, Caller);
    if (EFI_ERROR(Status)) return Status;
  }
  if (Class != AuthClassPlatformKey) return Status;

  if (PlatformKeyEnrolled()) {
    if (DeploymentMode == DEPLOYMENT_MODE_SETUP) {
      return SetDeploymentMode(DEPLOYMENT_MODE_USER, Caller);
    }
    if (DeploymentMode == DEPLOYMENT_MODE_AUDIT) {
      return SetDeploymentMode(DEPLOYMENT_MODE_DEPLOYED, Caller);
    }
    return EFI_SUCCESS;
  }
  if (DeploymentMode == DEPLOYMENT_MODE_USER) {
    return SetDeploymentMode(DEPLOYMENT_MODE_SETUP, Caller);
  }
  return EFI_SUCCESS;
}

}  // namespace

// The key variable is written here, not by the pipeline after the hooks:
// when the mode or vendor-keys change that follows a successful write fails,
// that failure is the request's answer although the key is stored, which a
// post-hook could not give; and the hooks after this one (the read-only
// Secure Boot variables, the board's) never see a key variable. The write
// takes the request as validated; its answer, EFI_UNSUPPORTED included
// (no crypto service), is the request's.
HookResult KeyVariableSetHook(const SetVariableRequest *Request, EFI_STATUS *Answer) {
  AuthClass Class = AuthVariableClass(Request->Name, Request->Guid);
  if (Class == AuthClassPrivate) return HOOK_DECLINED;
  return HookAnswer(Answer, WriteKeyVariable(Request, Class));
}

namespace {

EFI_STATUS DeletePlatformKey(VOID) {
  StoreWriteRequest Write;
  MemZero(&Write, sizeof(Write));
  Write.Name = u"PK";
  Write.Guid = &gEfiGlobalVariableGuid;
  // The service's own deletion: no signature to verify, no rule to screen.
  return StoreWriteVariable(&Write, nullptr);
}

// A write of 1 to "AuditMode" or "DeployedMode": a request to enter that
// mode. Audit mode is entered from setup mode, or from user mode, which
// deletes PK on the way, and only until ready-to-boot, since it takes the
// owner's PK away; deployed mode is entered from user mode until boot
// services end (it only narrows what the board accepts). Both variables
// are read-only once boot services have ended. Every other request is
// refused and changes nothing.
EFI_STATUS SwitchMode(const SetVariableRequest *Request) {
  if (RuntimeEntered || SetupLockArmed) return EFI_WRITE_PROTECTED;
  if (Request->Attributes != kBsRt || Request->DataSize != 1 || Request->Data == nullptr ||
      *(const UINT8 *)Request->Data != 1) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 Current = CurrentMode();
  if (WideStrEqual(Request->Name, u"DeployedMode")) {
    if (Current != DEPLOYMENT_MODE_USER) return EFI_WRITE_PROTECTED;
    return SetDeploymentMode(DEPLOYMENT_MODE_DEPLOYED, Request->Caller);
  }
  if (!PreBootPhase) return EFI_WRITE_PROTECTED;
  if (Current == DEPLOYMENT_MODE_USER) {
    EFI_STATUS Status = DeletePlatformKey();
    if (EFI_ERROR(Status)) return Status;
  } else if (Current != DEPLOYMENT_MODE_SETUP) {
    return EFI_WRITE_PROTECTED;
  }
  return SetDeploymentMode(DEPLOYMENT_MODE_AUDIT, Request->Caller);
}

}  // namespace

HookResult ReadOnlySecureBootVariableHook(const SetVariableRequest *Request, EFI_STATUS *Answer) {
  const CHAR16 *Name = Request->Name;
  const EFI_GUID *Guid = Request->Guid;
  BOOLEAN Guarded = FALSE;
  if (GuidEqual(Guid, &gEfiGlobalVariableGuid)) {
    for (const CHAR16 *Member : kReadOnlySecureBootVariables) {
      if (WideStrEqual(Name, Member)) {
        Guarded = TRUE;
        break;
      }
    }
  } else if (GuidEqual(Guid, &gDeploymentModeNvGuid)) {
    Guarded = WideStrEqual(Name, u"DeploymentModeNv");
  } else if (GuidEqual(Guid, &gVendorKeysNvGuid)) {
    Guarded = WideStrEqual(Name, u"VendorKeysNv");
  }
  if (!Guarded) return HOOK_DECLINED;
  const UINT8 *Existing = nullptr;
  UINTN Size = 0;
  const BOOLEAN Exists = FindVariableData(Name, Guid, nullptr, &Existing, &Size) != EFI_NOT_FOUND;
  if (PreBootPhase && !Exists) return HOOK_DECLINED;
  if (Exists && GuidEqual(Guid, &gEfiGlobalVariableGuid) &&
      (WideStrEqual(Name, u"AuditMode") || WideStrEqual(Name, u"DeployedMode"))) {
    return HookAnswer(Answer, SwitchMode(Request));
  }
  return HookAnswer(Answer, EFI_WRITE_PROTECTED);
}

BOOLEAN IsSecureBootVariable(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (Name == nullptr || Guid == nullptr) return FALSE;
  // db, dbx, dbt and dbr, and whatever else lives under their GUID.
  if (GuidEqual(Guid, &gEfiImageSecurityDatabaseGuid)) return TRUE;
  if (GuidEqual(Guid, &gEfiGlobalVariableGuid)) {
    if (WideStrEqual(Name, u"PK") || WideStrEqual(Name, u"KEK")) return TRUE;
    for (const CHAR16 *Member : kReadOnlySecureBootVariables) {
      if (WideStrEqual(Name, Member)) return TRUE;
    }
    return FALSE;
  }
  if (GuidEqual(Guid, &gDeploymentModeNvGuid)) return WideStrEqual(Name, u"DeploymentModeNv");
  if (GuidEqual(Guid, &gVendorKeysNvGuid)) return WideStrEqual(Name, u"VendorKeysNv");
  if (GuidEqual(Guid, &gSecureBootSetupGuid)) return WideStrEqual(Name, u"SecureBootSetup");
  return FALSE;
}
