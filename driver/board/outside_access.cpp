#include "board/outside_access.h"

#include "auth/auth_verify.h"
#include "auth/secure_boot.h"
#include "board/board_hooks.h"
#include "board/setup_password.h"
#include "services/read_services.h"
#include "services/shared_flags.h"
#include "services/store_policy.h"
#include "store/copy_filters.h"
#include "store/store_write.h"
#include "uefi/guids.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/state.h"
#include "support/strings.h"

namespace {


// The switch of a "Setup" that cannot be read: the next boot counts it as
// on.
const UINT16 kSwitchUnreadable = 0x100;

BOOLEAN Is(const CHAR16 *Name, const EFI_GUID *Guid, const CHAR16 *Expected,
           const EFI_GUID *ExpectedGuid) {
  return GuidEqual(Guid, ExpectedGuid) && WideStrEqual(Name, Expected);
}

// "ZORUIBSetup" and its saved copy: both hold the stored passwords.
BOOLEAN IsBrowserState(const CHAR16 *Name, const EFI_GUID *Guid) {
  return Is(Name, Guid, u"ZORUIBSetup", &gSetupBrowserStateGuid) ||
         Is(Name, Guid, u"SaveZORUIBSetup", &gSavedBrowserStateGuid);
}

// The protection switch as the stored "Setup" holds it (0 when the
// variable is too short to hold it), and the stored size.
UINT16 StoredSwitch(UINTN *StoredSize) {
  *StoredSize = 0;
  UINTN Size = 0;
  EFI_STATUS Status = GetStoredVariable((CHAR16 *)u"Setup", (EFI_GUID *)&gSetupVariableGuid,
                                        nullptr, &Size, nullptr);
  if (Status == EFI_SUCCESS) return 0;
  if (Status != EFI_BUFFER_TOO_SMALL) return kSwitchUnreadable;
  UINT8 *Setup = (UINT8 *)PoolAllocate(Size);
  if (Setup == nullptr) return kSwitchUnreadable;
  UINT16 Switch = kSwitchUnreadable;
  if (GetStoredVariable((CHAR16 *)u"Setup", (EFI_GUID *)&gSetupVariableGuid, nullptr, &Size,
                        Setup) == EFI_SUCCESS) {
    *StoredSize = Size;
    Switch = Size > SETUP_PROTECTION_SWITCH_OFFSET ? Setup[SETUP_PROTECTION_SWITCH_OFFSET] : 0;
  }
  PoolFree(Setup);
  return Switch;
}

// TRUE when the write would leave "Setup" with another protection switch
// than it holds. A deletion always does: the next boot would take the
// switch from the defaults.
BOOLEAN SwitchWouldChange(UINT32 Attributes, UINTN DataSize, const VOID *Data) {
  if (IsDeletionRequest(Attributes, DataSize)) return TRUE;
  const UINT8 *Bytes = (const UINT8 *)Data;
  const UINTN Offset = SETUP_PROTECTION_SWITCH_OFFSET;
  UINTN StoredSize = 0;
  UINT16 Stored = StoredSwitch(&StoredSize);
  UINT16 New = 0;
  if ((Attributes & EFI_VARIABLE_APPEND_WRITE) != 0 && Stored != kSwitchUnreadable) {
    // Appended bytes follow the stored ones.
    if (StoredSize > Offset) {
      New = Stored;
    } else if (DataSize > Offset - StoredSize) {
      New = Bytes[Offset - StoredSize];
    }
  } else if (DataSize > Offset) {
    New = Bytes[Offset];
  }
  if (Stored == kSwitchUnreadable) return New == 0;
  return New != Stored;
}

// The lock mailbox written with a lock: exactly the 8-byte value 1, as a
// whole value (an append would leave another value), and volatile: a
// non-volatile mailbox would be read back as locked at every request of
// every later boot, after every correct password too. (With runtime
// access the password hook refuses it.)
BOOLEAN IsMailboxLock(UINT32 Attributes, UINTN DataSize, const VOID *Data) {
  if ((Attributes & (EFI_VARIABLE_APPEND_WRITE | EFI_VARIABLE_NON_VOLATILE)) != 0 ||
      IsDeletionRequest(Attributes, DataSize) || DataSize != sizeof(UINT64) || Data == nullptr) {
    return FALSE;
  }
  UINT64 Value = 0;
  MemCopy(&Value, Data, sizeof(Value));
  return Value == 1;
}

BOOLEAN Exists(const CHAR16 *Name, const EFI_GUID *Guid) {
  const UINT8 *Data = nullptr;
  UINTN Size = 0;
  // A record whose value cannot be read is there all the same.
  return FindVariableData(Name, Guid, nullptr, &Data, &Size) != EFI_NOT_FOUND;
}

}  // namespace

EFI_STATUS EFIAPI OutsideCallersHandOver(const EFI_GUID *Protocol, VOID *Interface,
                                         EFI_HANDLE Handle) {
  ReadyToBootReached = TRUE;
  return EFI_SUCCESS;
}

BOOLEAN OutsideCallersUntrusted(VOID) { return ReadyToBootReached || RuntimeEntered; }

BOOLEAN OutsideCallerMayRead(const CHAR16 *Name, const EFI_GUID *Guid) {
  return OutsideCallersUntrusted() && IsBrowserState(Name, Guid) ? FALSE : TRUE;
}

BOOLEAN OutsideCallerMayCreate(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (Name == nullptr || Guid == nullptr) return TRUE;
  if (!MatchAnyFilter(EssentialVariableFilters, Name, Guid)) return TRUE;
  // The keys are enrolled by writes their own signatures and the mode
  // govern; the operating system creates the memory-overwrite lock.
  if (AuthVariableClass(Name, Guid) != AuthClassPrivate) return TRUE;
  return GuidEqual(Guid, &gEfiMemoryOverwriteControlDataGuid) ||
         GuidEqual(Guid, &gEfiMemoryOverwriteRequestControlLockGuid);
}

EFI_STATUS OutsideCallerWriteCheck(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                                   UINTN DataSize, const VOID *Data) {
  if (!OutsideCallersUntrusted() || Name == nullptr || Guid == nullptr) return EFI_SUCCESS;
  if (IsBrowserState(Name, Guid) || IsBoardControlVariable(Name, Guid) ||
      IsDefaultsVariable(Name, Guid)) {
    return EFI_WRITE_PROTECTED;
  }
  if (Is(Name, Guid, u"NvLockMailbox", &gNvLockMailboxGuid)) {
    return IsMailboxLock(Attributes, DataSize, Data) ? EFI_SUCCESS : EFI_WRITE_PROTECTED;
  }
  // Without a password too: switched off, the next boots would have no
  // lock and no guard, which no request can open from ready-to-boot on.
  if (Is(Name, Guid, u"Setup", &gSetupVariableGuid) && (DataSize == 0 || Data != nullptr) &&
      SwitchWouldChange(Attributes, DataSize, Data)) {
    return EFI_WRITE_PROTECTED;
  }
  if (!IsDeletionRequest(Attributes, DataSize) && !OutsideCallerMayCreate(Name, Guid) &&
      !Exists(Name, Guid)) {
    return EFI_WRITE_PROTECTED;
  }
  return EFI_SUCCESS;
}
