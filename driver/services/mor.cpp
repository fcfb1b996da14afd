#include "services/mor.h"

#include "services/read_services.h"
#include "services/set_variable.h"
#include "support/memory.h"
#include "support/state.h"
#include "support/strings.h"
#include "uefi/guids.h"

DRIVER_STATE BOOLEAN MorScreeningActive = FALSE;
DRIVER_STATE BOOLEAN MorLocked = FALSE;

namespace {

// The key of a lock with key; all zero means no key. The caller's secret:
// it is compared and cleared here and never leaves SMRAM.
DRIVER_STATE UINT8 sMorLockKey[8] = {};

const CHAR16 kRequestName[] = u"MemoryOverwriteRequestControl";
const CHAR16 kLockName[] = u"MemoryOverwriteRequestControlLock";
const UINT32 kMorAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

const UINT8 kLockUnlocked = 0;
const UINT8 kLockLocked = 1;
const UINT8 kLockLockedWithKey = 2;

BOOLEAN Is(const CHAR16 *Name, const EFI_GUID *Guid, const CHAR16 *WantName,
           const EFI_GUID *WantGuid) {
  return Name != nullptr && Guid != nullptr && GuidEqual(Guid, WantGuid) &&
         WideStrNCompare(Name, WantName, STRING_MAX_LENGTH) == 0;
}

// Compares in time independent of where the keys differ.
BOOLEAN KeyMatches(const UINT8 *Candidate) {
  UINT8 Difference = 0;
  for (UINTN i = 0; i < sizeof(sMorLockKey); i++) Difference |= Candidate[i] ^ sMorLockKey[i];
  return Difference == 0;
}

BOOLEAN KeyIsSet(VOID) {
  UINT8 Any = 0;
  for (UINTN i = 0; i < sizeof(sMorLockKey); i++) Any |= sMorLockKey[i];
  return Any != 0;
}

EFI_STATUS WriteLockValue(UINT8 Value) {
  return SetVariableAndSync(kLockName, &gEfiMemoryOverwriteRequestControlLockGuid, kMorAttributes,
                            1, &Value);
}

EFI_STATUS ScreenLock(UINT32 Attributes, UINTN DataSize, const UINT8 *Data) {
  if (DataSize != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  if (Attributes == 0 || DataSize == 0 || Data == nullptr) return EFI_WRITE_PROTECTED;
  if (Attributes != kMorAttributes || (DataSize != 1 && DataSize != 8)) {
    return EFI_INVALID_PARAMETER;
  }
  if (MorLocked) {
    if (DataSize != 8) return EFI_ACCESS_DENIED;
    BOOLEAN Usable = KeyIsSet();
    BOOLEAN Match = KeyMatches(Data);
    MemZero(sMorLockKey, sizeof(sMorLockKey));  // every attempt spends the key
    if (!Usable || !Match) return EFI_ACCESS_DENIED;
    MorLocked = FALSE;
    return WriteLockValue(kLockUnlocked);
  }
  if (DataSize == 1) {
    if (Data[0] == kLockUnlocked) return EFI_UNSUPPORTED;
    if (Data[0] == kLockLocked) {
      MorLocked = TRUE;
      return EFI_UNSUPPORTED;
    }
    return EFI_INVALID_PARAMETER;
  }
  MemCopy(sMorLockKey, Data, sizeof(sMorLockKey));
  MorLocked = TRUE;
  return WriteLockValue(kLockLockedWithKey);
}

EFI_STATUS ScreenRequest(UINT32 Attributes, UINTN DataSize, const UINT8 *Data) {
  if (Attributes != kMorAttributes || DataSize != 1) return EFI_INVALID_PARAMETER;
  if (Data != nullptr && ((Data[0] & 0xEE) != 0 || Data[0] == 0x10)) return EFI_INVALID_PARAMETER;
  return MorLocked ? EFI_ACCESS_DENIED : EFI_UNSUPPORTED;
}

}  // namespace

EFI_STATUS MorScreening(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                        UINTN DataSize, const VOID *Data) {
  if (!MorScreeningActive) return EFI_UNSUPPORTED;
  if (Is(Name, Guid, kLockName, &gEfiMemoryOverwriteRequestControlLockGuid)) {
    return ScreenLock(Attributes, DataSize, (const UINT8 *)Data);
  }
  if (Is(Name, Guid, kRequestName, &gEfiMemoryOverwriteControlDataGuid)) {
    return ScreenRequest(Attributes, DataSize, (const UINT8 *)Data);
  }
  return EFI_UNSUPPORTED;
}

VOID MorReadyToLock(VOID) {
  WriteLockValue(kLockUnlocked);
  UINTN Size = 0;
  if (GetVariable((CHAR16 *)kRequestName, (EFI_GUID *)&gEfiMemoryOverwriteControlDataGuid,
                  nullptr, &Size, nullptr) == EFI_NOT_FOUND) {
    UINT8 Zero = 0;
    SetVariableAndSync(kRequestName, &gEfiMemoryOverwriteControlDataGuid, kMorAttributes, 1,
                       &Zero);
  }
  MorScreeningActive = TRUE;
}

VOID MorClearKey(VOID) { MemZero(sMorLockKey, sizeof(sMorLockKey)); }
