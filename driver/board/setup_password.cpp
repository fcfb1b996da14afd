#include "board/setup_password.h"

#include "board/board_settings.h"
#include "board/outside_access.h"
#include "services/store_policy.h"
#include "services/read_services.h"
#include "services/set_variable.h"
#include "services/shared_flags.h"
#include "support/memory.h"
#include "support/services.h"
#include "support/state.h"
#include "support/strings.h"
#include "uefi/guids.h"

const EFI_GUID gSetupPasswordGuid =
    EFI_GUID_INIT(0x5855CE1B, 0xFB8E, 0x47E4, 0xBC, 0x1A, 0x39, 0xEC, 0xAA, 0x0C, 0x96, 0xCF);
const EFI_GUID gSetupBrowserStateGuid =
    EFI_GUID_INIT(0xC811FA38, 0x42C8, 0x4579, 0xA9, 0xBB, 0x60, 0xE9, 0x4E, 0xDD, 0xFB, 0x34);
const EFI_GUID gNvLockMailboxGuid =
    EFI_GUID_INIT(0x504AF431, 0x3025, 0x4D32, 0x9F, 0xBF, 0xE9, 0xF3, 0x18, 0x55, 0x55, 0x1D);
const EFI_GUID gSetupVariableGuid =
    EFI_GUID_INIT(0xEC87D643, 0xEBA4, 0x4BB5, 0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9);
const EFI_GUID gMonotonicCounterGuid =
    EFI_GUID_INIT(0x01368881, 0xC4AD, 0x4B1D, 0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B);
const EFI_GUID gPasswordEnforcementTableGuid =
    EFI_GUID_INIT(0x1BD378D6, 0xD2D6, 0x417F, 0x87, 0xF6, 0x9E, 0x52, 0xF2, 0x8D, 0xCB, 0x2F);
const EFI_GUID gWriteGuardEnableTableGuid =
    EFI_GUID_INIT(0x2441822E, 0x7E0C, 0x4D66, 0x8F, 0x32, 0xC9, 0xB2, 0xEA, 0xCE, 0x40, 0x03);

DRIVER_STATE UINT8 PasswordProtectionSwitch = 0xFF;
DRIVER_STATE UINT8 LockedWriteGuardEnable = 1;
DRIVER_STATE BOOLEAN PasswordLocked = FALSE;
DRIVER_STATE BOOLEAN PasswordLockLatched = FALSE;
DRIVER_STATE BOOLEAN PasswordEnforcementSuspended = FALSE;
DRIVER_STATE BOOLEAN LockedWriteGuardArmed = FALSE;
DRIVER_STATE UINT16 PasswordRetryCount = 0;
DRIVER_STATE BOOLEAN PasswordSeenInstalled = FALSE;

