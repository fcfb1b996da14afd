// The Secure Boot mode of the platform and the variables that describe it.
//
// The deployment mode (0 user, 1 setup, 2 audit, 3 deployed) lives in
// "DeploymentModeNv" and is mirrored into "SetupMode", "AuditMode" and
// "DeployedMode", and writes of 1 to the last two ask to enter those
// modes. "VendorKeysNv" and its mirror "VendorKeys" fall to 0 once a setup
// user changes keys outside setup and audit mode. The pre-boot phase lasts until the ready-to-boot
// notification; while it lasts a user at the firmware setup may be granted
// key management, and the read-only Secure Boot variables may be created
// once by the components that own them.
#pragma once

#include "services/set_request.h"
#include "uefi/base.h"

extern const EFI_GUID gDeploymentModeNvGuid;  // "DeploymentModeNv"
extern const EFI_GUID gVendorKeysNvGuid;      // "VendorKeysNv"
extern const EFI_GUID gSecureBootSetupGuid;   // "SecureBootSetup", "AuthVarPreBootPhase"

#define DEPLOYMENT_MODE_USER 0u
#define DEPLOYMENT_MODE_SETUP 1u
#define DEPLOYMENT_MODE_AUDIT 2u
#define DEPLOYMENT_MODE_DEPLOYED 3u

#define SECURE_BOOT_SETUP_SIZE 7u

extern UINT32 DeploymentMode;
extern UINT8 VendorKeysNvCache;
extern BOOLEAN PreBootPhase;
extern UINT8 SecureBootSetupCopy[SECURE_BOOT_SETUP_SIZE];

// Board rules consulted by the key-access decision; constant,
// null-terminated lists (empty on a board without such rules).
typedef BOOLEAN (*SecureBootCheck)(VOID);
extern const SecureBootCheck SecureBootAccessChecks[];
extern const SecureBootCheck SecureBootSetupChecks[];
// Board rules that tell whether a write would make one of the access
// checks above hold (it creates or changes a grant variable); constant,
// null-terminated. Such a write is refused from ready-to-lock on unless
// another SMM driver makes it: a grant counts only when the firmware's own
// drivers set it before ready-to-lock, never when boot code the board did
// not write (a Driver#### or SysPrep#### planted by the OS) creates it.
typedef BOOLEAN (*SecureBootGrantWrite)(const SetVariableRequest *Request);
extern const SecureBootGrantWrite SecureBootGrantWrites[];

// Start-up: loads the cached mode and vendor-keys state and reads
// "SecureBootSetup"; that read's status is the result.
EFI_STATUS InitSecureBootState(VOID);
// After the main store's content was replaced as a whole (the write-back
// of an update image, a switch to new areas): loads the cached mode and
// vendor-keys state again as start-up does, whatever the mode was before,
// and makes "SetupMode" and those of "SecureBoot", "AuditMode",
// "DeployedMode" and "VendorKeys" that exist say what the store now says.
// The first failed write is the result.
EFI_STATUS FollowStoredSecureBootState(VOID);
// The ready-to-boot notification: ends the pre-boot phase.
EFI_STATUS EFIAPI EndPreBootPhase(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
// During the pre-boot phase, re-reads "SecureBootSetup" (at most 7 bytes).
EFI_STATUS RefreshSecureBootSetup(VOID);

// The variable's current data where it lies in its store (no copy), its
// size and optionally its attributes. EFI_NOT_FOUND when absent,
// EFI_ABORTED when its record is there but its value cannot be located.
EFI_STATUS FindVariableData(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                            const UINT8 **Data, UINTN *DataSize);
// PK exists and is stored with an authenticated-write attribute, or its
// record exists and cannot be read.
BOOLEAN PlatformKeyEnrolled(VOID);
// A user at the firmware setup may manage keys without signatures.
BOOLEAN SetupUserKeyAccess(VOID);
// Writes of the mode variables, made as requests of Caller: the caller of
// the request they follow (SetVariableCallerService for the service's own).
EFI_STATUS SetGlobalByteVariable(const CHAR16 *Name, UINT8 Value, SetVariableCaller Caller);
EFI_STATUS SetDeploymentMode(UINT32 NewMode, SetVariableCaller Caller);
// The board's own way out of deployed mode (physical presence, an owner's
// offline request), reached by no variable write: back to user mode, or to
// setup mode when no PK is enrolled. EFI_NOT_READY outside deployed mode.
EFI_STATUS LeaveDeployedMode(VOID);
// One of the variables that hold the Secure Boot configuration: PK, KEK,
// the signature databases, the mode variables and the other read-only
// Secure Boot variables, "DeploymentModeNv", "VendorKeysNv" and
// "SecureBootSetup". A filter-list member.
BOOLEAN IsSecureBootVariable(const CHAR16 *Name, const EFI_GUID *Guid);

// SetVariableHooks members, in their order in the list.
HookResult SecureBootSetupGuardHook(const SetVariableRequest *Request, EFI_STATUS *Answer);
// Carries out the write of PK, KEK, a security database or a recovery
// variable itself, then the mode and vendor-keys changes that follow it.
HookResult KeyVariableSetHook(const SetVariableRequest *Request, EFI_STATUS *Answer);
HookResult ReadOnlySecureBootVariableHook(const SetVariableRequest *Request, EFI_STATUS *Answer);
