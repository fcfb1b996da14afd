// The outside callers' share of a store and the reserve kept from them.
#include "store/quota.h"

#include "store/store_config.h"
#include "store/writer.h"
#include "support/memory.h"

namespace {

const UINT32 kAuthAttributes =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// A stored name is read for the filters up to this many characters; a
// longer one is given cut, which matches only rows of a whole GUID.
const UINTN kQuotaNameCharacters = 127;

UINT64 PercentOf(const StoreDescriptor *Store, UINT8 Percent) {
  return Store->StoreSize / 100 * Percent + Store->StoreSize % 100 * Percent / 100;
}

BOOLEAN Counted(const CHAR16 *Name, const EFI_GUID *Guid) {
  const StoreEngineConfig *Config = StoreEngineSettings();
  return Config->QuotaFilter != nullptr && Config->QuotaFilter(Config->QuotaContext, Name, Guid);
}

BOOLEAN Passes(CopyFilter Filter, const VOID *Context, const CHAR16 *Name, const EFI_GUID *Guid) {
  return Filter != nullptr && Filter(Context, Name, Guid);
}

// The part of BootReservePercent of the store that the boot room's
// variables do not hold (of BootBytes).
UINT64 BootRoomLeft(const StoreDescriptor *Store, UINT64 BootBytes) {
  UINT64 Room = PercentOf(Store, StoreEngineSettings()->BootReservePercent);
  return Room > BootBytes ? Room - BootBytes : 0;
}

BOOLEAN InBootRoom(const CHAR16 *Name, const EFI_GUID *Guid) {
  const StoreEngineConfig *Config = StoreEngineSettings();
  return Passes(Config->BootRoomFilter, Config->BootRoomContext, Name, Guid);
}

// Whether a write of Name/Guid whose record grows from Old to New bytes
// leaves what it must of Measure's free space; BootBefore tells whether
// the boot room held its old record. A write that needs to leave nothing
// is left to the write path, which finds whether it fits.
BOOLEAN RoomAdmits(const StoreDescriptor *Store, const CHAR16 *Name, const EFI_GUID *Guid,
                   const CompactionMeasure *Measure, UINT64 Old, UINT64 New, BOOLEAN BootBefore) {
  const StoreEngineConfig *Config = StoreEngineSettings();
  if (Passes(Config->KeyReserveFilter, Config->KeyReserveContext, Name, Guid)) return TRUE;
  UINT64 Reserve = PercentOf(Store, Config->KeyReservePercent);
  if (InBootRoom(Name, Guid)) {
    // Its old record's room is the boot room's again; the new one that
    // fits there takes nothing another caller is kept room for.
    UINT64 Held = Measure->BootBytes;
    if (BootBefore) Held = Held > Old ? Held - Old : 0;
    if (New <= BootRoomLeft(Store, Held)) return TRUE;
  } else if (!Passes(Config->BootReserveFilter, Config->BootReserveContext, Name, Guid)) {
    Reserve += BootRoomLeft(Store, Measure->BootBytes);
  }
  UINT64 Growth = New - Old;
  return Reserve == 0 || (Measure->FreeBytes >= Growth && Measure->FreeBytes - Growth >= Reserve);
}

// The record a compaction would write for the request's new value, and
// the GuidTable entry its GUID would add.
UINT64 NewRecordBytes(const StoreWriteRequest *Write, const StoreDescriptor *Store) {
  UINTN Characters = 0;
  BOOLEAN EightBit = TRUE;
  for (; Write->Name[Characters] != 0 && Characters <= RECORD_MAX_SIZE; Characters++) {
    if (Write->Name[Characters] > 0xFF) EightBit = FALSE;
  }
  BOOLEAN FullGuid =
      Write->WritableHead != nullptr && (Write->WritableHead->Flags & RECORD_FLAG_FULL_GUID) != 0;
  UINT64 Bytes = sizeof(NvarHeader) + (FullGuid ? sizeof(EFI_GUID) : 1) +
                 (EightBit ? Characters + 1 : 2 * (Characters + 1)) + (UINT64)Write->DataSize +
                 ((Write->Attributes & EFI_VARIABLE_APPEND_WRITE) != 0 ? Write->ExistingSize : 0) +
                 ((Write->Attributes & kAuthAttributes) != 0 ? TRAILER_SIZE_HEAD : 0);
  if (!FullGuid) {
    BOOLEAN Known = FALSE;
    for (UINTN Index = 0; Index < Store->GuidCount && Index < GUID_TABLE_MAX_ENTRIES; Index++) {
      if (MemCompare(Store->GuidTableTop - GUID_TABLE_ENTRY_SIZE * Index, Write->Guid,
                     sizeof(EFI_GUID)) == 0) {
        Known = TRUE;
        break;
      }
    }
    if (!Known) Bytes += GUID_TABLE_ENTRY_SIZE;
  }
  return Bytes;
}

}  // namespace

