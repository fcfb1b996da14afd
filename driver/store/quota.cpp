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

// What a write of Name/Guid must leave free after a compaction.
UINT64 KeptFree(const StoreDescriptor *Store, const CHAR16 *Name, const EFI_GUID *Guid) {
  const StoreEngineConfig *Config = StoreEngineSettings();
  if (Passes(Config->KeyReserveFilter, Config->KeyReserveContext, Name, Guid)) return 0;
  UINT64 Free = PercentOf(Store, Config->KeyReservePercent);
  if (Passes(Config->BootReserveFilter, Config->BootReserveContext, Name, Guid)) return Free;
  return Free + PercentOf(Store, Config->BootReservePercent);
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

BOOLEAN QuotaCountsRecord(const NvarHeader *Head, const StoreDescriptor *Store) {
  // Volatile stores have no quota.
  if (StoreEngineSettings()->QuotaFilter == nullptr || Head == nullptr || Store == nullptr ||
      (Store->StoreFlags & STORE_FLAG_NON_VOLATILE) == 0) {
    return FALSE;
  }
  UINTN Characters = 0;
  const UINT8 *Stored = RecordName(Head, nullptr, &Characters);
  const UINT8 *Guid = RecordGuid(Head, Store);
  if (Stored == nullptr || Guid == nullptr) return FALSE;
  CHAR16 Name[kQuotaNameCharacters + 1];
  UINTN Count = Characters < kQuotaNameCharacters ? Characters : kQuotaNameCharacters;
  for (UINTN Index = 0; Index < Count; Index++) Name[Index] = StoredNameChar(Head, Stored, Index);
  Name[Count] = 0;
  EFI_GUID Vendor;
  MemCopy(&Vendor, Guid, sizeof(Vendor));
  return Counted(Name, &Vendor);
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
  UINT64 Growth = New - Old;
  UINT64 Reserve = KeptFree(Store, Write->Name, Write->Guid);
  if (Reserve != 0 && (Measure->FreeBytes < Growth || Measure->FreeBytes - Growth < Reserve)) {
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
      PercentOf(Store, Config->KeyReservePercent) + PercentOf(Store, Config->BootReservePercent);
  Room = Room > Reserve ? Room - Reserve : 0;
  if (Config->QuotaFilter != nullptr && Config->OutsideSharePercent != 0) {
    UINT64 Share = PercentOf(Store, Config->OutsideSharePercent);
    UINT64 Left = Share > Measure->QuotaBytes ? Share - Measure->QuotaBytes : 0;
    if (Left < Room) Room = Left;
  }
  return Room;
}
