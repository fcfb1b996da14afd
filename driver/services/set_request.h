// One SetVariable request as it travels down the pipeline: what the caller
// asked for, who the caller is, and whether the request has passed
// validation, so that every layer below the first that validated it takes
// it as it is.
#pragma once

#include "uefi/base.h"

// Who a request comes from: decides how far the variable check trusts it.
typedef enum {
  // The communication buffer, the runtime-services table, start-up and the
  // service's own writes: trusted until ready-to-lock.
  SetVariableCallerService,
  // Another SMM driver, through EFI_SMM_VARIABLE_PROTOCOL: always trusted.
  // The writes the service makes on its behalf (a key variable's mode
  // change, the setup lock's mailbox) are trusted alike.
  SetVariableCallerSmmDriver,
} SetVariableCaller;

struct SetVariableRequest {
  const CHAR16 *Name;
  const EFI_GUID *Guid;
  UINT32 Attributes;
  UINTN DataSize;
  const VOID *Data;
  SetVariableCaller Caller;
  // ValidateSetVariable accepted the request; nothing below runs it again.
  BOOLEAN Validated;
};

// How a SetVariable hook took a request.
typedef enum {
  HOOK_DECLINED,  // not its business: the next hook sees it, then the stores
  HOOK_ANSWERED,  // its answer (any status, EFI_UNSUPPORTED included) is the request's
} HookResult;

static inline HookResult HookAnswer(EFI_STATUS *Answer, EFI_STATUS Status) {
  *Answer = Status;
  return HOOK_ANSWERED;
}

// A request of Caller, not yet validated.
static inline SetVariableRequest MakeSetVariableRequest(const CHAR16 *Name, const EFI_GUID *Guid,
                                                        UINT32 Attributes, UINTN DataSize,
                                                        const VOID *Data,
                                                        SetVariableCaller Caller) {
  SetVariableRequest Request = {Name, Guid, Attributes, DataSize, Data, Caller, FALSE};
  return Request;
}
