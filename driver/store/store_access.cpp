// The seam between the engine and the stores' access operations: every
// range is checked here, once, against the store it belongs to.
#include "store/store_access.h"

#include "store/store.h"

namespace {

// The image of Store as [Base, Base + Size): FALSE when it has no base or
// runs past the end of the address space.
BOOLEAN ImageBounds(const StoreDescriptor *Store, UINTN *Base, UINTN *Size) {
  if (Store == nullptr || Store->StoreBase == nullptr) return FALSE;
  *Base = (UINTN)Store->StoreBase;
  *Size = (UINTN)Store->StoreSize;
  return (UINT64)*Size == Store->StoreSize && *Size <= ~(UINTN)0 - *Base;
}

// The store's table when [Address, Address + Length) may be handed to it.
StoreAccessOps *OpsForRange(StoreDescriptor *Store, const VOID *Address, UINTN Length) {
  if (Store == nullptr || Store->AccessOps == nullptr) return nullptr;
  return StoreRangeInImage(Store, Address, Length) ? Store->AccessOps : nullptr;
}

// The store's table for a whole-store call, or the status that refuses it.
EFI_STATUS OpsForImage(StoreDescriptor *Store, StoreAccessOps **Ops) {
  *Ops = Store != nullptr ? Store->AccessOps : nullptr;
  if (*Ops == nullptr) return EFI_UNSUPPORTED;
  UINTN Base = 0;
  UINTN Size = 0;
  return ImageBounds(Store, &Base, &Size) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

}  // namespace

BOOLEAN StoreRangeInImage(const StoreDescriptor *Store, const VOID *Address, UINTN Length) {
  UINTN Base = 0;
  UINTN Size = 0;
  if (!ImageBounds(Store, &Base, &Size)) return FALSE;
  UINTN At = (UINTN)Address;
  return At >= Base && At - Base <= Size && Length <= Size - (At - Base);
}

BOOLEAN StoreBeginWrite(StoreDescriptor *Store, VOID *Address, UINTN Length) {
  StoreAccessOps *Ops = OpsForRange(Store, Address, Length);
  return Ops != nullptr && Ops->BeginWrite(Ops, Address, Length);
}

BOOLEAN StoreEndWrite(StoreDescriptor *Store, VOID *Address, UINTN Length) {
  StoreAccessOps *Ops = OpsForRange(Store, Address, Length);
  return Ops != nullptr && Ops->EndWrite(Ops, Address, Length);
}

BOOLEAN StoreEraseRange(StoreDescriptor *Store, VOID *Address, UINTN Length) {
  StoreAccessOps *Ops = OpsForRange(Store, Address, Length);
  return Ops != nullptr && Ops->EraseRange(Ops, Address, Length);
}

BOOLEAN StoreWrite(StoreDescriptor *Store, VOID *Address, UINTN Length, const VOID *Source) {
  StoreAccessOps *Ops = OpsForRange(Store, Address, Length);
  return Ops != nullptr && Ops->Write(Ops, Address, Length, Source);
}

EFI_STATUS StoreEraseStore(StoreDescriptor *Store) {
  StoreAccessOps *Ops = nullptr;
  EFI_STATUS Status = OpsForImage(Store, &Ops);
  if (EFI_ERROR(Status)) return Status;
  return Ops->EraseStore(Ops, Store->StoreBase, (UINTN)Store->StoreSize);
}

EFI_STATUS StoreCompleteUpdate(StoreDescriptor *Store, BOOLEAN Failed) {
  StoreAccessOps *Ops = nullptr;
  EFI_STATUS Status = OpsForImage(Store, &Ops);
  if (EFI_ERROR(Status)) return Status;
  return Ops->CompleteStoreUpdate(Ops, Failed, Store->StoreBase);
}

EFI_STATUS StoreVerify(StoreDescriptor *Store) {
  StoreAccessOps *Ops = nullptr;
  EFI_STATUS Status = OpsForImage(Store, &Ops);
  if (EFI_ERROR(Status)) return Status;
  return Ops->VerifyStore(Ops, Store->StoreBase);
}

EFI_STATUS StoreReload(StoreDescriptor *Store, BOOLEAN NoRepair, UINT32 *HeaderLength) {
  StoreAccessOps *Ops = nullptr;
  EFI_STATUS Status = OpsForImage(Store, &Ops);
  if (EFI_ERROR(Status)) return Status;
  return Ops->ReloadStore(Ops, Store->StoreBase, (UINTN)Store->StoreSize, NoRepair, HeaderLength);
}
