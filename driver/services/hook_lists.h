// Hook lists of the variable services: constant, null-terminated lists of
// functions that see a request before the stores do (and, for writes,
// after). A hook answers
// EFI_UNSUPPORTED when the request is not its business; any other answer,
// success included, is the request's answer. The lists themselves are the
// board's: its composition (board/board_composition.cpp) defines them.
#pragma once

#include "services/set_request.h"
#include "uefi/base.h"

typedef EFI_STATUS (*GetVariableHook)(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes,
                                      UINTN *DataSize, VOID *Data);
typedef EFI_STATUS (*GetNextVariableNameHook)(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid);

extern const GetVariableHook GetVariableHooks[];
extern const GetNextVariableNameHook GetNextVariableNameHooks[];

// Offers a GetVariable request to the members of List in order; the first
// answer other than EFI_UNSUPPORTED. EFI_UNSUPPORTED when every member
// declined (or the list is empty): the stores answer.
EFI_STATUS RunGetVariableHooks(const GetVariableHook *List, CHAR16 *Name, EFI_GUID *Guid,
                               UINT32 *Attributes, UINTN *DataSize, VOID *Data);
// The same for GetNextVariableName. A member answering EFI_NOT_FOUND has
// run out of names of its own: the name is emptied, so that the stores list
// from their first variable, and the walk goes on. When the walk ends with
// an error other than EFI_UNSUPPORTED the name's first unit is put back.
EFI_STATUS RunGetNextVariableNameHooks(const GetNextVariableNameHook *List, UINTN *NameSize,
                                       CHAR16 *Name, EFI_GUID *Guid);

// A SetVariable hook sees the validated request and declines it or answers
// it (*Answer); a hook that carries the request out itself hands it on to
// WriteRequest (services/set_variable.h), which takes it as validated.
typedef HookResult (*SetVariableHook)(const SetVariableRequest *Request, EFI_STATUS *Answer);
typedef EFI_STATUS (*SetVariablePostHook)(const SetVariableRequest *Request, EFI_STATUS Status);

extern const SetVariableHook SetVariableHooks[];
extern const SetVariablePostHook SetVariablePostHooks[];

// Offers a validated SetVariable request to the members of List in order;
// the first that answers ends the request with *Answer (the store is not
// written). HOOK_DECLINED when every member declined (or the list is
// empty): the stores take the request.
HookResult RunSetVariableHooks(const SetVariableHook *List, const SetVariableRequest *Request,
                               EFI_STATUS *Answer);
// Tells the members of List the outcome of a request, in order, until one
// answers other than EFI_UNSUPPORTED. The answers do not change the outcome.
VOID RunSetVariablePostHooks(const SetVariablePostHook *List, const SetVariableRequest *Request,
                             EFI_STATUS Status);
