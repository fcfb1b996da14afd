#include "services/defaults.h"

#include "services/validate.h"
#include "store/scratch_pool.h"
#include "store/store.h"
#include "support/memory.h"
#include "support/strings.h"
#include "uefi/guids.h"

namespace {

struct ImageCheck {
  StoreDescriptor New;
  StoreDescriptor Current;
  CHAR16 *NameBuffer;
  UINT8 *NewValue;
  UINT8 *CurrentValue;
  UINTN BufferSize;
  INT64 SizeChange;  // new image size minus current image size, still to explain
  SetVariableCaller Caller;
};

// The checked variable as Image holds it, into Value; an image that does
// not hold it is refused.
EFI_STATUS ReadImageVariable(ImageCheck *Check, const EFI_GUID *Guid, StoreDescriptor *Image,
                             UINT8 *Value, UINT32 *Attributes, UINTN *Size) {
  *Size = Check->BufferSize;
  EFI_STATUS Status =
      LookupAndReadVariable(Check->NameBuffer, Guid, Attributes, Size, Value, Image, nullptr);
  return Status == EFI_NOT_FOUND ? EFI_ACCESS_DENIED : Status;
}

// One variable of the new image against the current image.
EFI_STATUS CheckVariable(ImageCheck *Check, const EFI_GUID *Guid) {
  UINT32 NewAttributes = 0;
  UINTN NewSize = 0;
  EFI_STATUS Status =
      ReadImageVariable(Check, Guid, &Check->New, Check->NewValue, &NewAttributes, &NewSize);
  if (EFI_ERROR(Status)) return Status;

  Status = ValidateSetVariable(Check->NameBuffer, Guid, NewAttributes, NewSize, Check->NewValue,
                               Check->Caller);
  BOOLEAN Protected = Status == EFI_WRITE_PROTECTED;
  if (EFI_ERROR(Status) && !Protected) return EFI_ACCESS_DENIED;

  UINT32 CurrentAttributes = 0;
  UINTN CurrentSize = 0;
  Status = ReadImageVariable(Check, Guid, &Check->Current, Check->CurrentValue, &CurrentAttributes,
                             &CurrentSize);
  if (EFI_ERROR(Status)) return Status;

  if (NewSize != CurrentSize) {
    INT64 Difference = (INT64)NewSize - (INT64)CurrentSize;
    if (!GuidEqual(Guid, &gEfiGlobalVariableGuid) ||
        !WideStrEqual(Check->NameBuffer, u"PlatformLang") || Difference != Check->SizeChange) {
      return EFI_ACCESS_DENIED;
    }
    Check->SizeChange = 0;
  }
  if (NewAttributes != CurrentAttributes) return EFI_ACCESS_DENIED;
  if (Protected && MemCompare(Check->NewValue, Check->CurrentValue, NewSize) != 0) {
    return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

// One variable of a first image, which has no current image to be held
// against: it must pass as a request of the writer's caller outright (a
// write-protected variable has no value to stay equal to) and carry no
// authenticated-write attribute, whose time stamps and signer identities
// no one would have verified.
EFI_STATUS CheckFirstImageVariable(ImageCheck *Check, const EFI_GUID *Guid) {
  UINT32 Attributes = 0;
  UINTN Size = 0;
  EFI_STATUS Status =
      ReadImageVariable(Check, Guid, &Check->New, Check->NewValue, &Attributes, &Size);
  if (EFI_ERROR(Status)) return Status;
  if ((Attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                     EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) != 0) {
    return EFI_ACCESS_DENIED;
  }
  Status = ValidateSetVariable(Check->NameBuffer, Guid, Attributes, Size, Check->NewValue,
                               Check->Caller);
  return EFI_ERROR(Status) ? EFI_ACCESS_DENIED : EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ValidateDefaultsImage(const CHAR16 *Name, UINTN DataSize, const VOID *Data,
                                 SetVariableCaller Caller) {
  ImageCheck Check;
  MemZero(&Check, sizeof(Check));
  Check.New.StoreBase = (UINT8 *)Data;
  Check.New.StoreSize = DataSize;
  Check.New.StoreFlags = STORE_FLAGS_DEFAULTS;
  ResetStoreView(&Check.New);
  if (gStoreSet.MainStore == nullptr) return EFI_NOT_FOUND;
  const BOOLEAN First = OpenDefaultsStore(Name, gStoreSet.MainStore, &Check.Current) == nullptr;
  Check.SizeChange = First ? 0 : (INT64)Check.New.StoreSize - (INT64)Check.Current.StoreSize;
  Check.Caller = Caller;

  // Every buffer is as large as the new image, so any name or value in it
  // fits (and an image too small to hold a name holds no variable).
  Check.BufferSize = DataSize < sizeof(CHAR16) ? sizeof(CHAR16) : DataSize;
  Check.NameBuffer = (CHAR16 *)ScratchTake(Check.BufferSize);
  Check.NewValue = (UINT8 *)ScratchTake(Check.BufferSize);
  Check.CurrentValue = (UINT8 *)ScratchTake(Check.BufferSize);
  if (Check.NameBuffer == nullptr || Check.NewValue == nullptr || Check.CurrentValue == nullptr) {
    ScratchRelease(Check.CurrentValue);
    ScratchRelease(Check.NewValue);
    ScratchRelease(Check.NameBuffer);
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_GUID Guid;
  MemZero(&Guid, sizeof(Guid));
  Check.NameBuffer[0] = 0;
  EFI_STATUS Status;
  for (;;) {
    UINTN NameSize = Check.BufferSize;
    Status = NextNameInStore(&NameSize, Check.NameBuffer, &Guid, &Check.New);
    if (EFI_ERROR(Status)) break;
    Status = First ? CheckFirstImageVariable(&Check, &Guid) : CheckVariable(&Check, &Guid);
    if (EFI_ERROR(Status)) break;
  }
  if (Status == EFI_NOT_FOUND) Status = EFI_SUCCESS;
  ScratchRelease(Check.CurrentValue);
  ScratchRelease(Check.NewValue);
  ScratchRelease(Check.NameBuffer);
  if (Check.SizeChange != 0) return EFI_ACCESS_DENIED;
  return Status;
}
