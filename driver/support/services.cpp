/*
 * Binds the global table pointers and then brings up the pool, heap and reporting services in that
 * order. The tables come first because the range capture calls through gBS and PoolAllocate
 * through gSmst. A failed capture returns early with the tables already bound but heap and
 * reporting not yet set up.
 */
#include "support/services.h"

#include "support/heap.h"
#include "support/library_setup.h"
#include "support/pool.h"
#include "uefi/guids.h"

namespace {

// Reads the SMRAM map of EFI_SMM_ACCESS2_PROTOCOL into SMRAM pool memory and
// hands it to the pool. The map's buffer is freed straight to the SMRAM pool
// on failure, since IsInSmram cannot yet tell where it lies.
EFI_STATUS CaptureSmramRanges(VOID) {
  EFI_SMM_ACCESS2_PROTOCOL *Access = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiSmmAccess2ProtocolGuid, nullptr, (VOID **)&Access);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Access == nullptr || Access->GetCapabilities == nullptr) {
    return EFI_NOT_FOUND;
  }

  // A first call with no buffer is expected to fail with EFI_BUFFER_TOO_SMALL and give the map's
  // size.
  UINTN Size = 0;
  Status = Access->GetCapabilities(Access, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL || Size < sizeof(EFI_SMRAM_DESCRIPTOR)) {
    // Success, a warning or a map smaller than one descriptor becomes EFI_NOT_FOUND, so the caller
    // does not mistake it for a completed capture.
    return EFI_ERROR(Status) && Status != EFI_BUFFER_TOO_SMALL ? Status : EFI_NOT_FOUND;
  }
  EFI_SMRAM_DESCRIPTOR *Ranges = (EFI_SMRAM_DESCRIPTOR *)PoolAllocate(Size);
  if (Ranges == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The second call may change Size; the range count must not exceed what was allocated.
  UINTN Allocated = Size;
  Status = Access->GetCapabilities(Access, &Size, Ranges);
  if (EFI_ERROR(Status) || Size > Allocated || Size < sizeof(EFI_SMRAM_DESCRIPTOR)) {
    gSmst->SmmFreePool(Ranges);
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  PoolBindSmramRanges(Ranges, Size / sizeof(EFI_SMRAM_DESCRIPTOR));
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS SupportLibraryInitialize(EFI_SYSTEM_TABLE *SystemTable, EFI_SMM_SYSTEM_TABLE2 *Smst) {
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr || Smst == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  gSmst = Smst;

  EFI_STATUS Status = CaptureSmramRanges();
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // A null from PoolAllocate is passed on deliberately, marking the heap absent.
  HeapBindRegion(PoolAllocate(HEAP_REGION_SIZE));

  EFI_SMM_STATUS_CODE_PROTOCOL *StatusCode = nullptr;
  if (EFI_ERROR(gSmst->SmmLocateProtocol(&gEfiSmmStatusCodeProtocolGuid, nullptr,
                                         (VOID **)&StatusCode))) {
    StatusCode = nullptr;
  }
  ReportBindProtocol(StatusCode);
  return EFI_SUCCESS;
}
