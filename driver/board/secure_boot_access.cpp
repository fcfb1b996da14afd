// The board's rules for key management by a user at the firmware setup.
//
// Boot-time firmware grants access by creating a variable with attributes
// of exactly EFI_VARIABLE_BOOTSERVICE_ACCESS: only a volatile variable made
// before the operating system runs counts, never a non-volatile or
// runtime-visible one of the same name. From ready-to-lock on, outside
// callers can no longer make a grant hold (SecureBootGrantWrites): a grant
// that boot code creates after the firmware's drivers ran grants nothing.
#include "auth/secure_boot.h"
#include "board/board_hooks.h"
#include "services/read_services.h"
#include "support/memory.h"
#include "support/strings.h"

const EFI_GUID gSecureBootAccessGuid = {
    0x40312829, 0x7891, 0x4ABD, {0xB2, 0x00, 0x0C, 0x54, 0x1B, 0x06, 0x19, 0x39}};
const EFI_GUID gSystemAccessGuid = {
    0xE770BB69, 0xBCB4, 0x4D04, {0x9E, 0x97, 0x23, 0xFF, 0x94, 0x56, 0xFE, 0xAC}};

namespace {

// Reads Size bytes of Name/Guid into Buffer (preset by the caller); TRUE
// when the read succeeds with attributes of exactly BS.
BOOLEAN ReadBootServiceVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINTN Size,
                                UINT8 *Buffer) {
  UINT32 Attributes = 0;
  UINTN DataSize = Size;
  // The read services take non-const pointers; they never write the name
  // or the GUID.
  EFI_STATUS Status =
      GetStoredVariable((CHAR16 *)Name, (EFI_GUID *)Guid, &Attributes, &DataSize, Buffer);
  return Status == EFI_SUCCESS && Attributes == EFI_VARIABLE_BOOTSERVICE_ACCESS;
}

// "ZorSecureBootAccess" present (whatever its byte) during the pre-boot
// phase.
BOOLEAN CheckSecureBootAccessVariable(VOID) {
  if (!PreBootPhase) return FALSE;
  UINT8 Value = 0;
  return ReadBootServiceVariable(u"ZorSecureBootAccess", &gSecureBootAccessGuid, 1, &Value);
}

// "SystemAccess" holding 0.
BOOLEAN CheckSystemAccessVariable(VOID) {
  UINT8 Value = 1;
  return ReadBootServiceVariable(u"SystemAccess", &gSystemAccessGuid, 1, &Value) && Value == 0;
}

// "SecureBootSetup" with its key-management byte (byte 1) set.
BOOLEAN CheckSecureBootSetupVariable(VOID) {
  UINT8 Setup[SECURE_BOOT_SETUP_SIZE] = {};
  return ReadBootServiceVariable(u"SecureBootSetup", &gSecureBootSetupGuid, sizeof(Setup), Setup) &&
         Setup[1] == 1;
}

// A write that leaves Name/Guid as a grant would read it: attributes of
// exactly BS and, when ZeroGrants, a first byte of 0 (an append keeps the
// first byte that is stored, so it never makes a 0 where none was).
BOOLEAN WritesGrant(const SetVariableRequest *Request, const CHAR16 *Name, const EFI_GUID *Guid,
                    BOOLEAN ZeroGrants) {
  if (!GuidEqual(Request->Guid, Guid) || !WideStrEqual(Request->Name, Name)) return FALSE;
  if (Request->DataSize == 0 || Request->Data == nullptr) return FALSE;  // a deletion revokes
  if ((Request->Attributes & ~(UINT32)EFI_VARIABLE_APPEND_WRITE) !=
      EFI_VARIABLE_BOOTSERVICE_ACCESS) {
    return FALSE;
  }
  if (!ZeroGrants) return TRUE;
  if ((Request->Attributes & EFI_VARIABLE_APPEND_WRITE) != 0) {
    UINT8 Value = 1;
    return ReadBootServiceVariable(Name, Guid, 1, &Value) == FALSE &&
           ((const UINT8 *)Request->Data)[0] == 0;
  }
  return ((const UINT8 *)Request->Data)[0] == 0;
}

BOOLEAN WritesSecureBootAccess(const SetVariableRequest *Request) {
  return WritesGrant(Request, u"ZorSecureBootAccess", &gSecureBootAccessGuid, FALSE);
}

BOOLEAN WritesSystemAccess(const SetVariableRequest *Request) {
  return WritesGrant(Request, u"SystemAccess", &gSystemAccessGuid, TRUE);
}

}  // namespace

const SecureBootGrantWrite SecureBootGrantWrites[] = {WritesSecureBootAccess, WritesSystemAccess,
                                                      nullptr};

const SecureBootCheck SecureBootAccessChecks[] = {CheckSecureBootAccessVariable,
                                                  CheckSystemAccessVariable, nullptr};
const SecureBootCheck SecureBootSetupChecks[] = {CheckSecureBootSetupVariable, nullptr};
