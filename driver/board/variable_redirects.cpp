// Variables the board answers from other variables, and the "BootFlow"
// value it swallows.
#include "board/board_hooks.h"
#include "board/setup_password.h"
#include "services/read_services.h"
#include "support/memory.h"
#include "support/strings.h"
#include "uefi/guids.h"

const EFI_GUID gSavedBrowserStateGuid =
    EFI_GUID_INIT(0x7517573A, 0x796D, 0x4856, 0x9E, 0x1C, 0x86, 0xF0, 0x33, 0xB5, 0x06, 0xFA);

namespace {

const EFI_GUID kBoardItemControlGuid =
    EFI_GUID_INIT(0x0024FD50, 0x3BC1, 0x436C, 0xBD, 0xDD, 0x2C, 0x92, 0x51, 0x5C, 0x12, 0x85);
const EFI_GUID kBoardFlagTableGuid =
    EFI_GUID_INIT(0x4229A693, 0x587D, 0x45D7, 0xBD, 0xC6, 0x41, 0xAB, 0xBF, 0x49, 0x56, 0xF5);
const EFI_GUID kBootFlowGuid =
    EFI_GUID_INIT(0xEF152FB4, 0x7B2F, 0x427D, 0xBD, 0xB4, 0x7E, 0x0A, 0x05, 0x82, 0x6E, 0x64);
const EFI_GUID kSavedStateFlagGuid =
    EFI_GUID_INIT(0xD53AB180, 0xEACD, 0x4C2B, 0xBA, 0x2C, 0x7B, 0xDC, 0xA9, 0x7F, 0x51, 0x7B);

const UINTN kItemControlSize = 31;
const UINTN kFlagTableSize = 33;
const UINTN kSavedStateFlagSize = 2;
const UINTN kSavedStateSize = 163;
const UINTN kBrowserStateSize = SETUP_BROWSER_STATE_SIZE;
const UINT32 kBootFlowSwallowed = 6;

BOOLEAN Is(const CHAR16 *Name, const EFI_GUID *Guid, const CHAR16 *Expected,
           const EFI_GUID *ExpectedGuid) {
  return GuidEqual(Guid, ExpectedGuid) && WideStrEqual(Name, Expected);
}

// Reads at most Size bytes of a variable as the stores hold it.
EFI_STATUS ReadStored(const CHAR16 *Name, const EFI_GUID *Guid, UINTN Size, UINT8 *Buffer) {
  MemZero(Buffer, Size);
  return GetStoredVariable((CHAR16 *)Name, (EFI_GUID *)Guid, nullptr, &Size, Buffer);
}

}  // namespace

BOOLEAN IsBoardControlVariable(const CHAR16 *Name, const EFI_GUID *Guid) {
  return Is(Name, Guid, u"KOVAPSWFlagTable", &kSavedStateFlagGuid) ||
         Is(Name, Guid, u"SIBoardItemControl", &kBoardItemControlGuid) ||
         Is(Name, Guid, u"SIBoardFlagTable", &kBoardFlagTableGuid);
}

EFI_STATUS BoardItemControlGetHook(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes,
                                   UINTN *DataSize, VOID *Data) {
  if (Data == nullptr || DataSize == nullptr) return EFI_UNSUPPORTED;
  if (!Is(Name, Guid, u"SIBoardItemControl", &kBoardItemControlGuid)) return EFI_UNSUPPORTED;
  UINT8 Flags[kFlagTableSize];
  EFI_STATUS Status = ReadStored(u"SIBoardFlagTable", &kBoardFlagTableGuid, sizeof(Flags), Flags);
  if (EFI_ERROR(Status) || Flags[1] == 0) return EFI_UNSUPPORTED;
  if (*DataSize < kItemControlSize) {
    *DataSize = kItemControlSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  MemCopy(Data, Flags + 2, kItemControlSize);
  *DataSize = kItemControlSize;
  return Status;
}

EFI_STATUS SetupStateGetHook(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                             VOID *Data) {
  if (Data == nullptr || DataSize == nullptr) return EFI_UNSUPPORTED;
  if (!Is(Name, Guid, u"ZORUIBSetup", &gSetupBrowserStateGuid)) return EFI_UNSUPPORTED;
  UINT8 Flag[kSavedStateFlagSize];
  EFI_STATUS Status = ReadStored(u"KOVAPSWFlagTable", &kSavedStateFlagGuid, sizeof(Flag), Flag);
  if (EFI_ERROR(Status) || Flag[0] == 0) return EFI_UNSUPPORTED;
  UINT8 Saved[kSavedStateSize];
  Status = ReadStored(u"SaveZORUIBSetup", &gSavedBrowserStateGuid, sizeof(Saved), Saved);
  if (EFI_ERROR(Status)) return EFI_UNSUPPORTED;
  if (*DataSize < kBrowserStateSize) {
    *DataSize = kBrowserStateSize;
    Status = EFI_BUFFER_TOO_SMALL;
  } else {
    *DataSize = kBrowserStateSize;
    if (Attributes != nullptr) {
      *Attributes =
          EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    }
    MemCopy(Data, Saved + 1, kBrowserStateSize);
  }
  // The saved copy holds the stored passwords: no copy stays on the stack.
  MemZero(Saved, sizeof(Saved));
  return Status;
}

HookResult BootFlowSetHook(const SetVariableRequest *Request, EFI_STATUS *Answer) {
  const UINTN DataSize = Request->DataSize;
  const VOID *Data = Request->Data;
  if (Data == nullptr) return HOOK_DECLINED;
  if (!Is(Request->Name, Request->Guid, u"BootFlow", &kBootFlowGuid)) return HOOK_DECLINED;
  UINT8 Control[kItemControlSize];
  EFI_STATUS Status =
      ReadStored(u"SIBoardItemControl", &kBoardItemControlGuid, sizeof(Control), Control);
  if (EFI_ERROR(Status) || Control[0] != 1 || Control[1] != 0) return HOOK_DECLINED;
  UINT32 Value = 0;
  if (DataSize >= sizeof(Value)) MemCopy(&Value, Data, sizeof(Value));
  // Reported as written, but nothing is stored.
  if (DataSize >= sizeof(Value) && Value == kBootFlowSwallowed) {
    return HookAnswer(Answer, EFI_SUCCESS);
  }
  return HOOK_DECLINED;
}