namespace {

typedef EFI_STATUS(EFIAPI *SetPasswordEnforcementFn)(BOOLEAN Enable);
typedef HookResult (*PasswordHandler)(const SetVariableRequest *Request, EFI_STATUS *Answer);

// Ends with a null entry, which stops the loop in the hook. A handler answers EFI_UNSUPPORTED to
// pass a request on; its other answers are final.
const PasswordHandler PasswordHandlerList[] = {VerifySetupPassword, nullptr};

// The content of the enforcement table: one pointer to the function.
const SetPasswordEnforcementFn kEnforcementTable = SetPasswordEnforcement;

DRIVER_STATE BOOLEAN sEnforcementTableInstalled = FALSE;
DRIVER_STATE BOOLEAN sGuardEnableTableInstalled = FALSE;
DRIVER_STATE UINT64 sMailbox = 0;
// Set once the first request after the ready-to-boot notification has
// locked setup.
DRIVER_STATE BOOLEAN sReadyToBootLockTaken = FALSE;

// Without the non-volatile bit the mailbox does not outlive a reset, and without the runtime bit
// the operating system cannot see it.
const UINT32 kMailboxAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;
const UINTN kMaxPasswordSize = STORED_PASSWORD_SIZE;

BOOLEAN IsCheckRequest(const CHAR16 *Name, const EFI_GUID *Guid) {
  return GuidEqual(Guid, &gSetupPasswordGuid) &&
         (WideStrEqual(Name, u"$SETUPPASSWD") || WideStrEqual(Name, u"$SETUPPASSWDANY"));
}

BOOLEAN IsInstallRequest(const CHAR16 *Name, const EFI_GUID *Guid) {
  return GuidEqual(Guid, &gSetupPasswordGuid) &&
         (WideStrEqual(Name, u"$SETADMINPASSWD") || WideStrEqual(Name, u"$SETUSERPASSWD"));
}

// Any other name under the password GUID: a mistyped request, whose data
// is most likely a password.
BOOLEAN IsStrayPasswordName(const CHAR16 *Name, const EFI_GUID *Guid) {
  return GuidEqual(Guid, &gSetupPasswordGuid) && !IsCheckRequest(Name, Guid) &&
         !IsInstallRequest(Name, Guid);
}

// A password may end with one null code unit, which is not part of it.
UINTN WithoutTrailingNull(const VOID *Data, UINTN DataSize) {
  // Sizes 0 and 1 must leave here, because DataSize / 2 - 1 would wrap around below.
  if (DataSize < 2 || Data == nullptr) return DataSize;
  const UINT8 *Bytes = (const UINT8 *)Data;
  // Offset of the last whole code unit: 14 bytes give 12, so bytes 12 and 13 are tested and a null
  // there leaves 12 bytes.
  UINTN Last = (DataSize / 2 - 1) * 2;
  return (Bytes[Last] == 0 && Bytes[Last + 1] == 0) ? DataSize - 2 : DataSize;
}

// Sizes are in bytes and must already be without the trailing null: 42 bytes ending in a null unit
// become 40 and still fit the field.
BOOLEAN PasswordSizeValid(UINTN Size) {
  return Size >= MIN_PASSWORD_SIZE && Size <= kMaxPasswordSize;
}

// Zero when the 40-byte fields are equal; every byte is looked at.
UINT8 FieldDifference(const UINT8 *A, const UINT8 *B) {
  // Differences are gathered instead of returning at the first one, so the running time does not
  // tell how many leading bytes were right.
  UINT8 Difference = 0;
  for (UINTN Index = 0; Index < STORED_PASSWORD_SIZE; Index++) Difference |= A[Index] ^ B[Index];
  return Difference;
}

// An all-zero field means no password is installed. A password shorter than the field does not
// look empty once scrambled, since its zero padding is XORed with nonzero masks too.
BOOLEAN FieldEmpty(const UINT8 *Field) {
  UINT8 Any = 0;
  for (UINTN Index = 0; Index < STORED_PASSWORD_SIZE; Index++) Any |= Field[Index];
  return Any == 0;
}

// Reads "ZORUIBSetup" as the stores hold it (the read hooks never answer
// for it here).
EFI_STATUS ReadBrowserState(UINT8 State[SETUP_BROWSER_STATE_SIZE], UINT32 *Attributes,
                            UINTN *Size) {
  // When the stored variable is shorter than the buffer, the fields beyond its end then read as
  // empty instead of as stack content.
  MemZero(State, SETUP_BROWSER_STATE_SIZE);
  *Size = SETUP_BROWSER_STATE_SIZE;
  return GetStoredVariable((CHAR16 *)u"ZORUIBSetup", (EFI_GUID *)&gSetupBrowserStateGuid,
                           Attributes, Size, State);
}

// What the stored browser state says of the passwords. The setup browser
// writes 81 bytes and so does the installer; a state of another size, or
// one that cannot be read, is damaged and holds a password that nothing
// matches. A missing state is a board whose setup browser never made one.
enum BrowserStateReading {
  BROWSER_STATE_NO_PASSWORD,
  BROWSER_STATE_PASSWORD,
  BROWSER_STATE_MISSING,
  BROWSER_STATE_DAMAGED
};

BrowserStateReading ReadPasswordFields(UINT8 State[SETUP_BROWSER_STATE_SIZE]) {
  UINTN Size = 0;
  EFI_STATUS Status = ReadBrowserState(State, nullptr, &Size);
  if (Status == EFI_NOT_FOUND) return BROWSER_STATE_MISSING;
  if (Status != EFI_SUCCESS || Size != SETUP_BROWSER_STATE_SIZE) return BROWSER_STATE_DAMAGED;
  if (FieldEmpty(State + SETUP_USER_PASSWORD_OFFSET) &&
      FieldEmpty(State + SETUP_ADMIN_PASSWORD_OFFSET)) {
    return BROWSER_STATE_NO_PASSWORD;
  }
  PasswordSeenInstalled = TRUE;
  return BROWSER_STATE_PASSWORD;
}

// A missing state counts as no password, unless this boot has seen one:
// then it was deleted under the service, and fails closed.
BOOLEAN HoldsPassword(BrowserStateReading Reading) {
  return Reading == BROWSER_STATE_PASSWORD || Reading == BROWSER_STATE_DAMAGED ||
         (Reading == BROWSER_STATE_MISSING && PasswordSeenInstalled);
}

EFI_STATUS WriteMailbox(UINT64 Value, SetVariableCaller Caller) {
  sMailbox = Value;
  // Through the service's own SetVariable, as boot-time code writes it; the
  // hook lets this write through.
  SetVariableRequest Request =
      MakeSetVariableRequest(u"NvLockMailbox", &gNvLockMailboxGuid, kMailboxAttributes,
                             sizeof(sMailbox), &sMailbox, Caller);
  EFI_STATUS Status = SubmitSetVariable(&Request);
  return EFI_ERROR(Status) ? Status : EFI_SUCCESS;
}

VOID ReadProtectionSwitch(VOID) {
  UINT8 Setup[SETUP_VARIABLE_READ_SIZE];
  MemZero(Setup, sizeof(Setup));
  UINTN Size = sizeof(Setup);
  EFI_STATUS Status =
      GetStoredVariable((CHAR16 *)u"Setup", (EFI_GUID *)&gSetupVariableGuid, nullptr, &Size, Setup);
  if (!EFI_ERROR(Status)) PasswordProtectionSwitch = Setup[SETUP_PROTECTION_SWITCH_OFFSET];
}

// The two SMM configuration tables, each tried again until installed.
VOID InstallPasswordTables(VOID) {
  if (gSmst == nullptr) return;
  if (!sEnforcementTableInstalled && !EFI_ERROR(gSmst->SmmInstallConfigurationTable(
                                         gSmst, &gPasswordEnforcementTableGuid,
                                         (VOID *)&kEnforcementTable, sizeof(kEnforcementTable)))) {
    sEnforcementTableInstalled = TRUE;
  }
  if (!sGuardEnableTableInstalled &&
      !EFI_ERROR(gSmst->SmmInstallConfigurationTable(gSmst, &gWriteGuardEnableTableGuid,
                                                     &LockedWriteGuardEnable,
                                                     sizeof(LockedWriteGuardEnable)))) {
    sGuardEnableTableInstalled = TRUE;
  }
}

VOID ReadMailbox(VOID) {
  UINT64 Value = 0;
  UINTN Size = sizeof(Value);
  EFI_STATUS Status = GetStoredVariable((CHAR16 *)u"NvLockMailbox", (EFI_GUID *)&gNvLockMailboxGuid,
                                        nullptr, &Size, &Value);
  if (EFI_ERROR(Status)) return;
  sMailbox = Value;
  // From ready-to-boot on the mailbox only locks: setup is unlocked then by
  // the installed password alone.
  if (Value == 1) {
    PasswordLocked = TRUE;
  } else if (!OutsideCallersUntrusted()) {
    PasswordLocked = FALSE;
  }
}

EFI_STATUS InstallPassword(const SetVariableRequest *Request) {
  // The first password is installed by the board's setup browser; from
  // ready-to-boot on a new one needs the installed one to unlock setup.
  if (OutsideCallersUntrusted() && !SetupPasswordInstalled()) return EFI_WRITE_PROTECTED;
  if (PasswordLocked) return EFI_SECURITY_VIOLATION;
  UINTN Size = WithoutTrailingNull(Request->Data, Request->DataSize);
  if (!PasswordSizeValid(Size)) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = StoreSetupPassword(Request->Name, Request->Data, Size, Request->Caller);
  return Status == EFI_SUCCESS ? PASSWORD_REQUEST_DONE : Status;
}

BOOLEAN IsSixZeroBytes(const VOID *Data, UINTN DataSize) {
  // No trailing null is taken off here: the size must match exactly, and the same zeros followed
  // by a null unit do not count.
  if (DataSize != MIN_PASSWORD_SIZE || Data == nullptr) return FALSE;
  const UINT8 *Bytes = (const UINT8 *)Data;
  UINT8 Any = 0;
  for (UINTN Index = 0; Index < DataSize; Index++) Any |= Bytes[Index];
  return Any == 0;
}

}  // namespace

