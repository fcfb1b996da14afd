// The rules that protect the two defaults variables, "StdDefaults" and
// "MfgDefaults", whose data are whole store images (IsDefaultsVariable in
// store/store.h tells them).
#pragma once

#include "services/set_request.h"
#include "uefi/base.h"

// Tests a new image for the defaults variable Name against the current one.
// A new image may change values, but not hold a variable the current image
// lacks, change a variable's attributes or size, or change the value of a
// variable that the variable check reports as write-protected; only
// "PlatformLang" may change its size, and then only by exactly the change
// of the whole image size. A first image, with none stored before it, is
// held to what a write of each of its variables would be: every variable
// passes the validation of a request (write-protected ones included) and
// carries no authenticated-write attribute.
// Disagreements answer EFI_ACCESS_DENIED. Each variable is validated as a
// request of Caller, the caller of the write.
EFI_STATUS ValidateDefaultsImage(const CHAR16 *Name, UINTN DataSize, const VOID *Data,
                                 SetVariableCaller Caller = SetVariableCallerService);
