#include "services/validate.h"

#include "policy/var_check.h"
#include "services/shared_flags.h"
#include "support/memory.h"
#include "support/strings.h"
#include "uefi/guids.h"

namespace {

// A permitted name with the whole attribute mask it needs; a missing or extra bit is no match.
struct NameRule {
  const CHAR16 *Name;
  UINT32 Attributes;
};

const NameRule kGlobalVariableTable[] = {
    {u"LangCodes", 0x06},
    {u"Lang", 0x07},
    {u"Timeout", 0x07},
    {u"PlatformLangCodes", 0x06},
    {u"PlatformLang", 0x07},
    {u"ConIn", 0x07},
    {u"ConOut", 0x07},
    {u"ErrOut", 0x07},
    {u"ConInDev", 0x06},
    {u"ConOutDev", 0x06},
    {u"ErrOutDev", 0x06},
    {u"BootOrder", 0x07},
    {u"BootNext", 0x07},
    {u"BootCurrent", 0x06},
    {u"BootOptionSupport", 0x06},
    {u"DriverOrder", 0x07},
    {u"SysPrepOrder", 0x07},
    {u"HwErrRecSupport", 0x07},
    {u"OsIndicationsSupported", 0x06},
    {u"OsIndications", 0x07},
    {u"SetupMode", 0x06},
    {u"KEK", 0x27},
    {u"PK", 0x27},
    {u"SignatureSupport", 0x06},
    {u"SecureBoot", 0x06},
    {u"KEKDefault", 0x06},
    {u"PKDefault", 0x06},
    {u"dbDefault", 0x06},
    {u"dbxDefault", 0x06},
    {u"dbtDefault", 0x06},
    {u"VendorKeys", 0x06},
    {u"dbrDefault", 0x06},
    {u"OsRecoveryOrder", 0x27},
    {u"AuditMode", 0x06},
    {u"DeployedMode", 0x06},
};

// A prefix followed by four hexadecimal digits ("****").
const NameRule kGlobalVariablePatterns[] = {
    {u"Boot****", 0x07},    {u"Driver****", 0x07},           {u"Key****", 0x07},
    {u"SysPrep****", 0x07}, {u"PlatformRecovery****", 0x06},
};

const NameRule kImageSecurityDatabaseTable[] = {
    {u"db", 0x27},
    {u"dbx", 0x27},
    {u"dbt", 0x27},
    {u"dbr", 0x27},
};

template <UINTN N>
constexpr UINTN CountOf(const NameRule (&)[N]) {
  return N;
}

UINTN NameLength(const CHAR16 *Name) { return WideStrNLength(Name, STRING_MAX_LENGTH); }

BOOLEAN IsHexDigit(CHAR16 C) {
  return (C >= u'0' && C <= u'9') || (C >= u'A' && C <= u'F') || (C >= u'a' && C <= u'f');
}

// Length must be at least 4, or the unsigned start index wraps; both callers check this first.
BOOLEAN EndsInFourHexDigits(const CHAR16 *Name, UINTN Length) {
  for (UINTN i = Length - 4; i < Length; i++) {
    if (!IsHexDigit(Name[i])) return FALSE;
  }
  return TRUE;
}

BOOLEAN ImageSecurityNameAccepted(const CHAR16 *Name, UINT32 Attributes) {
  for (UINTN i = 0; i < CountOf(kImageSecurityDatabaseTable); i++) {
    if (WideStrEqual(Name, kImageSecurityDatabaseTable[i].Name) &&
        kImageSecurityDatabaseTable[i].Attributes == Attributes) {
      return TRUE;
    }
  }
  return FALSE;
}

// "HwErrRec" followed by four hexadecimal digits, under the hardware-error GUID.
BOOLEAN HardwareErrorRecordAccepted(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (!GuidEqual(Guid, &gEfiHardwareErrorVariableGuid)) return FALSE;
  UINTN Length = NameLength(Name);
  // Eight prefix characters plus four digits: "HwErrRec00A1" goes on, "HwErrRec1" stops here.
  if (Length != 12) return FALSE;
  if (WideStrNCompare(Name, u"HwErrRec", 8) != 0) return FALSE;
  return EndsInFourHexDigits(Name, Length);
}

// An authenticated-write request (0x10) carries an authentication descriptor
// in front of its payload: 16 bytes and a certificate whose 32-bit length
// sits at offset 16. The length is used only when the prefix it gives lies
// within the data; otherwise the data is handed on whole.
void LocatePayload(UINT32 Attributes, UINTN DataSize, const VOID *Data, UINTN *PayloadSize,
                   const VOID **Payload) {
  *PayloadSize = DataSize;
  *Payload = Data;
  if ((Attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) == 0 || DataSize < 20) return;
  UINT32 CertLength;
  MemCopy(&CertLength, (const UINT8 *)Data + 16, sizeof(CertLength));
  // Summed in 64 bits: a length of 0xFFFFFFFF gives 0x10000000F and fails the next test, where a
  // 32-bit sum would wrap to 15 and pass.
  UINT64 Prefix = 16ull + CertLength;
  if (Prefix > DataSize) return;
  *PayloadSize = DataSize - Prefix;
  *Payload = (const UINT8 *)Data + Prefix;
}

}  // namespace

