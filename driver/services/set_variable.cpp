#include "services/set_variable.h"

#include "services/defaults.h"
#include "services/hook_lists.h"
#include "services/mor.h"
#include "services/shared_flags.h"
#include "services/service_parts.h"
#include "services/validate.h"
#include "store/image_changes.h"
#include "store/store.h"
#include "store/store_write.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/report.h"
#include "support/state.h"

DRIVER_STATE SharedImageInfo gSharedImages = {};
DRIVER_STATE BOOLEAN SyncStopped = FALSE;

namespace {

// What changed in each image since its copy was last refreshed.
DRIVER_STATE ImageChanges sMainChanges = {};
DRIVER_STATE ImageChanges sVolatileChanges = {};

// The bytes of a store's copy the boot-time half reads as the store: from
// the start to a little past the write cursor (the end mark of its walk),
// and the GuidTable at the end (at most 256 entries).
#define COPY_CURSOR_MARGIN 64u
#define COPY_GUID_TABLE_BYTES (256u * 16u)
// The most bytes of that part one refresh compares beside the bytes the
// write changed, so that a write costs the same at any store size and
// little more than its own bytes: a byte changed in the copy outside SMM is
// right again within as many writes as the part holds windows.
#define COPY_MEND_WINDOW 0x1000u

// Where the next refresh of each copy goes on comparing.
DRIVER_STATE UINTN sMainMendCursor = 0;
DRIVER_STATE UINTN sVolatileMendCursor = 0;

// Compares the bytes [From, From + Length) of the part the boot-time half
// reads, the two spans laid end to end, and writes those that differ.
VOID MendSpans(UINT8 *Copy, const UINT8 *Image, UINTN Used, UINTN Table, UINTN Size, UINTN From,
               UINTN Length) {
  if (From < Used) {
    UINTN Count = Used - From < Length ? Used - From : Length;
    MendCopy(Copy + From, Image + From, Count);
    From += Count;
    Length -= Count;
  }
  if (Length == 0) return;
  UINTN Offset = Table + (From - Used);
  if (Offset < Size)
    MendCopy(Copy + Offset, Image + Offset, Size - Offset < Length ? Size - Offset : Length);
}

// Brings the copy of Store up to its image: all of it the first time (and
// whenever the image moved or was rewritten as a whole); otherwise the
// bytes that changed since the last refresh, and then the part the
// boot-time half reads compared with the image and written only where it
// differs, so that a byte changed in the copy outside SMM heals. A part no
// larger than COPY_MEND_WINDOW is compared whole at every refresh (the
// byte is right again after the next write); a larger one a window at a
// time in turn, so that it heals within as many writes as the part holds
// windows. Free space past the part is left alone until records reach it.
VOID RefreshCopy(ImageChanges *Changes, UINT8 *Copy, const StoreDescriptor *Store, UINTN Size,
                 UINTN *MendCursor) {
  const UINT8 *Image = Store->StoreBase;
  if (!TracksImage(Changes, Image, Size) || Changes->Whole) {
    MemCopy(Copy, Image, Size);
    if (!TracksImage(Changes, Image, Size)) TrackImageChanges(Changes, Image, Size);
    ClearImageChanges(Changes);
    *MendCursor = 0;
    return;
  }
  for (UINT32 Index = 0; Index < Changes->Count; Index++) {
    const ImageChangeRange &Range = Changes->Ranges[Index];
    MemCopy(Copy + Range.Offset, Image + Range.Offset, Range.Length);
  }
  ClearImageChanges(Changes);
  UINTN Used = Size;
  if (Store->WriteCursor >= Image && (UINTN)(Store->WriteCursor - Image) < Size) {
    Used = (UINTN)(Store->WriteCursor - Image) + COPY_CURSOR_MARGIN;
    if (Used > Size) Used = Size;
  }
  UINTN Table = Size > COPY_GUID_TABLE_BYTES ? Size - COPY_GUID_TABLE_BYTES : 0;
  if (Table < Used) Table = Used;
  UINTN Part = Used + (Size - Table);
  if (Part <= COPY_MEND_WINDOW) {
    MendSpans(Copy, Image, Used, Table, Size, 0, Part);
    *MendCursor = 0;
    return;
  }
  UINTN From = *MendCursor < Part ? *MendCursor : 0;
  UINTN Length = Part - From < COPY_MEND_WINDOW ? Part - From : COPY_MEND_WINDOW;
  MendSpans(Copy, Image, Used, Table, Size, From, Length);
  if (Length < COPY_MEND_WINDOW)
    MendSpans(Copy, Image, Used, Table, Size, 0, COPY_MEND_WINDOW - Length);
  *MendCursor = Length < COPY_MEND_WINDOW ? COPY_MEND_WINDOW - Length : From + Length;
}

// The writable store that the attributes select.
StoreDescriptor *SelectedStore(UINT32 Attributes) {
  return (Attributes & EFI_VARIABLE_NON_VOLATILE) ? gStoreSet.MainStore : gStoreSet.VolatileStore;
}

// The service's rules on what the lookup found, and the choice of the
// store a new variable goes to.
EFI_STATUS AdmitWrite(StoreWriteRequest *Write) {
  UINT32 Attributes = Write->Attributes;
  BOOLEAN BootService = (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0;
  if (Write->WritableHead != nullptr) {
    if (InRuntimeMode() && (Write->WritableHead->Flags & RECORD_FLAG_RUNTIME) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    // A variable stays in its store: attributes that select another one are
    // refused (a deletion without boot-service access is not).
    if (BootService && SelectedStore(Attributes) != Write->WritableStore) {
      return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
  }
  // Only a read-only defaults store holds it, which stands for the main
  // store: a volatile write over it is refused.
  if (Write->Found && BootService && (Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  Write->Target = SelectedStore(Attributes);
  return EFI_SUCCESS;
}

// The service's own part of one write: the payload the verification may
// hand back as a copy of its own, freed once the write is done, and the
// request's caller, as whom a new defaults image is validated.
struct ServiceWrite {
  VOID *MergedCopy;
  SetVariableCaller Caller;
};

// The one place where a write is verified: authenticated variables (and
// requests) must carry a valid authentication descriptor; the payload then
// is what follows it, possibly shortened by an append merge.
EFI_STATUS VerifyWrite(StoreWriteRequest *Write) {
  ServiceWrite *Service = (ServiceWrite *)Write->Context;
  UINT32 Attributes = Write->Attributes;
  UINTN VerifiedSize = Write->DataSize;
  WriteVerification Verify = gVariableServiceParts.VerifyWrite;
  if (Verify == nullptr) return EFI_SUCCESS;
  WriteVerified Verified = WRITE_VERIFIED_STORE;
  EFI_STATUS Status =
      Verify(Write->Name, Write->Guid, &Attributes, &Write->Data, &VerifiedSize, Write->Existing,
             Write->ExistingSize, &Write->Trailer, &Service->MergedCopy, &Verified);
  if (EFI_ERROR(Status)) return Status;
  // The engine's rule answers EFI_ALREADY_STARTED for "no write, success".
  if (Verified == WRITE_VERIFIED_NOTHING) return EFI_ALREADY_STARTED;
  Write->DataSize = VerifiedSize;
  // A counter-based variable keeps its attribute, which requests may no
  // longer carry themselves.
  Write->Attributes |= Write->Trailer.InfoFlags & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
  return EFI_SUCCESS;
}

// The rules of the two defaults variables, and of deletions at runtime.
EFI_STATUS ScreenWrite(StoreWriteRequest *Write, UINT32 Kind) {
  BOOLEAN Defaults = IsDefaultsVariable(Write->Name, Write->Guid);
  if (Kind == STORE_WRITE_DELETE) {
    if (RuntimeEntered && (Write->Target->StoreFlags & STORE_FLAG_NON_VOLATILE) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    return Defaults ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
  }
  // A defaults image is tested before it is stored, the first one too.
  if (Defaults) {
    const ServiceWrite *Service = (const ServiceWrite *)Write->Context;
    return ValidateDefaultsImage(Write->Name, Write->DataSize, Write->Data, Service->Caller);
  }
  return EFI_SUCCESS;
}

const StoreWriteRules kServiceWriteRules = {AdmitWrite, VerifyWrite, ScreenWrite};

}  // namespace

BOOLEAN IsFirmwareRequest(const SetVariableRequest *Request) {
  return Request->Caller == SetVariableCallerSmmDriver || (!ReadyToBootReached && !RuntimeEntered);
}

EFI_STATUS WriteRequest(const SetVariableRequest *Request) {
  if (Request->DataSize > MAX_VARIABLE_DATA_SIZE) return EFI_OUT_OF_RESOURCES;
  // A direct caller's request is validated here; one that came down the
  // pipeline was validated before the hooks saw it, and nothing between
  // changes what validation reads.
  if (!Request->Validated) {
    EFI_STATUS Status = ValidateSetRequest(Request);
    if (EFI_ERROR(Status)) return Status;
  }

  ServiceWrite Service = {nullptr, Request->Caller};
  StoreWriteRequest Write;
  MemZero(&Write, sizeof(Write));
  Write.Name = Request->Name;
  Write.Guid = Request->Guid;
  Write.Attributes = Request->Attributes;
  Write.DataSize = Request->DataSize;
  Write.Data = Request->Data;
  Write.Context = &Service;
  Write.Firmware = IsFirmwareRequest(Request);
  EFI_STATUS Status = StoreWriteVariable(&Write, &kServiceWriteRules);
  if (Service.MergedCopy != nullptr) PoolFree(Service.MergedCopy);
  return Status;
}

EFI_STATUS WriteVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                         UINTN DataSize, const VOID *Data) {
  SetVariableRequest Request =
      MakeSetVariableRequest(Name, Guid, Attributes, DataSize, Data, SetVariableCallerService);
  return WriteRequest(&Request);
}

EFI_STATUS ProcessSetRequest(const SetVariableRequest *Caller) {
  const VariableServiceParts &Parts = gVariableServiceParts;
  if (Parts.WriteBracketEntry != nullptr) Parts.WriteBracketEntry();
  SetVariableRequest Request = *Caller;
  EFI_STATUS Status = EFI_SUCCESS;
  if (!Request.Validated) {
    Status = ValidateSetRequest(&Request);
    Request.Validated = !EFI_ERROR(Status);
  }
  if (Request.Validated &&
      RunSetVariableHooks(SetVariableHooks, &Request, &Status) == HOOK_DECLINED) {
    Status = WriteRequest(&Request);
  }
  RunSetVariablePostHooks(SetVariablePostHooks, &Request, Status);
  if (Parts.WriteBracketExit != nullptr) Parts.WriteBracketExit();
  return Status;
}

EFI_STATUS ProcessSetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                              UINTN DataSize, const VOID *Data) {
  SetVariableRequest Request =
      MakeSetVariableRequest(Name, Guid, Attributes, DataSize, Data, SetVariableCallerService);
  return ProcessSetRequest(&Request);
}

VOID SyncSharedImages(BOOLEAN CopyMain, BOOLEAN CopyVolatile) {
  const StoreDescriptor *Main = gStoreSet.MainStore;
  const StoreDescriptor *Volatile = gStoreSet.VolatileStore;
  UINT8 *Status = gSharedImages.StatusBytes;
  if (Status == nullptr || Main == nullptr || Volatile == nullptr) return;
  if (gSharedImages.MainImageSize != Main->StoreSize ||
      gSharedImages.VolatileImageSize != Volatile->StoreSize ||
      gSharedImages.MainHeaderLength != Main->HeaderLength) {
    SyncStopped = TRUE;
    Status[SHARED_STATUS_ABANDONED_BYTE] = 1;
    return;
  }
  // The refreshed bits are set before the copy that they announce.
  if (CopyMain) {
    Status[SHARED_STATUS_REFRESHED_BYTE] |= SHARED_REFRESHED_MAIN;
    RefreshCopy(&sMainChanges, gSharedImages.MainImageCopy, Main, Main->StoreSize,
                &sMainMendCursor);
  }
  if (CopyVolatile) {
    Status[SHARED_STATUS_REFRESHED_BYTE] |= SHARED_REFRESHED_VOLATILE;
    RefreshCopy(&sVolatileChanges, gSharedImages.VolatileImageCopy, Volatile,
                gSharedImages.VolatileImageSize, &sVolatileMendCursor);
  }
}

namespace {

EFI_STATUS SyncSetRequest(const SetVariableRequest *Request) {
  EFI_STATUS Status = ProcessSetRequest(Request);
  // A request a hook carried out counts as a success: it may have changed
  // a store.
  BOOLEAN (*CarriedOut)(EFI_STATUS) = gVariableServiceParts.CarriedOut;
  if ((EFI_ERROR(Status) && (CarriedOut == nullptr || !CarriedOut(Status))) || SyncStopped) {
    return Status;
  }
  // Before start-up has bound the copies there is nothing to refresh.
  if (gSharedImages.StatusBytes == nullptr) return Status;
  if (gSharedImages.StatusBytes[SHARED_STATUS_ABANDONED_BYTE] != 0) {
    SyncStopped = TRUE;
    return Status;
  }
  BOOLEAN Both = IsDeletionRequest(Request->Attributes, Request->DataSize);
  BOOLEAN NonVolatile = (Request->Attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  SyncSharedImages(Both || NonVolatile, Both || !NonVolatile);
  return Status;
}

}  // namespace

EFI_STATUS SetVariableAndSync(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                              UINTN DataSize, const VOID *Data) {
  SetVariableRequest Request =
      MakeSetVariableRequest(Name, Guid, Attributes, DataSize, Data, SetVariableCallerService);
  return SyncSetRequest(&Request);
}

EFI_STATUS SubmitSetVariable(const SetVariableRequest *Request) {
  SetVariableRequest Screened = *Request;
  EFI_STATUS Status = MorScreening(Screened.Name, Screened.Guid, Screened.Attributes,
                                   &Screened.DataSize, &Screened.Data);
  if (Status != EFI_UNSUPPORTED) return Status;
  return SyncSetRequest(&Screened);
}

EFI_STATUS EFIAPI SetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                              VOID *Data) {
  SetVariableRequest Request =
      MakeSetVariableRequest(Name, Guid, Attributes, DataSize, Data, SetVariableCallerService);
  return SubmitSetVariable(&Request);
}

EFI_STATUS EFIAPI SmmProtocolSetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes,
                                         UINTN DataSize, VOID *Data) {
  SetVariableRequest Request =
      MakeSetVariableRequest(Name, Guid, Attributes, DataSize, Data, SetVariableCallerSmmDriver);
  return SubmitSetVariable(&Request);
}