UINT8 QuotaClassesOfRecord(const NvarHeader *Head, const StoreDescriptor *Store) {
  // Volatile stores have no quota.
  const StoreEngineConfig *Config = StoreEngineSettings();
  if ((Config->QuotaFilter == nullptr && Config->BootRoomFilter == nullptr) || Head == nullptr ||
      Store == nullptr || (Store->StoreFlags & STORE_FLAG_NON_VOLATILE) == 0) {
    return 0;
  }
  UINTN Characters = 0;
  const UINT8 *Stored = RecordName(Head, nullptr, &Characters);
  const UINT8 *Guid = RecordGuid(Head, Store);
  if (Stored == nullptr || Guid == nullptr) return 0;
  CHAR16 Name[kQuotaNameCharacters + 1];
  UINTN Count = Characters < kQuotaNameCharacters ? Characters : kQuotaNameCharacters;
  for (UINTN Index = 0; Index < Count; Index++) Name[Index] = StoredNameChar(Head, Stored, Index);
  Name[Count] = 0;
  EFI_GUID Vendor;
  MemCopy(&Vendor, Guid, sizeof(Vendor));
  return (UINT8)((Counted(Name, &Vendor) ? QUOTA_CLASS_SHARE : 0) |
                 (InBootRoom(Name, &Vendor) ? QUOTA_CLASS_BOOT_ROOM : 0));
}

BOOLEAN QuotasBind(const StoreWriteRequest *Write, const StoreDescriptor *Store) {
  const StoreEngineConfig *Config = StoreEngineSettings();
  return Write != nullptr && !Write->Firmware && Store != nullptr &&
         (Store->StoreFlags & STORE_FLAG_NON_VOLATILE) != 0 &&
         (Config->KeyReservePercent != 0 || Config->BootReservePercent != 0 ||
          (Config->QuotaFilter != nullptr && Config->OutsideSharePercent != 0));
}

EFI_STATUS QuotaAdmits(const StoreWriteRequest *Write, const StoreDescriptor *Store,
                       const CompactionMeasure *Measure, const CensusShare *Before) {
  const StoreEngineConfig *Config = StoreEngineSettings();
  UINT64 Old = Before->Counted ? Before->Bytes : 0;
  UINT64 New = NewRecordBytes(Write, Store);
  if (New <= Old) return EFI_SUCCESS;
  if (!RoomAdmits(Store, Write->Name, Write->Guid, Measure, Old, New,
                  Before->Counted && Before->Boot)) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Config->OutsideSharePercent != 0 && Counted(Write->Name, Write->Guid)) {
    UINT64 Share = PercentOf(Store, Config->OutsideSharePercent);
    UINT64 Held = Before->Quota ? Measure->QuotaBytes - Old : Measure->QuotaBytes;
    if (Held > Share || New > Share - Held) return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

UINT64 QuotaRoom(const StoreDescriptor *Store, const CompactionMeasure *Measure) {
  const StoreEngineConfig *Config = StoreEngineSettings();
  UINT64 Room = Measure->FreeBytes;
  if ((Store->StoreFlags & STORE_FLAG_NON_VOLATILE) == 0) return Room;
  UINT64 Reserve =
      PercentOf(Store, Config->KeyReservePercent) + BootRoomLeft(Store, Measure->BootBytes);
  Room = Room > Reserve ? Room - Reserve : 0;
  if (Config->QuotaFilter != nullptr && Config->OutsideSharePercent != 0) {
    UINT64 Share = PercentOf(Store, Config->OutsideSharePercent);
    UINT64 Left = Share > Measure->QuotaBytes ? Share - Measure->QuotaBytes : 0;
    if (Left < Room) Room = Left;
  }
  return Room;
}
