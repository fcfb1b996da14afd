// The variable check: the last gate of every SetVariable request.
//
// It keeps variable properties (per variable, or per "####" name group)
// that restrict a variable's attributes and size or make it read-only, and
// an ordered list of check handlers that may veto a write. It is open from
// load until LockVariableCheck: handlers and properties are accepted and
// nothing is enforced. Once locked, registration and property changes are
// refused and every write goes through the checks.
#pragma once

#include "uefi/base.h"

typedef enum {
  CheckSourceTrusted,    // before ready-to-lock, or through the SMM variable protocol
  CheckSourceUntrusted,  // after ready-to-lock, from the boot-time half or our own writes
} CheckSource;

// A variable property (24 bytes, exchanged as is through the protocol and
// the communication buffer).
#define VAR_CHECK_VARIABLE_PROPERTY_REVISION 1
#define VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY 0x0001
typedef struct {
  UINT16 Revision;    // only revision 1 takes effect
  UINT16 Property;    // VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY; no other bit is tested
  UINT32 Attributes;  // 0: any; else the exact set a write must carry (append bit aside)
  UINT64 MinSize;     // inclusive
  UINT64 MaxSize;     // inclusive
} VAR_CHECK_VARIABLE_PROPERTY;
static_assert(sizeof(VAR_CHECK_VARIABLE_PROPERTY) == 24, "property layout");

// A check handler: EFI_SUCCESS or a warning lets the write go on; any error
// stops it (EFI_WRITE_PROTECTED only for untrusted requests).
typedef EFI_STATUS(EFIAPI *VAR_CHECK_SET_VARIABLE_CHECK_HANDLER)(const CHAR16 *Name,
                                                                 const EFI_GUID *Guid,
                                                                 UINT32 Attributes, UINTN DataSize,
                                                                 const VOID *Data);

// EFI_SUCCESS, or the status that stops the write. Data and DataSize are the
// request's payload (an authentication descriptor already stripped). While
// the check is open every write passes and no handler runs.
EFI_STATUS CheckSetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                            UINTN DataSize, const VOID *Data, CheckSource Source);

// Closes registration and property changes for the rest of the boot and
// makes every write go through the checks. Calling it again changes nothing.
EFI_STATUS LockVariableCheck(VOID);
extern BOOLEAN VarCheckLocked;

// The three operations of EDKII_SMM_VAR_CHECK_PROTOCOL.
//
// Appends Handler to the walk (a handler registered twice runs twice).
// EFI_INVALID_PARAMETER for a null handler, EFI_ACCESS_DENIED once locked,
// EFI_OUT_OF_RESOURCES when the list cannot grow.
EFI_STATUS EFIAPI SmmRegisterSetVariableCheckHandler(VAR_CHECK_SET_VARIABLE_CHECK_HANDLER Handler);
// Sets or replaces the property of one variable, or of one "####" group
// when Name is the group's pattern itself ("Boot####"). EFI_INVALID_PARAMETER
// for a null or empty name, a null GUID or record, or a revision other than
// 1; EFI_ACCESS_DENIED once locked; EFI_OUT_OF_RESOURCES when no entry can
// be added (nothing is then changed).
EFI_STATUS EFIAPI SmmVariablePropertySet(const CHAR16 *Name, const EFI_GUID *Guid,
                                         const VAR_CHECK_VARIABLE_PROPERTY *Property);
// Copies out the property that applies to the variable (its own, else its
// group's). EFI_INVALID_PARAMETER for a null or empty name, a null GUID or
// output; EFI_NOT_FOUND when none applies or its revision is not 1. Works
// before and after the lock.
EFI_STATUS EFIAPI SmmVariablePropertyGet(const CHAR16 *Name, const EFI_GUID *Guid,
                                         VAR_CHECK_VARIABLE_PROPERTY *Property);

// EDKII_SMM_VAR_CHECK_PROTOCOL (gEdkiiSmmVarCheckProtocolGuid), in slot order.
typedef EFI_STATUS(EFIAPI *VAR_CHECK_REGISTER_SET_VARIABLE_CHECK_HANDLER)(
    VAR_CHECK_SET_VARIABLE_CHECK_HANDLER Handler);
typedef EFI_STATUS(EFIAPI *VAR_CHECK_VARIABLE_PROPERTY_SET)(
    const CHAR16 *Name, const EFI_GUID *Guid, const VAR_CHECK_VARIABLE_PROPERTY *Property);
typedef EFI_STATUS(EFIAPI *VAR_CHECK_VARIABLE_PROPERTY_GET)(const CHAR16 *Name,
                                                            const EFI_GUID *Guid,
                                                            VAR_CHECK_VARIABLE_PROPERTY *Property);
typedef struct {
  VAR_CHECK_REGISTER_SET_VARIABLE_CHECK_HANDLER SmmRegisterSetVariableCheckHandler;
  VAR_CHECK_VARIABLE_PROPERTY_SET SmmVariablePropertySet;
  VAR_CHECK_VARIABLE_PROPERTY_GET SmmVariablePropertyGet;
} EDKII_SMM_VAR_CHECK_PROTOCOL;
extern const EDKII_SMM_VAR_CHECK_PROTOCOL gSmmVarCheckProtocol;

// The stored property that applies to (Name, Guid): a registered entry
// first, then the group rows; with Wildcard off a group row matches only
// its literal pattern. Null when none.
VAR_CHECK_VARIABLE_PROPERTY *FindVariableProperty(const CHAR16 *Name, const EFI_GUID *Guid,
                                                  BOOLEAN Wildcard);

// Start-up's append, without the lock test: EFI_INVALID_PARAMETER for a
// null handler, EFI_OUT_OF_RESOURCES when the list cannot grow.
EFI_STATUS AppendCheckHandler(VAR_CHECK_SET_VARIABLE_CHECK_HANDLER Handler);

// The built-in handler that makes the firmware-setup variables read-only for
// untrusted requests once boot services have been exited (SetupLockArmed).
EFI_STATUS EFIAPI SetupVariableRuntimeLock(const CHAR16 *Name, const EFI_GUID *Guid,
                                           UINT32 Attributes, UINTN DataSize, const VOID *Data);
extern BOOLEAN SetupLockArmed;

// Arranges for SetupLockArmed to be set at exit of boot services: inside SMM
// a notification for the SMM exit-boot-services protocol, otherwise an
// exit-boot-services event. Returns the registration's status.
EFI_STATUS ArmSetupVariableLock(VOID);
