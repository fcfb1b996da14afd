#include "smm/handoff_import.h"

#include "services/set_variable.h"
#include "smm/startup.h"
#include "support/memory.h"
#include "support/services.h"
#include "support/state.h"
#include "support/tables.h"
#include "uefi/guids.h"
#include "uefi/hob.h"

namespace {

DRIVER_STATE const EFI_HOB_GUID_TYPE *sHandoffStore = nullptr;

const UINTN kNameBufferSize = 0xC000;
const UINTN kNameRecordFixed = 18;  // u16 length + vendor GUID
const UINT16 kVariableStartId = 0x55AA;
const UINT8 kStoreFormatted = 0x5A;
const UINT8 kStoreHealthy = 0xFE;
// Compared for equality, so a record with any other state value is stepped over, not imported.
const UINT8 kVariableAdded = 0x3F;
const UINTN kStoreHeaderSize = 28;

// Offsets from the start of a record. The start id, state and attributes sit at 0, 2 and 4 in both
// layouts, so they are not listed.
struct VariableLayout {
  UINTN NameSizeOffset;
  UINTN DataSizeOffset;
  UINTN GuidOffset;
  UINTN HeaderSize;  // the name follows
};
const VariableLayout kPlainLayout = {8, 12, 16, 32};
const VariableLayout kAuthenticatedLayout = {36, 40, 44, 60};

UINTN AlignUp4(UINTN Value) { return (Value + 3) & ~(UINTN)3; }

UINT32 Read32(const UINT8 *P) {
  UINT32 Value;
  MemCopy(&Value, P, sizeof(Value));
  return Value;
}

// The UTF-16 name at the start of a record's L bytes, bounded by them.
BOOLEAN SameRecordName(const UINT8 *A, UINTN LengthA, const UINT8 *B, UINTN LengthB) {
  // Both lengths bound the walk, and an odd last byte is ignored. A name with no terminator inside
  // both lengths matches nothing, not even an identical copy.
  for (UINTN i = 0; i + 1 < LengthA && i + 1 < LengthB; i += 2) {
    if (A[i] != B[i] || A[i + 1] != B[i + 1]) return FALSE;
    if (A[i] == 0 && A[i + 1] == 0) return TRUE;
  }
  return FALSE;
}

// Collects the name records of every variable-name HOB, once each, into
// "ZorPeiVarStr". Records that would not fit leave the variable unwritten.
VOID ImportNameRecords(VOID) {
  UINT8 *Buffer = nullptr;
  UINTN Used = 2;
  UINT16 Count = 0;
  VOID *Hob = GetHobList();
  while (Hob != nullptr && FindNextGuidHob(&gVariableNameHobGuid, &Hob) == EFI_SUCCESS) {
    if (Buffer == nullptr) {
      if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, kNameBufferSize, (VOID **)&Buffer))) {
        return;
      }
    }
    const EFI_HOB_GUID_TYPE *GuidHob = (const EFI_HOB_GUID_TYPE *)Hob;
    const UINT8 *Record = (const UINT8 *)GetGuidHobData(GuidHob);
    UINTN Available = GetGuidHobDataSize(GuidHob);
    if (Available < kNameRecordFixed) continue;
    UINT16 L;
    MemCopy(&L, Record, sizeof(L));
    UINTN RecordSize = kNameRecordFixed + L;
    if (RecordSize > Available) continue;  // a record longer than its HOB is not taken
    if (Used + RecordSize > kNameBufferSize) {
      gBS->FreePool(Buffer);
      return;
    }
    BOOLEAN Duplicate = FALSE;
    for (UINTN At = 2; At < Used && !Duplicate;) {
      UINT16 KnownL;
      MemCopy(&KnownL, Buffer + At, sizeof(KnownL));
      Duplicate =
          MemCompare(Buffer + At + 2, Record + 2, sizeof(EFI_GUID)) == 0 &&
          SameRecordName(Buffer + At + kNameRecordFixed, KnownL, Record + kNameRecordFixed, L);
      At += kNameRecordFixed + KnownL;
    }
    if (Duplicate) continue;
    MemCopy(Buffer + Used, Record, RecordSize);
    Used += RecordSize;
    Count++;
  }
  if (Buffer == nullptr) return;
  MemCopy(Buffer, &Count, sizeof(Count));
  ProcessSetVariable(u"ZorPeiVarStr", &gZorPeiVarStrGuid,
                     EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, Used, Buffer);
  gBS->FreePool(Buffer);
}

}  // namespace