// Pads or cuts the password to 40 bytes and XORs each 16-bit unit with its mask, low byte first.
// Unit 1 has mask 0x4E37, so the letter A (bytes 41 00) is stored as 76 4E. Unit 4 gives 0x138DC,
// of which 0x38DC is kept. The padding is scrambled as well, so a given password always yields the
// same 40 bytes and whole fields can be compared.
VOID ScrambleSetupPassword(const VOID *Data, UINTN DataSize, UINT8 Stored[STORED_PASSWORD_SIZE]) {
  UINT8 Buffer[STORED_PASSWORD_SIZE + 2];
  MemZero(Buffer, sizeof(Buffer));
  if (Data != nullptr) {
    MemCopy(Buffer, Data, DataSize < STORED_PASSWORD_SIZE ? DataSize : STORED_PASSWORD_SIZE);
  }
  for (UINTN Unit = 1; Unit <= STORED_PASSWORD_SIZE / 2; Unit++) {
    UINT16 Mask = (UINT16)(Unit * PASSWORD_SCRAMBLE_MULTIPLIER);
    Buffer[2 * (Unit - 1)] ^= (UINT8)Mask;
    Buffer[2 * (Unit - 1) + 1] ^= (UINT8)(Mask >> 8);
  }
  MemCopy(Stored, Buffer, STORED_PASSWORD_SIZE);
  // The buffer held the plain password, which must not stay behind on the stack.
  MemZero(Buffer, sizeof(Buffer));
}

