#include "services/mor.h"

#include "support/memory.h"
#include "support/state.h"
#include "support/strings.h"
#include "uefi/guids.h"

const CHAR16 gMorRequestName[] = u"MemoryOverwriteRequestControl";
const CHAR16 gMorLockName[] = u"MemoryOverwriteRequestControlLock";

DRIVER_STATE BOOLEAN MorScreeningActive = FALSE;
// While TRUE, writes to the request variable are refused and the lock variable accepts nothing but
// the matching key.
DRIVER_STATE BOOLEAN MorLocked = FALSE;

namespace {

// The key of a lock with key; all zero means no key. The caller's secret:
// it is compared and cleared here and never leaves SMRAM.
DRIVER_STATE UINT8 sMorLockKey[8] = {};

const UINT32 kMorAttributes = MOR_VARIABLE_ATTRIBUTES;

const UINT8 kLockUnlocked = 0;
const UINT8 kLockLocked = 1;
const UINT8 kLockLockedWithKey = 2;
// The stored lock values, where a screened request's data may point.
const UINT8 kLockValues[] = {kLockUnlocked, kLockLocked, kLockLockedWithKey};

BOOLEAN Is(const CHAR16 *Name, const EFI_GUID *Guid, const CHAR16 *WantName,
           const EFI_GUID *WantGuid) {
  return Name != nullptr && Guid != nullptr && GuidEqual(Guid, WantGuid) &&
         WideStrEqual(Name, WantName);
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

// Lets the request go on, storing the lock value Value instead of the
// caller's data.
EFI_STATUS StoreLockValue(UINT8 Value, UINTN *DataSize, const VOID **Data) {
  *DataSize = 1;
  *Data = &kLockValues[Value];
  return EFI_UNSUPPORTED;
}

EFI_STATUS ScreenLock(UINT32 Attributes, UINTN *DataSize, const VOID **Request) {
  UINTN Size = *DataSize;
  const UINT8 *Data = (const UINT8 *)*Request;
  if (Size != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  // With nonzero sizes lacking data already refused, this catches deletions: zero attributes or
  // zero size.
  if (Attributes == 0 || Size == 0 || Data == nullptr) return EFI_WRITE_PROTECTED;
  // One byte is a plain lock value and eight bytes are a key. Attributes must match exactly, so an
  // added append bit is refused too.
  if (Attributes != kMorAttributes || (Size != 1 && Size != 8)) {
    return EFI_INVALID_PARAMETER;
  }
  if (MorLocked) {
    if (Size != 8) return EFI_ACCESS_DENIED;
    // Both results are taken before the key is cleared. A lock set by one byte has no key, and a
    // failed attempt leaves none, so in either case Usable is FALSE and later keys are refused.
    BOOLEAN Usable = KeyIsSet();
    BOOLEAN Match = KeyMatches(Data);
    MemZero(sMorLockKey, sizeof(sMorLockKey));  // every attempt spends the key
    if (!Usable || !Match) return EFI_ACCESS_DENIED;
    MorLocked = FALSE;
    return StoreLockValue(kLockUnlocked, DataSize, Request);
  }
  if (Size == 1) {
    if (Data[0] == kLockUnlocked) return EFI_UNSUPPORTED;
    if (Data[0] == kLockLocked) {
      MorLocked = TRUE;
      return EFI_UNSUPPORTED;
    }
    return EFI_INVALID_PARAMETER;
  }
  // The key stays in sMorLockKey; the store receives the value 2 in its place.
  MemCopy(sMorLockKey, Data, sizeof(sMorLockKey));
  MorLocked = TRUE;
  return StoreLockValue(kLockLockedWithKey, DataSize, Request);
}

EFI_STATUS ScreenRequest(UINT32 Attributes, UINTN DataSize, const UINT8 *Data) {
  if (Attributes != kMorAttributes || DataSize != 1) return EFI_INVALID_PARAMETER;
  // The mask leaves bits 0 and 4 free, and 0x10 is excluded by itself, so 0x00, 0x01 and 0x11
  // pass.
  if (Data != nullptr && ((Data[0] & 0xEE) != 0 || Data[0] == 0x10)) return EFI_INVALID_PARAMETER;
  return MorLocked ? EFI_ACCESS_DENIED : EFI_UNSUPPORTED;
}

}  // namespace

EFI_STATUS MorScreening(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                        UINTN *DataSize, const VOID **Data) {
  if (!MorScreeningActive) return EFI_UNSUPPORTED;
  if (Is(Name, Guid, gMorLockName, &gEfiMemoryOverwriteRequestControlLockGuid)) {
    return ScreenLock(Attributes, DataSize, Data);
  }
  if (Is(Name, Guid, gMorRequestName, &gEfiMemoryOverwriteControlDataGuid)) {
    return ScreenRequest(Attributes, *DataSize, (const UINT8 *)*Data);
  }
  return EFI_UNSUPPORTED;
}

VOID MorClearKey(VOID) { MemZero(sMorLockKey, sizeof(sMorLockKey)); }