BOOLEAN GlobalVariableNameAccepted(const CHAR16 *Name, UINT32 Attributes) {
  for (UINTN i = 0; i < CountOf(kGlobalVariableTable); i++) {
    if (kGlobalVariableTable[i].Attributes == Attributes &&
        WideStrEqual(Name, kGlobalVariableTable[i].Name)) {
      return TRUE;
    }
  }
  UINTN Length = NameLength(Name);
  if (Length <= 4) return FALSE;
  for (UINTN i = 0; i < CountOf(kGlobalVariablePatterns); i++) {
    const NameRule &Rule = kGlobalVariablePatterns[i];
    if (NameLength(Rule.Name) == Length && Rule.Attributes == Attributes &&
        WideStrNCompare(Name, Rule.Name, Length - 4) == 0) {
      return EndsInFourHexDigits(Name, Length);
    }
  }
  return FALSE;
}

EFI_STATUS ValidateSetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                               UINTN DataSize, const VOID *Data, SetVariableCaller Caller) {
  if (Name == nullptr || Name[0] == 0 || Guid == nullptr || (Attributes & ~0x7Fu) != 0 ||
      ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 &&
       (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) ||
      (DataSize != 0 && Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  // A deletion by attributes 0 is exempt from the runtime rules.
  if (RuntimeEntered && Attributes != 0) {
    if ((Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) return EFI_INVALID_PARAMETER;
    if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0 && RuntimeRulesEnabled) {
      return EFI_INVALID_PARAMETER;
    }
  }

  UINT32 CheckAttributes = Attributes;
  BOOLEAN WritesData = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0 || DataSize > 0;
  if (WritesData && (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0) {
    CheckAttributes = Attributes & ~EFI_VARIABLE_APPEND_WRITE;
    BOOLEAN Accepted = TRUE;
    if (GuidEqual(Guid, &gEfiGlobalVariableGuid)) {
      Accepted = GlobalVariableNameAccepted(Name, CheckAttributes);
    } else if (GuidEqual(Guid, &gEfiImageSecurityDatabaseGuid)) {
      Accepted = ImageSecurityNameAccepted(Name, CheckAttributes);
    } else if ((CheckAttributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) {
      Accepted = HardwareErrorRecordAccepted(Name, Guid);
    }
    if (!Accepted) return EFI_INVALID_PARAMETER;
  }

  UINTN PayloadSize;
  const VOID *Payload;
  LocatePayload(Attributes, DataSize, Data, &PayloadSize, &Payload);

  // Another SMM driver is trusted always; everyone else until ready-to-lock.
  CheckSource Source = (ReadyToLockReached && Caller != SetVariableCallerSmmDriver)
                           ? CheckSourceUntrusted
                           : CheckSourceTrusted;
  EFI_STATUS Status = CheckSetVariable(Name, Guid, CheckAttributes, PayloadSize, Payload, Source);
  if (!EFI_ERROR(Status) || Status == EFI_NOT_READY) return EFI_SUCCESS;
  return Status;
}