UINT8 MatchSetupPassword(const VOID *Data, UINTN DataSize) {
  UINT8 State[SETUP_BROWSER_STATE_SIZE];
  const UINT8 *User = State + SETUP_USER_PASSWORD_OFFSET;
  const UINT8 *Admin = State + SETUP_ADMIN_PASSWORD_OFFSET;
  UINT8 Result = PASSWORD_MATCH_FAILED;
  BrowserStateReading Reading = ReadPasswordFields(State);
  if (!HoldsPassword(Reading)) {
    Result = PASSWORD_MATCH_NONE_INSTALLED;
  } else if (Reading == BROWSER_STATE_PASSWORD) {
    UINTN Size = WithoutTrailingNull(Data, DataSize);
    if (PasswordSizeValid(Size)) {
      UINT8 Plain[STORED_PASSWORD_SIZE];
      UINT8 Scrambled[STORED_PASSWORD_SIZE];
      MemZero(Plain, sizeof(Plain));
      MemCopy(Plain, Data, Size);
      ScrambleSetupPassword(Data, Size, Scrambled);
      // All four comparisons run in full whatever matches. The plain form
      // lets the setup browser, which holds the stored form, hand it back
      // during boot; from ready-to-boot on only the password itself
      // matches, so that a stored form read out of the flash part opens
      // nothing.
      BOOLEAN StoredFormAccepted = OutsideCallersUntrusted() ? FALSE : TRUE;
      UINT8 AdminPlain = FieldDifference(Plain, Admin);
      UINT8 AdminScrambled = FieldDifference(Scrambled, Admin);
      UINT8 UserPlain = FieldDifference(Plain, User);
      UINT8 UserScrambled = FieldDifference(Scrambled, User);
      BOOLEAN AdminMatch = (StoredFormAccepted & (AdminPlain == 0)) | (AdminScrambled == 0);
      BOOLEAN UserMatch = (StoredFormAccepted & (UserPlain == 0)) | (UserScrambled == 0);
      Result = AdminMatch ? PASSWORD_MATCH_ADMIN
                          : (UserMatch ? PASSWORD_MATCH_USER : PASSWORD_MATCH_FAILED);
      MemZero(Plain, sizeof(Plain));
      MemZero(Scrambled, sizeof(Scrambled));
    }
  }
  MemZero(State, sizeof(State));
  return Result;
}

