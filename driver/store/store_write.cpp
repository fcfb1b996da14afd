// The one write path: lookup, recovery, consistency, verification, the
// record write, and compaction with retry.
#include "store/store_write.h"

#include "store/census.h"
#include "store/compaction.h"
#include "store/invariants.h"
#include "store/name_cache.h"
#include "store/quota.h"
#include "store/scratch_pool.h"
#include "store/store_config.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/strings.h"

namespace {

// A store that compaction could not make room in gets no third attempt.
const UINTN kCompactionAttempts = 2;
// RecoverStore reloads a store at most this often within one write.
const UINTN kMaxReloads = 2;

BOOLEAN IsAppend(const StoreWriteRequest *Write) {
  return (Write->Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
}

BOOLEAN IsDeletion(const StoreWriteRequest *Write) {
  return IsDeletionRequest(Write->Attributes, Write->DataSize);
}

UINTN NameSizeInBytes(const CHAR16 *Name) {
  return 2 * (WideStrNLength(Name, STRING_MAX_LENGTH) + 1);
}

EFI_STATUS Screen(StoreWriteRequest *Write, const StoreWriteRules *Rules, UINT32 Kind) {
  return Rules != nullptr && Rules->Screen != nullptr ? Rules->Screen(Write, Kind) : EFI_SUCCESS;
}

// Steps 1 and the admission: find the variable, let the caller judge it,
// settle the target, and take the current value and its trailer.
EFI_STATUS Locate(StoreWriteRequest *Write, const StoreWriteRules *Rules) {
  MemZero(&Write->Trailer, sizeof(Write->Trailer));
  Write->Existing = nullptr;
  Write->ExistingSize = 0;
  Write->WritableHead = nullptr;
  Write->WritableTail = nullptr;
  Write->WritableStore = nullptr;
  Write->VisibleStore = nullptr;
  Write->VisibleHead = nullptr;
  Write->VisibleTail = nullptr;
  Write->NameLength = 0;
  Write->Found = LookupVariableInSet(
      Write->Name, Write->Guid, &Write->NameLength, &Write->VisibleStore, &Write->VisibleHead,
      &Write->VisibleTail, &Write->WritableHead, &Write->WritableTail, &Write->WritableStore);
  if (!Write->Found) Write->WritableHead = nullptr;
  Write->Target = Write->WritableHead != nullptr ? Write->WritableStore : Write->Store;
  if (Rules != nullptr && Rules->Admit != nullptr) {
    EFI_STATUS Status = Rules->Admit(Write);
    if (EFI_ERROR(Status)) return Status;
  }
  UINTN Size = 0;
  if (Write->WritableHead != nullptr) {
    Write->Target = Write->WritableStore;
    // The lookup's name length is the visible head's; the writable head may
    // store the name in the other form.
    if (Write->WritableHead != Write->VisibleHead &&
        RecordName(Write->WritableHead, &Write->NameLength, nullptr) == nullptr) {
      return EFI_ABORTED;
    }
    CollectTrailerInfo(Write->WritableHead, Write->WritableStore, &Write->Trailer);
    Write->Existing =
        LatestDataOf(Write->WritableTail, Write->NameLength, Write->WritableStore, &Size);
  } else if (Write->Found) {
    // Only a read-only store holds it: its value is the existing one.
    CollectTrailerInfo(Write->VisibleHead, Write->VisibleStore, &Write->Trailer);
    Write->Existing =
        LatestDataOf(Write->VisibleHead, Write->NameLength, Write->VisibleStore, &Size);
  }
  if (Write->Target == nullptr) return EFI_INVALID_PARAMETER;
  Write->ExistingSize = Write->Existing != nullptr ? Size : 0;
  return EFI_SUCCESS;
}

// The second attempt's filter (Context: the configuration): every
// authenticated variable (its head record, which the copy is reading,
// says so), what the configuration keeps under pressure, and what it
// keeps in every case.
BOOLEAN KeptUnderPressure(const VOID *Context, const CHAR16 *Name, const EFI_GUID *Guid) {
  const StoreEngineConfig *Config = (const StoreEngineConfig *)Context;
  const NvarHeader *Head = CopyFilterRecord();
  if (Head != nullptr && (Head->Flags & RECORD_FLAG_AUTH_WRITE) != 0) return TRUE;
  if (Config->PressureFilter(Config->PressureContext, Name, Guid)) return TRUE;
  return Config->KeptFilter != nullptr && Config->KeptFilter(Config->KeptContext, Name, Guid);
}

// The fresh image of one compaction attempt.
EFI_STATUS FreshImage(StoreDescriptor *Store, UINTN Attempt, StoreDescriptor *Fresh) {
  MemZero(Fresh, sizeof(*Fresh));
  if (Attempt == 1) return CopyIntoFreshImage(Store, nullptr, nullptr, Fresh, nullptr);
  const StoreEngineConfig *Config = StoreEngineSettings();
  return CopyIntoFreshImage(Store, KeptUnderPressure, Config, Fresh, Config->PressureStep);
}

// Whether a request that found no room in the first fresh image gets the
// second one.
BOOLEAN DeservesSecondAttempt(const StoreWriteRequest *Write) {
  const StoreEngineConfig *Config = StoreEngineSettings();
  return Write != nullptr && Write->Firmware && Config->PressureFilter != nullptr &&
         Config->DeservesSecondAttempt != nullptr &&
         Config->DeservesSecondAttempt(Write->Name, Write->Guid, Write->DataSize,
                                       Write->ExistingSize);
}

// Builds a fresh image of Store without the variable's old records, writes
// the request into it (Write null: nothing to add) and writes the image
// back. Cause is the error that sent the request here (EFI_SUCCESS when
// the store was inconsistent, or for a compaction on request).
EFI_STATUS CompactAndRetry(StoreDescriptor *Store, StoreWriteRequest *Write, EFI_STATUS Cause) {
  NvarHeader *OldHead = Write != nullptr ? Write->WritableHead : nullptr;
  BOOLEAN Cleared = FALSE;
  if (OldHead != nullptr && (OldHead->Flags & RECORD_FLAG_VALID) != 0) {
    // In the SMRAM image only: the copy leaves the old value out, while the
    // backing keeps it until the write-back replaces the whole store.
    OldHead->Flags &= (UINT8)~RECORD_FLAG_VALID;
    Cleared = TRUE;
  }
  EFI_STATUS Failure = EFI_OUT_OF_RESOURCES;
  for (UINTN Attempt = 1; Attempt <= kCompactionAttempts; Attempt++) {
    StoreDescriptor Fresh;
    EFI_STATUS Status = FreshImage(Store, Attempt, &Fresh);
    if (EFI_ERROR(Status)) {
      Failure = EFI_ERROR(Cause) ? Cause : Status;
      break;
    }
    if (Write != nullptr) {
      BOOLEAN Append = IsAppend(Write);
      Status = CreateVariableRecord(Write->Name, Write->Guid, Write->Attributes, Write->DataSize,
                                    Write->Data, &Fresh, nullptr, &Write->Trailer,
                                    Append ? Write->Existing : nullptr,
                                    Append ? Write->ExistingSize : 0);
    }
    if (Status == EFI_SUCCESS) {
      // What the copy left out (the essential-only copy: what is not
      // essential; any copy: a variable whose data cannot be located) is
      // told once it is gone.
      UINTN DroppedSize = 0;
      UINT8 *Dropped =
          CollectDroppedVariables(Store, &Fresh, Write != nullptr ? 1 : 0, &DroppedSize);
      Status = WriteBackImage(Store, &Fresh);
      ScratchRelease(Fresh.StoreBase);
      if (!EFI_ERROR(Status)) {
        STORE_INVARIANT(CompactedStoreIsSane(Store));
        ReportDroppedVariables(Dropped, DroppedSize, Write != nullptr ? Write->Name : nullptr);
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
    if (Status != EFI_OUT_OF_RESOURCES || !DeservesSecondAttempt(Write)) break;
  }
  if (Cleared) OldHead->Flags |= RECORD_FLAG_VALID;
  RecoverStore(Store, nullptr);
  return Failure;
}

// The views that hang on a defaults variable's data follow its new value.
VOID AfterDefaultsChanged(VOID) {
  RepointDefaultsStores();
  CacheRebuild();
}

EFI_STATUS DeleteVariable(StoreWriteRequest *Write, const StoreWriteRules *Rules) {
  if (Write->WritableHead == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS Status = Screen(Write, Rules, STORE_WRITE_DELETE);
  if (EFI_ERROR(Status)) return Status;
  Status = DeleteVariableRecord(Write->WritableHead, Write->Target);
  if (Status == EFI_SUCCESS && Write->VisibleStore == Write->Target) {
    CacheOnDelete(Write->Name, Write->Guid, Write->Target);
  }
  return Status;
}

EFI_STATUS CreateVariable(StoreWriteRequest *Write, const StoreWriteRules *Rules,
                          BOOLEAN Consistent) {
  EFI_STATUS Status = Screen(Write, Rules, STORE_WRITE_CREATE);
  if (EFI_ERROR(Status)) return Status;
  BOOLEAN Append = IsAppend(Write);
  if (Write->Existing != nullptr && !Append && Write->DataSize == Write->ExistingSize &&
      MemCompare(Write->Data, Write->Existing, Write->DataSize) == 0) {
    return EFI_SUCCESS;  // the same value as its default: nothing to write
  }
  if (!Consistent) return CompactAndRetry(Write->Target, Write, EFI_SUCCESS);
  NvarHeader *NewRecord = (NvarHeader *)Write->Target->WriteCursor;
  // An append over a default value appends to that value.
  Status =
      CreateVariableRecord(Write->Name, Write->Guid, Write->Attributes, Write->DataSize,
                           Write->Data, Write->Target, nullptr, &Write->Trailer,
                           Append ? Write->Existing : nullptr, Append ? Write->ExistingSize : 0);
  if (Status == EFI_SUCCESS) {
    if (IsDefaultsVariable(Write->Name, Write->Guid)) {
      AfterDefaultsChanged();
    } else if (!Write->Found) {
      CacheInsert(NewRecord, Write->Target);
    } else if (StoreSetIndexOf(Write->Target) < StoreSetIndexOf(Write->VisibleStore)) {
      // The new record comes before the default that was visible, in any
      // set order: it is now the visible occurrence.
      CacheUpsert(NewRecord, Write->Target);
    }
  }
  return Status;
}

EFI_STATUS UpdateVariable(StoreWriteRequest *Write, const StoreWriteRules *Rules,
                          BOOLEAN Consistent) {
  EFI_STATUS Status = Screen(Write, Rules, STORE_WRITE_UPDATE);
  if (EFI_ERROR(Status)) return Status;
  if (!Consistent) return CompactAndRetry(Write->Target, Write, EFI_SUCCESS);
  StoreDescriptor *Target = Write->Target;
  if (Target->AccessOps == nullptr) return EFI_UNSUPPORTED;
  Status = UpdateVariableData(Write->WritableHead, Write->NameLength, Write->Attributes,
                              Write->DataSize, Write->Data, Write->WritableTail, &Write->Trailer,
                              Target, Target->AccessOps);
  if (Status == EFI_SUCCESS && IsDefaultsVariable(Write->Name, Write->Guid)) {
    AfterDefaultsChanged();
  }
  return Status;
}

// *Share is what the variable was worth to the target's census once the
// target was settled; *Noted tells whether the write got that far.
EFI_STATUS RunWrite(StoreWriteRequest *Write, const StoreWriteRules *Rules, CensusShare *Share,
                    BOOLEAN *Noted) {
  BOOLEAN NoAttributes = Write->Attributes == 0;

  // A store whose backing changed under it is reloaded, and the variable
  // looked up again in the reloaded image.
  EFI_STATUS Status;
  for (UINTN Reloads = 0;; Reloads++) {
    Status = Locate(Write, Rules);
    if (EFI_ERROR(Status)) return Status;
    StoreRecovery Recovery;
    Status = RecoverStore(Write->Target, &Recovery);
    if (EFI_ERROR(Status)) return Status;
    if (Recovery == STORE_RECOVERY_NONE) break;
    if (Reloads + 1 >= kMaxReloads) return EFI_DEVICE_ERROR;
  }

  StoreDescriptor *Target = Write->Target;
  STORE_INVARIANT(StoreViewIsSane(Target));
  // The room the quotas leave is judged on the census, taken now when it
  // is not current, so that the write's share is counted in it.
  CompactionMeasure Room;
  MemZero(&Room, sizeof(Room));
  BOOLEAN Bound = QuotasBind(Write, Target);
  if (Bound && EFI_ERROR(StoreCensus(Target, &Room))) return EFI_OUT_OF_RESOURCES;
  CensusBefore(Target, Write->WritableStore == Target ? Write->WritableHead : nullptr, Share);
  *Noted = TRUE;
  BOOLEAN Consistent = IsStoreConsistent(Target);
  if (NameSizeInBytes(Write->Name) > Target->StoreSize) return EFI_OUT_OF_RESOURCES;

  // The one place where a write is verified.
  if (Rules != nullptr && Rules->Verify != nullptr) {
    Status = Rules->Verify(Write);
    if (Status == EFI_ALREADY_STARTED) return EFI_SUCCESS;
    if (EFI_ERROR(Status)) return Status;
  }
  if (NoAttributes) Write->DataSize = 0;

  if (IsDeletion(Write)) return DeleteVariable(Write, Rules);
  if (Bound) {
    Status = QuotaAdmits(Write, Target, &Room, Share);
    if (EFI_ERROR(Status)) return Status;
  }
  Status = Write->WritableHead == nullptr ? CreateVariable(Write, Rules, Consistent)
                                          : UpdateVariable(Write, Rules, Consistent);
  // An update of a variable whose current value cannot be located
  // (EFI_ABORTED) replaces it through a compaction, which leaves the lost
  // value out.
  if (Status == EFI_OUT_OF_RESOURCES || (Status == EFI_ABORTED && Write->WritableHead != nullptr) ||
      (Status == EFI_DEVICE_ERROR && !IsStoreConsistent(Target))) {
    return CompactAndRetry(Target, Write, Status);
  }
  return Status;
}

}  // namespace

EFI_STATUS StoreWriteVariable(StoreWriteRequest *Write, const StoreWriteRules *Rules) {
  if (Write == nullptr || Write->Name == nullptr || Write->Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Write->Target = nullptr;
  CensusShare Share;
  MemZero(&Share, sizeof(Share));
  BOOLEAN Noted = FALSE;
  EFI_STATUS Status = RunWrite(Write, Rules, &Share, &Noted);
  if (Noted) CensusAfter(Write->Target, Write->Name, Write->Guid, &Share, Status);
  STORE_INVARIANT(Write->Target == nullptr || StoreViewIsSane(Write->Target));
  return Status;
}

EFI_STATUS StoreCompact(StoreDescriptor *Store) {
  if (Store == nullptr || Store->AccessOps == nullptr) return EFI_UNSUPPORTED;
  // Bring the image in line with its backing first; there is no variable
  // to look up again after a reload.
  EFI_STATUS Status = RecoverStore(Store, nullptr);
  if (EFI_ERROR(Status)) return Status;
  return CompactAndRetry(Store, nullptr, EFI_SUCCESS);
}

EFI_STATUS MeasureCompaction(StoreDescriptor *Store, CompactionMeasure *Measure) {
  if (Store == nullptr || Measure == nullptr) return EFI_INVALID_PARAMETER;
  StoreDescriptor Fresh;
  EFI_STATUS Status = FreshImage(Store, 1, &Fresh);
  if (EFI_ERROR(Status)) return Status;
  Measure->RecordBytes = (UINT64)(Fresh.WriteCursor - Fresh.FirstRecord);
  Measure->FreeBytes = StoreFreeSpace(&Fresh);
  Measure->GuidCount = Fresh.GuidCount;
  Measure->QuotaBytes = 0;
  Measure->BootBytes = 0;
  for (NvarHeader *Record = FirstLiveVariable(&Fresh); Record != nullptr;
       Record = NextLiveVariable(Record, &Fresh)) {
    UINT8 Classes = QuotaClassesOfRecord(Record, &Fresh);
    if (Classes == 0) continue;
    UINT64 Bytes = CarriedChainBytes(Record, &Fresh);
    if ((Classes & QUOTA_CLASS_SHARE) != 0) Measure->QuotaBytes += Bytes;
    if ((Classes & QUOTA_CLASS_BOOT_ROOM) != 0) Measure->BootBytes += Bytes;
  }
  ScratchRelease(Fresh.StoreBase);
  return EFI_SUCCESS;
}
