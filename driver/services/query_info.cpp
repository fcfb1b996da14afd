#include "services/query_info.h"

#include "store/census.h"
#include "store/quota.h"
#include "store/store.h"
#include "store/store_write.h"

namespace {

// Every write keeps this many bytes free below the GUID table.
const INT64 kWriterMargin = 26;
const INT64 kLargestRecordData = 0xFFFF;

}  // namespace

EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                    UINT64 *RemainingVariableStorageSize,
                                    UINT64 *MaximumVariableSize) {
  return QueryVariableInfoFor(Attributes, MaximumVariableStorageSize,
                              RemainingVariableStorageSize, MaximumVariableSize, TRUE);
}

EFI_STATUS QueryVariableInfoFor(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                UINT64 *RemainingVariableStorageSize,
                                UINT64 *MaximumVariableSize, BOOLEAN Firmware) {
  if (Attributes == 0 || (Attributes & ~0x7Fu) != 0 || Attributes == EFI_VARIABLE_NON_VOLATILE ||
      ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 &&
       (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) ||
      MaximumVariableStorageSize == nullptr || RemainingVariableStorageSize == nullptr ||
      MaximumVariableSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  StoreDescriptor *Store =
      (Attributes & EFI_VARIABLE_NON_VOLATILE) ? gStoreSet.MainStore : gStoreSet.VolatileStore;
  if (Store == nullptr) return EFI_NOT_READY;

  // What a compaction would leave, less the GuidTable entry a new vendor
  // GUID would take: the store's census, taken again (a copy, which needs
  // a free scratch slot) only after a compaction or a change outside the
  // write path.
  CompactionMeasure Compacted;
  EFI_STATUS Status = StoreCensus(Store, &Compacted);
  if (EFI_ERROR(Status)) return Status;
  UINT64 Room = Firmware ? Compacted.FreeBytes : QuotaRoom(Store, &Compacted);
  INT64 Remaining = (INT64)Room - 16;
  if (Remaining < 0) Remaining = 0;
  INT64 Largest = (Remaining < kLargestRecordData ? Remaining : kLargestRecordData) - kWriterMargin;
  *MaximumVariableStorageSize = Store->StoreSize;
  *RemainingVariableStorageSize = (UINT64)Remaining;
  *MaximumVariableSize = Largest < 0 ? 0 : (UINT64)Largest;
  return EFI_SUCCESS;
}
