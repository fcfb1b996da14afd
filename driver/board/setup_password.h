// Setup-password protection. The setup browser talks to the service
// through writes of pseudo-variables under the password GUID, which are
// never stored: "$SETUPPASSWD" and "$SETUPPASSWDANY" check a password,
// "$SETADMINPASSWD" and "$SETUSERPASSWD" install one. The answer is the
// write's status, PASSWORD_REQUEST_DONE when the request was carried out.
//
// Setup is locked until a correct password arrives; the lock is mirrored
// into the volatile "NvLockMailbox", which boot-time code may also write
// (1 locks, 0 unlocks). At the ready-to-boot notification the board's own
// code hands over: setup locks, the mailbox only locks from then on, only
// the installed password (not its stored form) unlocks, and without one
// installed nothing unlocks and none can be installed. When boot services
// end the lock latches and the mailbox is no longer read. Three failed
// checks while locked refuse every further check until the next boot.
// Once the boot-time half has armed the guard, a locked setup lets no
// essential variable change except by a time-based authenticated write.
#pragma once

#include "services/set_request.h"
#include "uefi/base.h"

// The answer of a password request that was carried out: an error number
// of this board's own, which callers take for success (a stored password
// changed the main store).
#define PASSWORD_REQUEST_DONE ((EFI_STATUS)0x800000000000005FULL)

extern const EFI_GUID gSetupPasswordGuid;             // the four pseudo-variables
extern const EFI_GUID gSetupBrowserStateGuid;         // "ZORUIBSetup"
extern const EFI_GUID gNvLockMailboxGuid;             // "NvLockMailbox"
extern const EFI_GUID gSetupVariableGuid;             // "Setup"
extern const EFI_GUID gMonotonicCounterGuid;          // "MonotonicCounter"
extern const EFI_GUID gPasswordEnforcementTableGuid;  // SMM table: SetPasswordEnforcement
extern const EFI_GUID gWriteGuardEnableTableGuid;     // SMM table: LockedWriteGuardEnable

#define PASSWORD_RETRY_LIMIT 3u
// "ZORUIBSetup": the user password, the administrator password (each 20
// scrambled UTF-16 units), one byte the service leaves alone.
#define SETUP_BROWSER_STATE_SIZE 81u
#define SETUP_USER_PASSWORD_OFFSET 0u
#define SETUP_ADMIN_PASSWORD_OFFSET 40u
#define STORED_PASSWORD_SIZE 40u
#define MIN_PASSWORD_SIZE 6u
// "Setup" is read into a buffer of this size; the byte at the switch offset
// turns password protection off when 0.
#define SETUP_VARIABLE_READ_SIZE 3388u
#define SETUP_PROTECTION_SWITCH_OFFSET 3208u

// MatchSetupPassword results.
#define PASSWORD_MATCH_NONE_INSTALLED 0u
#define PASSWORD_MATCH_USER 1u
#define PASSWORD_MATCH_ADMIN 2u
#define PASSWORD_MATCH_FAILED 3u

// State, published for the board's other SMM code and for inspection.
extern UINT8 PasswordProtectionSwitch;  // 0xFF until "Setup" was read
extern UINT8 LockedWriteGuardEnable;    // 0 turns the guard off
extern BOOLEAN PasswordLocked;
extern BOOLEAN PasswordLockLatched;
extern BOOLEAN PasswordEnforcementSuspended;
// Set once by the communication command ARM_WRITE_GUARD.
extern BOOLEAN LockedWriteGuardArmed;
extern UINT16 PasswordRetryCount;
// Set once this boot has seen a password in "ZORUIBSetup" (or stored one).
extern BOOLEAN PasswordSeenInstalled;

// The first SetVariableHooks member. The writes it makes for a request
// (the stored password, the lock's mailbox) are requests of its caller.
HookResult SetupPasswordSetHook(const SetVariableRequest *Request, EFI_STATUS *Answer);
// Checks a password ("$SETUPPASSWD", "$SETUPPASSWDANY"); declines any other
// request.
HookResult VerifySetupPassword(const SetVariableRequest *Request, EFI_STATUS *Answer);
// A PASSWORD_MATCH_* value. Takes the same time whichever field matches.
// A "ZORUIBSetup" that cannot be read or is not 81 bytes matches nothing;
// a missing one counts as no password unless this boot has seen one.
UINT8 MatchSetupPassword(const VOID *Data, UINTN DataSize);
// Writes the 40-byte stored form of the password (at most 40 bytes).
VOID ScrambleSetupPassword(const VOID *Data, UINTN DataSize, UINT8 Stored[STORED_PASSWORD_SIZE]);
// Installs a new administrator ("$SETADMINPASSWD") or user password.
EFI_STATUS StoreSetupPassword(const CHAR16 *Name, const VOID *Data, UINTN DataSize,
                              SetVariableCaller Caller);
// The locked-state write guard: EFI_SUCCESS lets the write go on.
EFI_STATUS CheckLockedWrite(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                            UINTN DataSize, const VOID *Data);
// TRUE when "ZORUIBSetup" holds a password, as MatchSetupPassword counts
// it (a damaged state holds one).
BOOLEAN SetupPasswordInstalled(VOID);
// Lock and unlock setup; the mailbox is written as a request of Caller.
EFI_STATUS LockSetup(SetVariableCaller Caller);
EFI_STATUS UnlockSetup(SetVariableCaller Caller);
// FALSE suspends the mailbox read-back and the write guard; TRUE ends it.
EFI_STATUS EFIAPI SetPasswordEnforcement(BOOLEAN Enable);
