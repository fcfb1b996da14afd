#include "services/set_variable.h"

#include "services/copy_filters.h"
#include "services/defaults.h"
#include "services/hook_lists.h"
#include "services/mor.h"
#include "services/shared_flags.h"
#include "services/superio_bracket.h"
#include "services/validate.h"
#include "auth/auth_verify.h"
#include "store/compaction.h"
#include "store/name_cache.h"
#include "store/scratch_pool.h"
#include "store/store.h"
#include "store/writer.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/report.h"
#include "support/state.h"
#include "support/strings.h"

DRIVER_STATE SharedImageInfo gSharedImages = {};
DRIVER_STATE BOOLEAN SyncStopped = FALSE;

namespace {

// A store that compaction could not make room in gets no third attempt.
const UINTN kCompactionAttempts = 2;
// RecoverStore reloads a store at most this often within one write.
const UINTN kMaxReloads = 2;

BOOLEAN IsDeletion(UINT32 Attributes, UINTN DataSize) {
  return ((Attributes & EFI_VARIABLE_APPEND_WRITE) == 0 && DataSize == 0) ||
         (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0;
}

// The writable store that the attributes select.
StoreDescriptor *SelectedStore(UINT32 Attributes) {
  return (Attributes & EFI_VARIABLE_NON_VOLATILE) ? gStoreSet.MainStore : gStoreSet.VolatileStore;
}

UINTN NameSizeInBytes(const CHAR16 *Name) {
  return 2 * (WideStrNLength(Name, STRING_MAX_LENGTH) + 1);
}

// What one WriteVariable call knows about the variable it writes.
struct WriteContext {
  const CHAR16 *Name;
  const EFI_GUID *Guid;
  UINT32 Attributes;
  UINTN DataSize;  // the effective size: 0 for attributes 0
  const VOID *Data;

  BOOLEAN Found;
  UINTN NameLength;
  StoreDescriptor *VisibleStore;
  NvarHeader *VisibleHead;
  NvarHeader *VisibleTail;
  NvarHeader *WritableHead;
  NvarHeader *WritableTail;
  StoreDescriptor *WritableStore;

  StoreDescriptor *Target;
  const UINT8 *Existing;  // current value, when one is known
  UINTN ExistingSize;
  TrailerInfo Trailer;
};

// Steps 3 to 6 of a write: find the variable, check that the request may
// touch it, and choose the target store.
EFI_STATUS LocateVariable(WriteContext *Ctx) {
  MemZero(&Ctx->Trailer, sizeof(Ctx->Trailer));
  Ctx->Existing = nullptr;
  Ctx->ExistingSize = 0;
  Ctx->WritableHead = nullptr;
  Ctx->WritableTail = nullptr;
  Ctx->WritableStore = nullptr;
  Ctx->VisibleStore = nullptr;
  Ctx->VisibleHead = nullptr;
  Ctx->VisibleTail = nullptr;
  Ctx->NameLength = 0;
  Ctx->Found = LookupVariableInSet(Ctx->Name, Ctx->Guid, &Ctx->NameLength, &Ctx->VisibleStore,
                                   &Ctx->VisibleHead, &Ctx->VisibleTail, &Ctx->WritableHead,
                                   &Ctx->WritableTail, &Ctx->WritableStore);
  if (!Ctx->Found) {
    Ctx->WritableHead = nullptr;
    Ctx->Target = SelectedStore(Ctx->Attributes);
    return Ctx->Target == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  }
  UINTN Size = 0;
  if (Ctx->WritableHead != nullptr) {
    if (InRuntimeMode() && (Ctx->WritableHead->Flags & RECORD_FLAG_RUNTIME) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    if ((Ctx->Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0 &&
        SelectedStore(Ctx->Attributes) != Ctx->WritableStore) {
      return EFI_INVALID_PARAMETER;
    }
    // The lookup's name length is the visible head's; the writable head may
    // store the name in the other form.
    if (Ctx->WritableHead != Ctx->VisibleHead &&
        RecordName(Ctx->WritableHead, &Ctx->NameLength, nullptr) == nullptr) {
      return EFI_ABORTED;
    }
    CollectTrailerInfo(Ctx->WritableHead, Ctx->WritableStore, &Ctx->Trailer);
    Ctx->Existing = LatestDataOf(Ctx->WritableTail, Ctx->NameLength, Ctx->WritableStore, &Size);
    Ctx->Target = Ctx->WritableStore;
  } else {
    // Only a read-only defaults store holds it.
    if ((Ctx->Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0 &&
        (Ctx->Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    CollectTrailerInfo(Ctx->VisibleHead, Ctx->VisibleStore, &Ctx->Trailer);
    Ctx->Existing = LatestDataOf(Ctx->VisibleHead, Ctx->NameLength, Ctx->VisibleStore, &Size);
    Ctx->Target = SelectedStore(Ctx->Attributes);
    if (Ctx->Target == nullptr) return EFI_INVALID_PARAMETER;
  }
  Ctx->ExistingSize = Ctx->Existing != nullptr ? Size : 0;
  return EFI_SUCCESS;
}

// The second attempt keeps only the essential variables, so that a store
// filled by other variables never blocks those or a boot option: it is for
// a write of a variable that the essential filters keep, or of a boot
// option, and for no other. Any other request that does not fit is refused
// with nothing dropped.
BOOLEAN WorthSecondAttempt(const WriteContext *Ctx) {
  return MatchAnyFilter(EssentialVariableFilters, Ctx->Name, Ctx->Guid) ||
         IsBootOption(Ctx->Name, Ctx->Guid);
}

// Builds a fresh image of the target without the variable's old records,
// writes the request into it and writes the image back. Cause is the error
// that sent the request here (EFI_SUCCESS when the store was inconsistent).
EFI_STATUS CompactAndRetry(WriteContext *Ctx, EFI_STATUS Cause) {
  BOOLEAN Cleared = FALSE;
  if (Ctx->WritableHead != nullptr && (Ctx->WritableHead->Flags & RECORD_FLAG_VALID) != 0) {
    // In the SMRAM image only: the copy leaves the old value out, while the
    // backing keeps it until the write-back replaces the whole store.
    Ctx->WritableHead->Flags &= (UINT8)~RECORD_FLAG_VALID;
    Cleared = TRUE;
  }
  BOOLEAN Append = (Ctx->Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  EFI_STATUS Failure = EFI_OUT_OF_RESOURCES;
  for (UINTN Attempt = 1; Attempt <= kCompactionAttempts; Attempt++) {
    StoreDescriptor Fresh;
    MemZero(&Fresh, sizeof(Fresh));
    EFI_STATUS Status;
    if (Attempt == 1) {
      Status = CopyIntoFreshImage(Ctx->Target, nullptr, nullptr, &Fresh, nullptr);
    } else {
      Status = CopyIntoFreshImage(Ctx->Target, MatchAnyFilter, EssentialVariableFilters, &Fresh,
                                  CompactionCopyStep);
    }
    if (EFI_ERROR(Status)) {
      Failure = EFI_ERROR(Cause) ? Cause : Status;
      break;
    }
    Status = CreateVariableRecord(Ctx->Name, Ctx->Guid, Ctx->Attributes, Ctx->DataSize, Ctx->Data,
                                  &Fresh, nullptr, &Ctx->Trailer, Append ? Ctx->Existing : nullptr,
                                  Append ? Ctx->ExistingSize : 0);
    if (Status == EFI_SUCCESS) {
      // What the copy left out (the essential-only copy: what is not
      // essential; any copy: a variable whose data cannot be located) is
      // told once it is gone.
      UINTN DroppedSize = 0;
      UINT8 *Dropped = CollectDroppedVariables(Ctx->Target, &Fresh, 1, &DroppedSize);
      Status = WriteBackImage(Ctx->Target, &Fresh);
      ScratchRelease(Fresh.StoreBase);
      if (!EFI_ERROR(Status)) {
        ReportDroppedVariables(Dropped, DroppedSize);
        return Status;
      }
      if (Dropped != nullptr) PoolFree(Dropped);
      // The image has been rewritten: the old head's address no longer
      // holds it, and the recovery below reloads the store from its backing.
      Cleared = FALSE;
      Failure = Status;
      break;
    }
    ScratchRelease(Fresh.StoreBase);
    Failure = Status;
    if (Status != EFI_OUT_OF_RESOURCES || !WorthSecondAttempt(Ctx)) break;
  }
  if (Cleared) Ctx->WritableHead->Flags |= RECORD_FLAG_VALID;
  RecoverStore(Ctx->Target);
  return Failure;
}

VOID AfterDefaultsChanged(VOID) {
  RepointDefaultsStores();
  CacheRebuild();
}

EFI_STATUS DeleteVariable(WriteContext *Ctx, BOOLEAN Defaults) {
  if (Ctx->WritableHead == nullptr) return EFI_NOT_FOUND;
  if (RuntimeEntered && (Ctx->Target->StoreFlags & STORE_FLAG_NON_VOLATILE) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (Defaults) return EFI_WRITE_PROTECTED;
  EFI_STATUS Status = DeleteVariableRecord(Ctx->WritableHead, Ctx->Target);
  if (Status == EFI_SUCCESS && Ctx->VisibleStore == Ctx->Target) {
    CacheOnDelete(Ctx->Name, Ctx->Guid, Ctx->Target);
  }
  return Status;
}

EFI_STATUS CreateVariable(WriteContext *Ctx, BOOLEAN Consistent, BOOLEAN Defaults) {
  BOOLEAN Append = (Ctx->Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  if (Ctx->Existing != nullptr && !Append && Ctx->DataSize == Ctx->ExistingSize &&
      MemCompare(Ctx->Data, Ctx->Existing, Ctx->DataSize) == 0) {
    return EFI_SUCCESS;  // the same value as its default: nothing to write
  }
  if (!Consistent) return CompactAndRetry(Ctx, EFI_SUCCESS);
  NvarHeader *NewRecord = (NvarHeader *)Ctx->Target->WriteCursor;
  // An append over a default value appends to that value.
  EFI_STATUS Status = CreateVariableRecord(
      Ctx->Name, Ctx->Guid, Ctx->Attributes, Ctx->DataSize, Ctx->Data, Ctx->Target, nullptr,
      &Ctx->Trailer, Append ? Ctx->Existing : nullptr, Append ? Ctx->ExistingSize : 0);
  if (Status == EFI_SUCCESS) {
    if (Defaults) {
      AfterDefaultsChanged();
    } else if (!Ctx->Found) {
      CacheInsert(NewRecord, Ctx->Target);
    } else if (StoreSetIndexOf(Ctx->Target) < StoreSetIndexOf(Ctx->VisibleStore)) {
      // The new record comes before the default that was visible, in any
      // set order: it is now the visible occurrence.
      CacheUpsert(NewRecord, Ctx->Target);
    }
  }
  return Status;
}

EFI_STATUS UpdateVariable(WriteContext *Ctx, BOOLEAN Consistent, BOOLEAN Defaults) {
  if (Defaults) {
    EFI_STATUS Status = ValidateDefaultsImage(Ctx->Name, Ctx->DataSize, Ctx->Data);
    if (EFI_ERROR(Status)) return Status;
  }
  if (!Consistent) return CompactAndRetry(Ctx, EFI_SUCCESS);
  if (Ctx->Target->AccessOps == nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS Status = UpdateVariableData(Ctx->WritableHead, Ctx->NameLength, Ctx->Attributes,
                                         Ctx->DataSize, Ctx->Data, Ctx->WritableTail,
                                         &Ctx->Trailer, Ctx->Target, Ctx->Target->AccessOps);
  if (Status == EFI_SUCCESS && Defaults) AfterDefaultsChanged();
  return Status;
}

// Steps after the verification: delete, create or update, and compact
// when the store has no room or is no longer consistent.
EFI_STATUS WriteVerified(WriteContext *Ctx, BOOLEAN Consistent) {
  BOOLEAN Defaults = IsDefaultsVariable(Ctx->Name, Ctx->Guid);
  if (IsDeletion(Ctx->Attributes, Ctx->DataSize)) return DeleteVariable(Ctx, Defaults);

  EFI_STATUS Status = Ctx->WritableHead == nullptr ? CreateVariable(Ctx, Consistent, Defaults)
                                                   : UpdateVariable(Ctx, Consistent, Defaults);
  // An update of a variable whose current value cannot be located
  // (EFI_ABORTED) replaces it through a compaction, which leaves the lost
  // value out.
  if (Status == EFI_OUT_OF_RESOURCES || (Status == EFI_ABORTED && Ctx->WritableHead != nullptr) ||
      (Status == EFI_DEVICE_ERROR && !IsStoreConsistent(Ctx->Target))) {
    return CompactAndRetry(Ctx, Status);
  }
  return Status;
}

}  // namespace

EFI_STATUS WriteVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                         UINTN DataSize, const VOID *Data) {
  if (DataSize > MAX_VARIABLE_DATA_SIZE) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = ValidateSetVariable(Name, Guid, Attributes, DataSize, Data);
  if (EFI_ERROR(Status)) return Status;

  WriteContext Ctx;
  MemZero(&Ctx, sizeof(Ctx));
  Ctx.Name = Name;
  Ctx.Guid = Guid;
  Ctx.Attributes = Attributes;
  Ctx.DataSize = Attributes == 0 ? 0 : DataSize;
  Ctx.Data = Data;

  // A store whose backing changed under it is reloaded, and the variable
  // looked up again in the reloaded image.
  for (UINTN Reloads = 0;; Reloads++) {
    Status = LocateVariable(&Ctx);
    if (EFI_ERROR(Status)) return Status;
    Status = RecoverStore(Ctx.Target);
    if (EFI_ERROR(Status)) return Status;
    if (Status != STORE_STATUS_RELOADED && Status != STORE_STATUS_MEDIA_CHANGED) break;
    if (Reloads + 1 >= kMaxReloads) return EFI_DEVICE_ERROR;
  }

  BOOLEAN Consistent = IsStoreConsistent(Ctx.Target);
  if (NameSizeInBytes(Name) > Ctx.Target->StoreSize) return EFI_OUT_OF_RESOURCES;

  // The payload without its authentication descriptor; an append merge
  // may hand back a shortened copy, freed after the write.
  VOID *MergedCopy = nullptr;
  UINTN VerifiedSize = DataSize;
  Status = VerifyAuthenticatedWrite(Name, Guid, &Attributes, &Ctx.Data, &VerifiedSize,
                                    Ctx.Existing, Ctx.ExistingSize, &Ctx.Trailer, &MergedCopy);
  if (Status == EFI_ALREADY_STARTED) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  Ctx.DataSize = Attributes == 0 ? 0 : VerifiedSize;
  // A counter-based variable keeps its attribute, which requests may no
  // longer carry themselves.
  Ctx.Attributes |= Ctx.Trailer.InfoFlags & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;

  Status = WriteVerified(&Ctx, Consistent);
  if (MergedCopy != nullptr) PoolFree(MergedCopy);
  return Status;
}

EFI_STATUS ProcessSetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                              UINTN DataSize, const VOID *Data) {
  SuperIoBracketEntry();
  EFI_STATUS Status = ValidateSetVariable(Name, Guid, Attributes, DataSize, Data);
  if (!EFI_ERROR(Status)) {
    Status = RunSetVariableHooks(SetVariableHooks, Name, Guid, Attributes, DataSize, Data);
  }
  if (Status == EFI_UNSUPPORTED) Status = WriteVariable(Name, Guid, Attributes, DataSize, Data);
  RunSetVariablePostHooks(SetVariablePostHooks, Name, Guid, Attributes, DataSize, Data, Status);
  SuperIoBracketExit();
  return Status;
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
    MemCopy(gSharedImages.MainImageCopy, Main->StoreBase, Main->StoreSize);
  }
  if (CopyVolatile) {
    Status[SHARED_STATUS_REFRESHED_BYTE] |= SHARED_REFRESHED_VOLATILE;
    MemCopy(gSharedImages.VolatileImageCopy, Volatile->StoreBase, gSharedImages.VolatileImageSize);
  }
}

EFI_STATUS SetVariableAndSync(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                              UINTN DataSize, const VOID *Data) {
  EFI_STATUS Status = ProcessSetVariable(Name, Guid, Attributes, DataSize, Data);
  if (EFI_ERROR(Status) || SyncStopped) return Status;
  // Before start-up has bound the copies there is nothing to refresh.
  if (gSharedImages.StatusBytes == nullptr) return Status;
  if (gSharedImages.StatusBytes[SHARED_STATUS_ABANDONED_BYTE] != 0) {
    SyncStopped = TRUE;
    return Status;
  }
  BOOLEAN Both = IsDeletion(Attributes, DataSize);
  BOOLEAN NonVolatile = (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  SyncSharedImages(Both || NonVolatile, Both || !NonVolatile);
  return Status;
}

EFI_STATUS EFIAPI SetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                              VOID *Data) {
  EFI_STATUS Status = MorScreening(Name, Guid, Attributes, DataSize, Data);
  if (Status != EFI_UNSUPPORTED) return Status;
  return SetVariableAndSync(Name, Guid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI SmmProtocolSetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes,
                                         UINTN DataSize, VOID *Data) {
  InSmmProtocolCall = TRUE;
  EFI_STATUS Status = SetVariable(Name, Guid, Attributes, DataSize, Data);
  InSmmProtocolCall = FALSE;
  return Status;
}
