// The variable-policy engine: a list of policies that constrain writes to
// single variables, '#'-patterns of names or whole vendor namespaces (size
// bounds, attributes, lock rules). Registration is open until
// LockVariablePolicy; enforcement cannot be switched off.
//
// Until InitializeVariablePolicy has run, every operation but the enabled
// query answers EFI_NOT_READY.
#pragma once

#include "uefi/system_table.h"

#define VARIABLE_POLICY_ENTRY_REVISION 0x10000
#define EDKII_VARIABLE_POLICY_PROTOCOL_REVISION 0x10000

#define VARIABLE_POLICY_NO_MIN_SIZE 0
#define VARIABLE_POLICY_NO_MAX_SIZE 0xFFFFFFFFu

#define VARIABLE_POLICY_TYPE_NO_LOCK 0
#define VARIABLE_POLICY_TYPE_LOCK_NOW 1
#define VARIABLE_POLICY_TYPE_LOCK_ON_CREATE 2
#define VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE 3

// The fixed head of a policy entry, as it travels (little-endian, 44 bytes).
// An entry is this head, for VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE the
// state block with the state variable's name, then the covered name
// (UTF-16, '#' matches one hexadecimal digit) whose null is the entry's last
// code unit. An entry without a name has OffsetToName == Size. Entries are
// byte-packed wire data: read them by copying, never through a cast.
typedef struct {
  UINT32 Version;       // VARIABLE_POLICY_ENTRY_REVISION
  UINT16 Size;          // the whole entry, name and state block included
  UINT16 OffsetToName;  // from the start of the entry
  EFI_GUID Namespace;
  UINT32 MinSize;  // 0: no minimum
  UINT32 MaxSize;  // never 0
  UINT32 AttributesMustHave;
  UINT32 AttributesCantHave;
  UINT8 LockPolicyType;  // VARIABLE_POLICY_TYPE_*
  UINT8 Reserved[3];
} VARIABLE_POLICY_ENTRY;
static_assert(sizeof(VARIABLE_POLICY_ENTRY) == 44, "policy entry head layout");

// The state block of a lock-on-variable-state entry, at offset 44, followed
// by the state variable's null-terminated name.
typedef struct {
  EFI_GUID Namespace;  // of the state variable
  UINT8 Value;         // locked while the state variable holds this byte
  UINT8 Reserved;
} VARIABLE_LOCK_ON_VAR_STATE_POLICY;
#define VARIABLE_LOCK_ON_VAR_STATE_POLICY_SIZE 18

typedef EFI_STATUS(EFIAPI *DISABLE_VARIABLE_POLICY)(VOID);
typedef EFI_STATUS(EFIAPI *IS_VARIABLE_POLICY_ENABLED)(BOOLEAN *State);
typedef EFI_STATUS(EFIAPI *REGISTER_VARIABLE_POLICY)(const VOID *Entry);
typedef EFI_STATUS(EFIAPI *DUMP_VARIABLE_POLICY)(UINT8 *Policy, UINT32 *Size);
typedef EFI_STATUS(EFIAPI *LOCK_VARIABLE_POLICY)(VOID);

// The table published to other SMM drivers under
// gEdkiiVariablePolicyProtocolGuid.
typedef struct {
  UINT64 Revision;  // EDKII_VARIABLE_POLICY_PROTOCOL_REVISION
  DISABLE_VARIABLE_POLICY DisableVariablePolicy;
  IS_VARIABLE_POLICY_ENABLED IsVariablePolicyEnabled;
  REGISTER_VARIABLE_POLICY RegisterVariablePolicy;
  DUMP_VARIABLE_POLICY DumpVariablePolicy;
  LOCK_VARIABLE_POLICY LockVariablePolicy;
} EDKII_VARIABLE_POLICY_PROTOCOL;
extern const EDKII_VARIABLE_POLICY_PROTOCOL gVariablePolicyProtocol;

// Starts the engine with an empty, open table; Reader answers the lock
// rules' questions about existing variables. EFI_ALREADY_STARTED when it
// runs already; EFI_INVALID_PARAMETER for a null Reader.
EFI_STATUS InitializeVariablePolicy(EFI_GET_VARIABLE Reader);
BOOLEAN IsVariablePolicyInitialized(VOID);

// Adds a copy of Entry (read through its own Size field). EFI_WRITE_PROTECTED
// once locked; EFI_INVALID_PARAMETER for a malformed entry;
// EFI_ALREADY_STARTED when a policy for exactly this namespace and name
// (wildcards never count as exact) exists; EFI_ABORTED when the table would
// pass 4 GiB; EFI_OUT_OF_RESOURCES. A failure leaves the table as it was.
EFI_STATUS EFIAPI RegisterVariablePolicy(const VOID *Entry);
// Always EFI_WRITE_PROTECTED (EFI_NOT_READY before initialisation).
EFI_STATUS EFIAPI DisableVariablePolicy(VOID);
// *State = TRUE once initialised; EFI_INVALID_PARAMETER for a null State.
EFI_STATUS EFIAPI IsVariablePolicyEnabled(BOOLEAN *State);
// Copies the whole table (entries back to back) when *Size is at least the
// bytes in use, else EFI_BUFFER_TOO_SMALL; *Size is set to the bytes in use
// either way. Policy may be null only with *Size == 0.
EFI_STATUS EFIAPI DumpVariablePolicy(UINT8 *Policy, UINT32 *Size);
// Closes registration for the rest of the boot; EFI_WRITE_PROTECTED when
// already closed.
EFI_STATUS EFIAPI LockVariablePolicy(VOID);

// The check handler start-up puts first on the variable check's list:
// applies the best-matching policy to a write of (Name, Guid). A deletion
// (size 0 without EFI_VARIABLE_APPEND_WRITE) skips the size and attribute
// rules but not the lock. EFI_SUCCESS, EFI_INVALID_PARAMETER (size or
// attributes), EFI_WRITE_PROTECTED (locked), or EFI_ABORTED when the state
// variable of a lock rule cannot be read.
EFI_STATUS EFIAPI EvaluateVariablePolicy(const CHAR16 *Name, const EFI_GUID *Guid,
                                         UINT32 Attributes, UINTN DataSize, const VOID *Data);

// A new pool block holding a lock-now entry for (Guid, Name); Name may be
// null (the whole namespace). The caller frees *Entry.
// EFI_INVALID_PARAMETER, EFI_BUFFER_TOO_SMALL (entry above 0xFFFF bytes),
// EFI_OUT_OF_RESOURCES.
EFI_STATUS CreateLockNowPolicy(const EFI_GUID *Guid, const CHAR16 *Name,
                               VARIABLE_POLICY_ENTRY **Entry);

// Makes one variable read-only for the rest of the boot. EFI_SUCCESS also
// when it is locked already; EFI_ACCESS_DENIED when another policy for
// exactly this name keeps it writable.
EFI_STATUS RequestVariableLock(const CHAR16 *Name, const EFI_GUID *Guid);
