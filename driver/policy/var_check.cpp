#include "policy/var_check.h"

#include "support/memory.h"
#include "support/pool.h"
#include "support/services.h"
#include "support/state.h"
#include "support/strings.h"
#include "uefi/guids.h"

namespace {

// One registered property, one pool block: GUID, record, then the name with
// its null. Entries are never removed.
typedef struct {
  EFI_GUID Guid;
  VAR_CHECK_VARIABLE_PROPERTY Property;
  // CHAR16 Name[] follows.
} VariablePropertyEntry;
// 16 bytes of GUID and 24 of property put the name at offset 40, which suits CHAR16 alignment;
// EntryName and the copy in SmmVariablePropertySet both reach it as Entry + 1.
static_assert(sizeof(VariablePropertyEntry) == 40, "entry header layout");

const CHAR16 *EntryName(const VariablePropertyEntry *Entry) { return (const CHAR16 *)(Entry + 1); }

// Both lists grow by this many slots at a time.
const UINTN kListGrowth = 8;

typedef struct {
  // The array holds pointers, so growing it moves only the slots: an entry, and a property pointer
  // FindVariableProperty gave out, keeps its address.
  VariablePropertyEntry **Entries;
  UINTN Count;
  UINTN Capacity;
} PropertyEntryList;

typedef struct {
  VAR_CHECK_SET_VARIABLE_CHECK_HANDLER *Handlers;
  UINTN Count;
  UINTN Capacity;
} CheckHandlerList;

// A "####" group: names of the pattern's length whose last four units are
// upper-case hexadecimal digits. The record takes effect once a property-set
// names the pattern itself.
typedef struct {
  const EFI_GUID *Guid;
  const CHAR16 *Pattern;
  VAR_CHECK_VARIABLE_PROPERTY Property;
} WildcardPropertyRow;

const UINTN kWildcardRows = 6;
const UINTN kWildcardDigits = 4;

DRIVER_STATE PropertyEntryList sPropertyEntryList = {nullptr, 0, 0};
DRIVER_STATE CheckHandlerList sCheckHandlerList = {nullptr, 0, 0};
DRIVER_STATE WildcardPropertyRow sWildcardPropertyTable[kWildcardRows] = {
    {&gEfiGlobalVariableGuid, u"Boot####", {}},
    {&gEfiGlobalVariableGuid, u"Driver####", {}},
    {&gEfiGlobalVariableGuid, u"SysPrep####", {}},
    {&gEfiGlobalVariableGuid, u"Key####", {}},
    {&gEfiGlobalVariableGuid, u"PlatformRecovery####", {}},
    {&gEfiHardwareErrorVariableGuid, u"HwErrRec####", {}},
};

// Written through the SMM exit-boot-services notification (or the event).
DRIVER_STATE VOID *sExitBootServicesRegistration = nullptr;
DRIVER_STATE EFI_EVENT sExitBootServicesEvent = nullptr;

const EFI_GUID kSetupGuid =
    EFI_GUID_INIT(0xEC87D643, 0xEBA4, 0x4BB5, 0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9);
const EFI_GUID kBoardInfoSetupGuid =
    EFI_GUID_INIT(0x1E785E1A, 0x8EC4, 0x49E4, 0x82, 0x75, 0xFB, 0xBD, 0xED, 0xED, 0x18, 0xE7);
const EFI_GUID kCpuSetupGuid =
    EFI_GUID_INIT(0xB08F97FF, 0xE6E8, 0x4193, 0xA9, 0x97, 0x5E, 0x9E, 0x9B, 0x0A, 0xDB, 0x32);
const EFI_GUID kSecureBootEnableGuid =
    EFI_GUID_INIT(0xF0A30BC7, 0xAF08, 0x4556, 0x99, 0xC4, 0x00, 0x10, 0x09, 0xC9, 0x3A, 0x44);

typedef struct {
  const EFI_GUID *Guid;
  const CHAR16 *Name;
} ProtectedSetupVariable;

// Read-only for untrusted requests once boot services have been exited.
const ProtectedSetupVariable RuntimeProtectedSetupVariables[] = {
    {&kSetupGuid, u"SetupVolatileData"},       {&kSetupGuid, u"InitSetupVariable"},
    {&kSetupGuid, u"SetupCpuFeatures"},        {&kBoardInfoSetupGuid, u"BoardInfoSetup"},
    {&kCpuSetupGuid, u"CpuSetupVolatileData"}, {&kSecureBootEnableGuid, u"SecureBootEnable"},
};

BOOLEAN NameEqual(const CHAR16 *A, const CHAR16 *B) {
  return WideStrNCompare(A, B, STRING_MAX_LENGTH) == 0;
}

BOOLEAN IsUpperHexDigit(CHAR16 Unit) {
  return (Unit >= u'0' && Unit <= u'9') || (Unit >= u'A' && Unit <= u'F');
}

// Name has the pattern's length, its leading units and four upper-case
// hexadecimal digits where the pattern has "####".
BOOLEAN MatchesWildcard(const CHAR16 *Name, const CHAR16 *Pattern) {
  UINTN PatternLength = WideStrNLength(Pattern, STRING_MAX_LENGTH);
  // Looking one unit past the pattern's length exposes a longer name without scanning all of it:
  // against the 8 units of Boot####, Boot00012 measures 9 and fails. Boot001A goes on to the digit
  // test and passes, Boot001a fails there.
  if (WideStrNLength(Name, PatternLength + 1) != PatternLength) return FALSE;
  UINTN Prefix = PatternLength - kWildcardDigits;
  if (MemCompare(Name, Pattern, Prefix * sizeof(CHAR16)) != 0) return FALSE;
  for (UINTN Index = Prefix; Index < PatternLength; Index++) {
    if (!IsUpperHexDigit(Name[Index])) return FALSE;
  }
  return TRUE;
}

// Grows a pointer-sized slot array by kListGrowth slots (new slots zeroed).
// On failure the old array and capacity are untouched.
EFI_STATUS GrowSlots(VOID **Array, UINTN *Capacity, UINTN SlotSize) {
  // Rearranged from (Capacity + 8) * SlotSize so that the test itself does not multiply; it keeps
  // both byte counts passed to PoolReallocate from wrapping.
  if (*Capacity > ((UINTN)-1) / SlotSize - kListGrowth) return EFI_OUT_OF_RESOURCES;
  UINTN NewCapacity = *Capacity + kListGrowth;
  VOID *Grown = PoolReallocate(*Capacity * SlotSize, NewCapacity * SlotSize, *Array);
  if (Grown == nullptr) return EFI_OUT_OF_RESOURCES;
  *Array = Grown;
  *Capacity = NewCapacity;
  return EFI_SUCCESS;
}

EFI_STATUS AppendPropertyEntry(VariablePropertyEntry *Entry) {
  PropertyEntryList &List = sPropertyEntryList;
  if (List.Count == List.Capacity) {
    // GrowSlots writes through a VOID **, so a local carries the array pointer and is stored back
    // after success; the capacity is updated in place.
    VOID *Array = List.Entries;
    EFI_STATUS Status = GrowSlots(&Array, &List.Capacity, sizeof(*List.Entries));
    if (EFI_ERROR(Status)) return Status;
    List.Entries = (VariablePropertyEntry **)Array;
  }
  List.Entries[List.Count++] = Entry;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetSetupLockArmed(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  SetupLockArmed = TRUE;
  return EFI_SUCCESS;
}

VOID EFIAPI SetSetupLockArmedEvent(EFI_EVENT Event, VOID *Context) { SetupLockArmed = TRUE; }

}  // namespace

DRIVER_STATE BOOLEAN VarCheckLocked = FALSE;
DRIVER_STATE BOOLEAN SetupLockArmed = FALSE;

const EDKII_SMM_VAR_CHECK_PROTOCOL gSmmVarCheckProtocol = {
    SmmRegisterSetVariableCheckHandler, SmmVariablePropertySet, SmmVariablePropertyGet};

// Returns a pointer into live storage, which SmmVariablePropertySet overwrites through. A group
// row comes back even while its record is unset, so a caller that reads the record must test
// Revision first.
VAR_CHECK_VARIABLE_PROPERTY *FindVariableProperty(const CHAR16 *Name, const EFI_GUID *Guid,
                                                  BOOLEAN Wildcard) {
  if (Name == nullptr || Guid == nullptr) return nullptr;
  for (UINTN Index = 0; Index < sPropertyEntryList.Count; Index++) {
    VariablePropertyEntry *Entry = sPropertyEntryList.Entries[Index];
    if (GuidEqual(&Entry->Guid, Guid) && NameEqual(EntryName(Entry), Name)) {
      return &Entry->Property;
    }
  }
  for (UINTN Index = 0; Index < kWildcardRows; Index++) {
    WildcardPropertyRow *Row = &sWildcardPropertyTable[Index];
    if (!GuidEqual(Row->Guid, Guid)) continue;
    // The literal comparison is needed with Wildcard on as well: '#' is no hexadecimal digit, so
    // the text Boot#### does not match its own pattern.
    if ((Wildcard && MatchesWildcard(Name, Row->Pattern)) || NameEqual(Name, Row->Pattern)) {
      return &Row->Property;
    }
  }
  return nullptr;
}

EFI_STATUS AppendCheckHandler(VAR_CHECK_SET_VARIABLE_CHECK_HANDLER Handler) {
  if (Handler == nullptr) return EFI_INVALID_PARAMETER;
  CheckHandlerList &List = sCheckHandlerList;
  if (List.Count == List.Capacity) {
    VOID *Array = List.Handlers;
    EFI_STATUS Status = GrowSlots(&Array, &List.Capacity, sizeof(*List.Handlers));
    if (EFI_ERROR(Status)) return Status;
    List.Handlers = (VAR_CHECK_SET_VARIABLE_CHECK_HANDLER *)Array;
  }
  // The position in the array is the calling order in CheckSetVariable; nothing here sorts or
  // removes handlers.
  List.Handlers[List.Count++] = Handler;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmRegisterSetVariableCheckHandler(VAR_CHECK_SET_VARIABLE_CHECK_HANDLER Handler) {
  if (Handler == nullptr) return EFI_INVALID_PARAMETER;
  if (VarCheckLocked) return EFI_ACCESS_DENIED;
  return AppendCheckHandler(Handler);
}

EFI_STATUS EFIAPI SmmVariablePropertySet(const CHAR16 *Name, const EFI_GUID *Guid,
                                         const VAR_CHECK_VARIABLE_PROPERTY *Property) {
  if (Name == nullptr || Name[0] == 0 || Guid == nullptr || Property == nullptr ||
      Property->Revision != VAR_CHECK_VARIABLE_PROPERTY_REVISION) {
    return EFI_INVALID_PARAMETER;
  }
  if (VarCheckLocked) return EFI_ACCESS_DENIED;

  // Wildcard is off so that setting Boot0001 creates an entry of its own; with it on, the call
  // would find the Boot#### row and change the whole group.
  VAR_CHECK_VARIABLE_PROPERTY *Stored = FindVariableProperty(Name, Guid, FALSE);
  if (Stored != nullptr) {
    MemCopy(Stored, Property, sizeof(*Stored));
    return EFI_SUCCESS;
  }

  // A name without a null within the string bound is not a name.
  UINTN Length = WideStrNLength(Name, STRING_MAX_LENGTH);
  if (Length == STRING_MAX_LENGTH) return EFI_INVALID_PARAMETER;
  // For Boot0001 this is (8 + 1) * 2 = 18 bytes, which makes a block of 40 + 18 = 58.
  UINTN NameBytes = (Length + 1) * sizeof(CHAR16);
  VariablePropertyEntry *Entry =
      (VariablePropertyEntry *)PoolAllocate(sizeof(VariablePropertyEntry) + NameBytes);
  if (Entry == nullptr) return EFI_OUT_OF_RESOURCES;
  // Also supplies the name's null, because the name copy below takes Length units without it.
  MemZero(Entry, sizeof(VariablePropertyEntry) + NameBytes);
  MemCopy(&Entry->Guid, Guid, sizeof(Entry->Guid));
  MemCopy(&Entry->Property, Property, sizeof(Entry->Property));
  MemCopy(Entry + 1, Name, Length * sizeof(CHAR16));
  EFI_STATUS Status = AppendPropertyEntry(Entry);
  // The list owns the entry only after a successful append; until then it has to be freed here.
  if (EFI_ERROR(Status)) PoolFree(Entry);
  return Status;
}

EFI_STATUS EFIAPI SmmVariablePropertyGet(const CHAR16 *Name, const EFI_GUID *Guid,
                                         VAR_CHECK_VARIABLE_PROPERTY *Property) {
  if (Name == nullptr || Name[0] == 0 || Guid == nullptr || Property == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const VAR_CHECK_VARIABLE_PROPERTY *Stored = FindVariableProperty(Name, Guid, TRUE);
  if (Stored == nullptr || Stored->Revision != VAR_CHECK_VARIABLE_PROPERTY_REVISION) {
    return EFI_NOT_FOUND;
  }
  MemCopy(Property, Stored, sizeof(*Property));
  return EFI_SUCCESS;
}

EFI_STATUS CheckSetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                            UINTN DataSize, const VOID *Data, CheckSource Source) {
  if (!VarCheckLocked) return EFI_SUCCESS;

  const VAR_CHECK_VARIABLE_PROPERTY *Property = FindVariableProperty(Name, Guid, TRUE);
  if (Property != nullptr && Property->Revision == VAR_CHECK_VARIABLE_PROPERTY_REVISION) {
    // Tested ahead of the deletion case, so an untrusted request cannot delete a read-only
    // variable either.
    if (Source != CheckSourceTrusted &&
        (Property->Property & VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY) != 0) {
      return EFI_WRITE_PROTECTED;
    }
    // Attributes of 0 mean deletion whatever the size. A size of 0 does too, unless the append bit
    // is set: that is an append of nothing, and the attribute rule still applies to it.
    BOOLEAN Deletion =
        Attributes == 0 || (DataSize == 0 && (Attributes & EFI_VARIABLE_APPEND_WRITE) == 0);
    if (!Deletion) {
      // The append bit is masked out of the request: a property with attributes 7 accepts 7 and
      // 0x47 but not 3.
      if (Property->Attributes != 0 &&
          Property->Attributes != (Attributes & ~EFI_VARIABLE_APPEND_WRITE)) {
        return EFI_INVALID_PARAMETER;
      }
      // The bounds apply to this request's payload, so an append is measured by the piece it adds,
      // not by the resulting variable.
      if (DataSize != 0 && (DataSize < Property->MinSize || DataSize > Property->MaxSize)) {
        return EFI_INVALID_PARAMETER;
      }
    }
  }

  for (UINTN Index = 0; Index < sCheckHandlerList.Count; Index++) {
    EFI_STATUS Status = sCheckHandlerList.Handlers[Index](Name, Guid, Attributes, DataSize, Data);
    // Handlers are not told the source, so the exemption for trusted requests is made here. It
    // skips just this verdict: the remaining handlers run, and any other error still stops the
    // write.
    if (Status == EFI_WRITE_PROTECTED && Source == CheckSourceTrusted) continue;
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS LockVariableCheck(VOID) {
  VarCheckLocked = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetupVariableRuntimeLock(const CHAR16 *Name, const EFI_GUID *Guid,
                                           UINT32 Attributes, UINTN DataSize, const VOID *Data) {
  if (!SetupLockArmed || Name == nullptr || Guid == nullptr) return EFI_SUCCESS;
  for (const ProtectedSetupVariable &Row : RuntimeProtectedSetupVariables) {
    // Size and attributes are not consulted, so a deletion is refused like any other write.
    if (GuidEqual(Row.Guid, Guid) && NameEqual(Row.Name, Name)) return EFI_WRITE_PROTECTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ArmSetupVariableLock(VOID) {
  if (gBS == nullptr) return EFI_NOT_READY;
  EFI_SMM_BASE2_PROTOCOL *SmmBase = nullptr;
  BOOLEAN InSmram = FALSE;
  // The order of the tests matters: SmmBase is used only after a successful lookup, and InSmram
  // counts only when InSmm succeeded. A failure along the way falls through to the event.
  if (!EFI_ERROR(gBS->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr, (VOID **)&SmmBase)) &&
      SmmBase != nullptr && !EFI_ERROR(SmmBase->InSmm(SmmBase, &InSmram)) && InSmram &&
      gSmst != nullptr) {
    return gSmst->SmmRegisterProtocolNotify(&gEdkiiSmmExitBootServicesProtocolGuid,
                                            SetSetupLockArmed, &sExitBootServicesRegistration);
  }
  return gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SetSetupLockArmedEvent, nullptr,
                            &gEfiEventExitBootServicesGuid, &sExitBootServicesEvent);
}