EFI_STATUS StoreSetupPassword(const CHAR16 *Name, const VOID *Data, UINTN DataSize,
                              SetVariableCaller Caller) {
  UINT8 State[SETUP_BROWSER_STATE_SIZE];
  UINT32 Attributes = 0;
  UINTN Size = 0;
  EFI_STATUS Status = ReadBrowserState(State, &Attributes, &Size);
  if (Status != EFI_SUCCESS) return Status;
  UINTN Offset = WideStrEqual(Name, u"$SETADMINPASSWD") ? SETUP_ADMIN_PASSWORD_OFFSET
                                                        : SETUP_USER_PASSWORD_OFFSET;
  // The check reads a password only from a state of the browser's 81
  // bytes: a password written into any other would match nothing.
  if (Size != SETUP_BROWSER_STATE_SIZE) {
    Status = EFI_BAD_BUFFER_SIZE;
  } else {
    ScrambleSetupPassword(Data, DataSize, State + Offset);
    SetVariableRequest Write = MakeSetVariableRequest(u"ZORUIBSetup", &gSetupBrowserStateGuid,
                                                      Attributes, Size, State, Caller);
    Status = WriteRequest(&Write);
    if (Status == EFI_SUCCESS) PasswordSeenInstalled = TRUE;
  }
  MemZero(State, sizeof(State));
  return Status;
}

BOOLEAN SetupPasswordInstalled(VOID) {
  UINT8 State[SETUP_BROWSER_STATE_SIZE];
  BrowserStateReading Reading = ReadPasswordFields(State);
  MemZero(State, sizeof(State));
  return HoldsPassword(Reading);
}

EFI_STATUS LockSetup(SetVariableCaller Caller) {
  PasswordLocked = TRUE;
  return WriteMailbox(1, Caller);
}

EFI_STATUS UnlockSetup(SetVariableCaller Caller) {
  PasswordLocked = FALSE;
  return WriteMailbox(0, Caller);
}

EFI_STATUS EFIAPI SetPasswordEnforcement(BOOLEAN Enable) {
  // Suspending stops the mailbox reload and the guard on other variables. Password checks and
  // installs are still handled, and PasswordLocked still blocks installs.
  PasswordEnforcementSuspended = Enable ? FALSE : TRUE;
  return EFI_SUCCESS;
}

namespace {

EFI_STATUS CheckPassword(const SetVariableRequest *Request) {
  const UINTN DataSize = Request->DataSize;
  const VOID *Data = Request->Data;
  const SetVariableCaller Caller = Request->Caller;
  if (PasswordRetryCount >= PASSWORD_RETRY_LIMIT) return EFI_ACCESS_DENIED;
  switch (MatchSetupPassword(Data, DataSize)) {
    case PASSWORD_MATCH_NONE_INSTALLED:
      if (IsSixZeroBytes(Data, DataSize)) {
        // Without a password nothing unlocks setup from ready-to-boot on.
        if (OutsideCallersUntrusted()) return EFI_WRITE_PROTECTED;
        UnlockSetup(Caller);
        PasswordRetryCount = 0;
        return PASSWORD_REQUEST_DONE;
      }
      LockSetup(Caller);
      return EFI_NOT_READY;
    case PASSWORD_MATCH_FAILED:
      // A failure while unlocked locks without counting.
      PasswordRetryCount = PasswordLocked ? (UINT16)(PasswordRetryCount + 1) : 0;
      LockSetup(Caller);
      return EFI_SECURITY_VIOLATION;
    default:
      UnlockSetup(Caller);
      PasswordRetryCount = 0;
      return PASSWORD_REQUEST_DONE;
  }
}

}  // namespace

HookResult VerifySetupPassword(const SetVariableRequest *Request, EFI_STATUS *Answer) {
  if (!IsCheckRequest(Request->Name, Request->Guid)) return HOOK_DECLINED;
  return HookAnswer(Answer, CheckPassword(Request));
}

