// The variable check: the last gate of every SetVariable request.
#pragma once

#include "uefi/base.h"

typedef enum {
  CheckSourceTrusted,    // before ready-to-lock, or through the SMM variable protocol
  CheckSourceUntrusted,  // after ready-to-lock, from the boot-time half or our own writes
} CheckSource;

// EFI_SUCCESS, or the status that stops the write. Data and DataSize are the
// request's payload (an authentication descriptor already stripped).
EFI_STATUS CheckSetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                            UINTN DataSize, const VOID *Data, CheckSource Source);

// A variable property (24 bytes, exchanged as is through the protocol and
// the communication buffer).
#define VAR_CHECK_VARIABLE_PROPERTY_REVISION 1
#define VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY 0x0001
typedef struct {
  UINT16 Revision;
  UINT16 Property;
  UINT32 Attributes;  // 0: any; else the exact set a write must carry
  UINT64 MinSize;
  UINT64 MaxSize;
} VAR_CHECK_VARIABLE_PROPERTY;
static_assert(sizeof(VAR_CHECK_VARIABLE_PROPERTY) == 24, "property layout");

// Closes registration and property changes for the rest of the boot and
// makes every write go through the checks. Calling it again changes nothing.
EFI_STATUS LockVariableCheck(VOID);
extern BOOLEAN VarCheckLocked;

EFI_STATUS SmmVariablePropertySet(const CHAR16 *Name, const EFI_GUID *Guid,
                                  const VAR_CHECK_VARIABLE_PROPERTY *Property);
EFI_STATUS SmmVariablePropertyGet(const CHAR16 *Name, const EFI_GUID *Guid,
                                  VAR_CHECK_VARIABLE_PROPERTY *Property);
