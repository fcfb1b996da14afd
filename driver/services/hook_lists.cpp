#include "services/hook_lists.h"

EFI_STATUS RunGetVariableHooks(const GetVariableHook *List, CHAR16 *Name, EFI_GUID *Guid,
                               UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  EFI_STATUS Status = EFI_UNSUPPORTED;
  for (; List != nullptr && *List != nullptr && Status == EFI_UNSUPPORTED; List++) {
    Status = (*List)(Name, Guid, Attributes, DataSize, Data);
  }
  return Status;
}

EFI_STATUS RunGetNextVariableNameHooks(const GetNextVariableNameHook *List, UINTN *NameSize,
                                       CHAR16 *Name, EFI_GUID *Guid) {
  // Emptying the name overwrites just this unit, so saving it is enough: "Boot0001" gets its "B"
  // back and is whole again.
  CHAR16 FirstUnit = Name[0];
  EFI_STATUS Status = EFI_UNSUPPORTED;
  for (; List != nullptr && *List != nullptr && Status == EFI_UNSUPPORTED; List++) {
    Status = (*List)(NameSize, Name, Guid);
    if (Status == EFI_NOT_FOUND) {
      Name[0] = 0;
      Status = EFI_UNSUPPORTED;
    }
  }
  // After EFI_UNSUPPORTED an emptied name stays empty, which makes the stores start from their
  // first variable. After success the buffer holds the hook's answer and must not be touched.
  if (Status != EFI_UNSUPPORTED && EFI_ERROR(Status)) {
    Name[0] = FirstUnit;
  }
  return Status;
}

HookResult RunSetVariableHooks(const SetVariableHook *List, const SetVariableRequest *Request,
                               EFI_STATUS *Answer) {
  for (; List != nullptr && *List != nullptr; List++) {
    if ((*List)(Request, Answer) == HOOK_ANSWERED) return HOOK_ANSWERED;
  }
  return HOOK_DECLINED;
}

VOID RunSetVariablePostHooks(const SetVariablePostHook *List, const SetVariableRequest *Request,
                             EFI_STATUS Status) {
  EFI_STATUS Answer = EFI_UNSUPPORTED;
  for (; List != nullptr && *List != nullptr && Answer == EFI_UNSUPPORTED; List++) {
    Answer = (*List)(Request, Status);
  }
}