EFI_STATUS CheckLockedWrite(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                            UINTN DataSize, const VOID *Data) {
  // Time-based authenticated writes are judged by their signature.
  if ((Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) return EFI_SUCCESS;
  if (GuidEqual(Guid, &gMonotonicCounterGuid) && WideStrEqual(Name, u"MonotonicCounter")) {
    if (DataSize != sizeof(UINT32) || Data == nullptr) return EFI_WRITE_PROTECTED;
    UINT32 Stored = 0;
    UINTN Size = sizeof(Stored);
    if (EFI_ERROR(GetVariable((CHAR16 *)Name, (EFI_GUID *)Guid, nullptr, &Size, &Stored))) {
      return EFI_DEVICE_ERROR;
    }
    UINT32 Next = 0;
    MemCopy(&Next, Data, sizeof(Next));
    return Next == (UINT32)(Stored + 1) ? EFI_SUCCESS : EFI_WRITE_PROTECTED;
  }
  if (!MatchAnyFilter(EssentialVariableFilters, Name, Guid)) return EFI_SUCCESS;
  if (GuidEqual(Guid, &gEfiMemoryOverwriteControlDataGuid) ||
      GuidEqual(Guid, &gEfiMemoryOverwriteRequestControlLockGuid)) {
    return EFI_SUCCESS;
  }
  return EFI_WRITE_PROTECTED;
}

HookResult SetupPasswordSetHook(const SetVariableRequest *Request, EFI_STATUS *Answer) {
  const CHAR16 *Name = Request->Name;
  const EFI_GUID *Guid = Request->Guid;
  const UINT32 Attributes = Request->Attributes;
  const UINTN DataSize = Request->DataSize;
  const VOID *Data = Request->Data;
  // Nothing is ever stored under the password GUID.
  if (IsStrayPasswordName(Name, Guid)) return HookAnswer(Answer, EFI_INVALID_PARAMETER);
  if (PasswordProtectionSwitch == 0xFF) ReadProtectionSwitch();
  if (PasswordProtectionSwitch == 0) {
    if (IsCheckRequest(Name, Guid) || IsInstallRequest(Name, Guid)) {
      return HookAnswer(Answer, EFI_NOT_STARTED);
    }
    return HOOK_DECLINED;
  }
  if (GuidEqual(Guid, &gNvLockMailboxGuid) && WideStrEqual(Name, u"NvLockMailbox")) {
    // Only a boot-time-only mailbox; the next request reads it back.
    if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0)
      return HookAnswer(Answer, EFI_ACCESS_DENIED);
    return HOOK_DECLINED;
  }
  // Setup locks when the board's code hands over at ready-to-boot, and
  // again, for good, when boot services have ended.
  BOOLEAN LockDue = FALSE;
  if (!sReadyToBootLockTaken && OutsideCallersUntrusted()) {
    sReadyToBootLockTaken = TRUE;
    LockDue = TRUE;
  }
  if (!PasswordLockLatched && RuntimeEntered) {
    PasswordLockLatched = TRUE;
    LockDue = TRUE;
  }
  if (LockDue) LockSetup(Request->Caller);
  InstallPasswordTables();
  if (!PasswordEnforcementSuspended && !PasswordLockLatched) ReadMailbox();

  for (const PasswordHandler *Handler = PasswordHandlerList; *Handler != nullptr; Handler++) {
    if ((*Handler)(Request, Answer) == HOOK_ANSWERED) return HOOK_ANSWERED;
  }
  BOOLEAN GuardCondition = LockedWriteGuardEnable != 0 && PasswordLocked;
  // An install request is always answered: its password is never stored
  // under its own name, whatever the write of "ZORUIBSetup" answered.
  if (IsInstallRequest(Name, Guid)) return HookAnswer(Answer, InstallPassword(Request));
  if (LockedWriteGuardArmed && GuardCondition && !PasswordEnforcementSuspended &&
      EFI_ERROR(CheckLockedWrite(Name, Guid, Attributes, DataSize, Data))) {
    return HookAnswer(Answer, EFI_SECURITY_VIOLATION);
  }
  return HOOK_DECLINED;
}