VOID FindHandoffVariableStore(VOID) {
  sHandoffStore = nullptr;
  VOID *Hob = GetHobList();
  if (Hob != nullptr && FindNextGuidHob(&gEfiAuthenticatedVariableGuid, &Hob) == EFI_SUCCESS) {
    sHandoffStore = (const EFI_HOB_GUID_TYPE *)Hob;
    return;
  }
  // Restarts from the head of the list, so a plain store is found wherever it lies.
  Hob = GetHobList();
  if (Hob != nullptr && FindNextGuidHob(&gEfiVariableGuid, &Hob) == EFI_SUCCESS) {
    sHandoffStore = (const EFI_HOB_GUID_TYPE *)Hob;
  }
}

EFI_STATUS ImportHandoffVariables(VOID) {
  // Runs before any return below, so the names are collected even when there is no store.
  ImportNameRecords();

  if (sHandoffStore == nullptr) FindHandoffVariableStore();
  const EFI_HOB_GUID_TYPE *Hob = sHandoffStore;
  sHandoffStore = nullptr;
  if (Hob == nullptr) return EFI_NOT_FOUND;

  const UINT8 *Store = (const UINT8 *)GetGuidHobData(Hob);
  UINTN HobData = GetGuidHobDataSize(Hob);
  if (HobData < kStoreHeaderSize) return EFI_INVALID_PARAMETER;
  EFI_GUID Signature;
  MemCopy(&Signature, Store, sizeof(Signature));
  BOOLEAN Authenticated = GuidEqual(&Hob->Name, &gEfiAuthenticatedVariableGuid);
  if ((!GuidEqual(&Signature, &gEfiAuthenticatedVariableGuid) &&
       !GuidEqual(&Signature, &gEfiVariableGuid)) ||
      Store[20] != kStoreFormatted || Store[21] != kStoreHealthy) {
    return EFI_INVALID_PARAMETER;
  }
  const VariableLayout &Layout = Authenticated ? kAuthenticatedLayout : kPlainLayout;
  // The walk never leaves the HOB, whatever size the store header claims.
  UINTN End = AlignUp4(Read32(Store + 16));
  if (End > HobData) End = HobData;

  EFI_STATUS Result = EFI_SUCCESS;
  UINTN At = AlignUp4(kStoreHeaderSize);
  while (At + Layout.HeaderSize <= End) {
    const UINT8 *Header = Store + At;
    UINT16 StartId;
    MemCopy(&StartId, Header, sizeof(StartId));
    // Without the start id the size fields mean nothing, so there is no next record to step to.
    if (StartId != kVariableStartId) break;
    UINT8 State = Header[2];
    UINT32 Attributes = Read32(Header + 4);
    UINT32 NameSize = Read32(Header + Layout.NameSizeOffset);
    UINT32 DataSize = Read32(Header + Layout.DataSizeOffset);
    // An all-ones field marks the sizes as unusable. With both set to 0 the walk advances by the
    // header alone, and the name check below rejects the record.
    if (State == 0xFF || DataSize == 0xFFFFFFFFu || NameSize == 0xFFFFFFFFu ||
        Attributes == 0xFFFFFFFFu) {
      NameSize = 0;
      DataSize = 0;
    }
    UINTN NameAt = At + Layout.HeaderSize;
    // Added in 64 bits, so two large 32-bit sizes cannot wrap past the check.
    if ((UINT64)NameAt + NameSize + DataSize > End) break;
    const UINT8 *Name = Store + NameAt;
    // The name is passed on in place as a CHAR16 string, so it must be even in size and address
    // and end in a null. Other records are skipped.
    if (State == kVariableAdded && NameSize >= 2 && (NameSize & 1) == 0 &&
        Name[NameSize - 2] == 0 && Name[NameSize - 1] == 0 && ((UINTN)Name & 1) == 0) {
      EFI_GUID Guid;
      MemCopy(&Guid, Header + Layout.GuidOffset, sizeof(Guid));
      EFI_STATUS Status = ProcessSetVariable((const CHAR16 *)Name, &Guid, Attributes, DataSize,
                                             DataSize != 0 ? Name + NameSize : nullptr);
      // A failure does not stop the walk, and a later success does not clear it.
      if (EFI_ERROR(Status)) Result = Status;
    }
    // Data follows the name unpadded; only the next header is aligned. A plain record at 28 with a
    // 10-byte name and 5 data bytes ends at 75, so the next starts at 76.
    At = AlignUp4(NameAt + NameSize + DataSize);
  }
  return Result;
}
