#include "policy/variable_policy.h"

#include "support/memory.h"
#include "support/pool.h"
#include "support/state.h"

namespace {

const UINT32 kEntryHeadSize = sizeof(VARIABLE_POLICY_ENTRY);
// Uses the size constant because sizeof the state struct may include tail padding: 44 + 18 gives
// 62, while a padded 20 would miss the first unit of the name.
const UINT32 kStateNameOffset = kEntryHeadSize + VARIABLE_LOCK_ON_VAR_STATE_POLICY_SIZE;  // 62
const UINT32 kTablePage = 0x1000;
const UINT32 kMaxWildcards = 255;
const UINT8 kNoMatch = 0xFF;  // priority of a namespace-wide entry, and the cap
const UINTN kMaxCreateNameUnits = 0xFFFF;

DRIVER_STATE BOOLEAN sInitialized = FALSE;
DRIVER_STATE BOOLEAN sInterfaceLocked = FALSE;
DRIVER_STATE EFI_GET_VARIABLE sReader = nullptr;

// The registered entries back to back in registration order. Every valid
// entry has an even size, so each one starts 2-byte aligned in the block.
DRIVER_STATE UINT8 *sTable = nullptr;
DRIVER_STATE UINT32 sEntryCount = 0;
DRIVER_STATE UINT32 sBytesInUse = 0;
DRIVER_STATE UINT32 sCapacity = 0;

// One UTF-16 code unit of wire data, wherever it lies.
CHAR16 UnitAt(const UINT8 *Bytes, UINTN Offset) {
  return (CHAR16)(Bytes[Offset] | (Bytes[Offset + 1] << 8));
}

BOOLEAN IsHexDigit(CHAR16 Unit) {
  return (Unit >= u'0' && Unit <= u'9') || (Unit >= u'A' && Unit <= u'F') ||
         (Unit >= u'a' && Unit <= u'f');
}

// Offset just past the null that ends the string starting at Offset, when
// that null lies wholly inside [0, Size); 0 otherwise. Counts '#' units.
UINT32 StringEnd(const UINT8 *Entry, UINT32 Offset, UINT32 Size, UINT32 *Wildcards) {
  *Wildcards = 0;
  for (UINT32 At = Offset; At + 2 <= Size; At += 2) {
    CHAR16 Unit = UnitAt(Entry, At);
    if (Unit == 0) return At + 2;
    if (Unit == u'#') (*Wildcards)++;
  }
  return 0;
}

// The caller must provide 44 readable bytes, and as many as Head.Size says: the entry's own size
// is the only bound the scans have.
BOOLEAN IsValidPolicyEntry(const UINT8 *Entry) {
  if (Entry == nullptr) return FALSE;
  VARIABLE_POLICY_ENTRY Head;
  MemCopy(&Head, Entry, kEntryHeadSize);
  if (Head.Size < kEntryHeadSize || Head.Version != VARIABLE_POLICY_ENTRY_REVISION) return FALSE;
  if (Head.MaxSize == 0 || Head.LockPolicyType > VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE) {
    return FALSE;
  }
  UINT32 Wildcards;
  if (Head.LockPolicyType == VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE) {
    if (Head.Size <= kStateNameOffset) return FALSE;
    UINT32 End = StringEnd(Entry, kStateNameOffset, Head.Size, &Wildcards);
    // The state name must end exactly where the covered name begins, without gap or overlap: a
    // four-letter state name takes 10 bytes, so OffsetToName has to be 62 + 10 = 72.
    if (End == 0 || Head.OffsetToName != End) return FALSE;
  } else if (Head.OffsetToName != kEntryHeadSize) {
    return FALSE;
  }
  if (Head.OffsetToName == Head.Size) return TRUE;
  UINT32 End = StringEnd(Entry, Head.OffsetToName, Head.Size, &Wildcards);
  // The null has to be the last unit, so nothing trails the name. Scans start at an even offset
  // and step by 2, which is why a valid Size is even.
  return End == Head.Size && Wildcards <= kMaxWildcards;
}

// Priority of the entry's name against Name: 0 for an exact name, one more
// for each '#' that matched a hexadecimal digit (at most 255); FALSE when
// the name does not match. Name is a null-terminated string in any alignment.
BOOLEAN MatchName(const UINT8 *Entry, const VARIABLE_POLICY_ENTRY &Head, const UINT8 *Name,
                  UINT8 *Priority) {
  if (Head.OffsetToName == Head.Size) {
    *Priority = kNoMatch;
    return TRUE;
  }
  UINT32 Score = 0;
  for (UINTN At = 0;; At += 2) {
    CHAR16 Pattern = UnitAt(Entry + Head.OffsetToName, At);
    CHAR16 Unit = UnitAt(Name, At);
    if (Pattern == u'#') {
      // The null of Name is no hexadecimal digit, so a short name fails here instead of being read
      // past its end. A '#' in Name fails as well.
      if (!IsHexDigit(Unit)) return FALSE;
      if (Score < kNoMatch) Score++;
      continue;
    }
    if (Pattern != Unit) return FALSE;
    if (Pattern == 0) break;
  }
  *Priority = (UINT8)Score;
  return TRUE;
}

// The entry that governs (Name, Guid) and its priority; null when none.
// Ties keep the earlier entry; an exact name ends the walk.
const UINT8 *FindBestPolicyMatch(const UINT8 *Name, const EFI_GUID *Guid, UINT8 *Priority) {
  const UINT8 *Best = nullptr;
  // Stays 0 when nothing matches, the same value as for an exact name, so callers must test the
  // returned pointer before the priority.
  UINT8 BestPriority = 0;
  for (UINT32 Offset = 0, Index = 0; Index < sEntryCount; Index++) {
    const UINT8 *Entry = sTable + Offset;
    VARIABLE_POLICY_ENTRY Head;
    MemCopy(&Head, Entry, kEntryHeadSize);
    Offset += Head.Size;
    if (!GuidEqual(&Head.Namespace, Guid)) continue;
    UINT8 Candidate;
    if (!MatchName(Entry, Head, Name, &Candidate)) continue;
    // For Boot0001 an exact entry gives 0, Boot#### gives 4 and a namespace-wide entry 255; the
    // lowest wins, wherever it stands in the table.
    if (Best == nullptr || Candidate < BestPriority) {
      Best = Entry;
      BestPriority = Candidate;
      if (BestPriority == 0) break;
    }
  }
  *Priority = BestPriority;
  // Points into sTable, so a later registration that grows the table invalidates it.
  return Best;
}

// TRUE when a namespace-wide entry for Guid is registered.
BOOLEAN HasNamespacePolicy(const EFI_GUID *Guid) {
  for (UINT32 Offset = 0, Index = 0; Index < sEntryCount; Index++) {
    VARIABLE_POLICY_ENTRY Head;
    MemCopy(&Head, sTable + Offset, kEntryHeadSize);
    Offset += Head.Size;
    if (Head.OffsetToName == Head.Size && GuidEqual(&Head.Namespace, Guid)) return TRUE;
  }
  return FALSE;
}

// The lock rule of the governing entry, for a write that passed its size
// and attribute rules.
EFI_STATUS EvaluateLock(const UINT8 *Entry, const VARIABLE_POLICY_ENTRY &Head, const CHAR16 *Name,
                        const EFI_GUID *Guid) {
  switch (Head.LockPolicyType) {
    case VARIABLE_POLICY_TYPE_LOCK_NOW:
      return EFI_WRITE_PROTECTED;
    case VARIABLE_POLICY_TYPE_LOCK_ON_CREATE: {
      UINTN Size = 0;
      EFI_STATUS Status = sReader((CHAR16 *)Name, (EFI_GUID *)Guid, nullptr, &Size, nullptr);
      return Status == EFI_BUFFER_TOO_SMALL ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
    }
    case VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE: {
      VARIABLE_LOCK_ON_VAR_STATE_POLICY State;
      MemCopy(&State, Entry + kEntryHeadSize, VARIABLE_LOCK_ON_VAR_STATE_POLICY_SIZE);
      // Entries start 2-byte aligned in the table, so the name is too.
      CHAR16 *StateName = (CHAR16 *)(Entry + kStateNameOffset);
      UINT8 Value = 0;
      UINTN Size = sizeof(Value);
      EFI_STATUS Status = sReader(StateName, &State.Namespace, nullptr, &Size, &Value);
      if (Status == EFI_SUCCESS) return Value == State.Value ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
      if (Status == EFI_NOT_FOUND || Status == EFI_BUFFER_TOO_SMALL) return EFI_SUCCESS;
      return EFI_ABORTED;
    }
    default:
      return EFI_SUCCESS;
  }
}

}  // namespace

const EDKII_VARIABLE_POLICY_PROTOCOL gVariablePolicyProtocol = {
    EDKII_VARIABLE_POLICY_PROTOCOL_REVISION,
    DisableVariablePolicy,
    IsVariablePolicyEnabled,
    RegisterVariablePolicy,
    DumpVariablePolicy,
    LockVariablePolicy,
};

EFI_STATUS InitializeVariablePolicy(EFI_GET_VARIABLE Reader) {
  // A second call must not reach the resets below, or the registered policies would be lost.
  if (sInitialized) return EFI_ALREADY_STARTED;
  if (Reader == nullptr) return EFI_INVALID_PARAMETER;
  sReader = Reader;
  sInterfaceLocked = FALSE;
  sTable = nullptr;
  sEntryCount = sBytesInUse = sCapacity = 0;
  sInitialized = TRUE;
  return EFI_SUCCESS;
}

BOOLEAN IsVariablePolicyInitialized(VOID) { return sInitialized; }

EFI_STATUS EFIAPI RegisterVariablePolicy(const VOID *EntryIn) {
  if (!sInitialized) return EFI_NOT_READY;
  if (sInterfaceLocked) return EFI_WRITE_PROTECTED;
  const UINT8 *Entry = (const UINT8 *)EntryIn;
  if (!IsValidPolicyEntry(Entry)) return EFI_INVALID_PARAMETER;
  VARIABLE_POLICY_ENTRY Head;
  MemCopy(&Head, Entry, kEntryHeadSize);

  // A second namespace-wide entry for one namespace would never govern
  // anything (the earlier one wins the tie), so it counts as a duplicate.
  if (Head.OffsetToName == Head.Size) {
    if (HasNamespacePolicy(&Head.Namespace)) return EFI_ALREADY_STARTED;
  } else {
    UINT8 Priority;
    // The new name is matched as plain text, and its '#' is no digit: a repeated Boot#### is
    // therefore appended, and the earlier one keeps winning the tie.
    if (FindBestPolicyMatch(Entry + Head.OffsetToName, &Head.Namespace, &Priority) != nullptr &&
        Priority == 0) {
      return EFI_ALREADY_STARTED;
    }
  }

  UINT32 NewInUse = sBytesInUse + Head.Size;
  if (NewInUse < sBytesInUse) return EFI_ABORTED;
  if (NewInUse > sCapacity) {
    // Rounds up to whole 4096-byte steps: 62 bytes in use give 4096, 4097 give 8192. The 64-bit
    // type keeps the addition from wrapping before the range check below.
    UINT64 NewCapacity = ((UINT64)NewInUse + kTablePage - 1) / kTablePage * kTablePage;
    if (NewCapacity > 0xFFFFFFFFull) return EFI_ABORTED;
    UINT8 *Grown = (UINT8 *)PoolAllocate((UINTN)NewCapacity);
    if (Grown == nullptr) return EFI_OUT_OF_RESOURCES;
    if (sBytesInUse != 0) MemCopy(Grown, sTable, sBytesInUse);
    PoolFree(sTable);
    sTable = Grown;
    sCapacity = (UINT32)NewCapacity;
  }
  MemCopy(sTable + sBytesInUse, Entry, Head.Size);
  sBytesInUse = NewInUse;
  sEntryCount++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DisableVariablePolicy(VOID) {
  return sInitialized ? EFI_WRITE_PROTECTED : EFI_NOT_READY;
}

EFI_STATUS EFIAPI IsVariablePolicyEnabled(BOOLEAN *State) {
  if (State == nullptr) return EFI_INVALID_PARAMETER;
  *State = sInitialized ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DumpVariablePolicy(UINT8 *Policy, UINT32 *Size) {
  if (!sInitialized) return EFI_NOT_READY;
  if (Size == nullptr || (*Size != 0 && Policy == nullptr)) return EFI_INVALID_PARAMETER;
  if (*Size < sBytesInUse) {
    *Size = sBytesInUse;
    return EFI_BUFFER_TOO_SMALL;
  }
  // With an empty table sTable is null and Policy may be too, so the copy is skipped and the call
  // still succeeds.
  if (sBytesInUse != 0) MemCopy(Policy, sTable, sBytesInUse);
  *Size = sBytesInUse;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LockVariablePolicy(VOID) {
  if (!sInitialized) return EFI_NOT_READY;
  if (sInterfaceLocked) return EFI_WRITE_PROTECTED;
  sInterfaceLocked = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EvaluateVariablePolicy(const CHAR16 *Name, const EFI_GUID *Guid,
                                         UINT32 Attributes, UINTN DataSize, const VOID *Data) {
  if (!sInitialized) return EFI_NOT_READY;
  if (Name == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  // Attributes of 0 with data present still count as a write here, so the size and attribute rules
  // apply to it.
  BOOLEAN Deletion = DataSize == 0 && (Attributes & EFI_VARIABLE_APPEND_WRITE) == 0;
  UINT8 Priority;
  const UINT8 *Entry = FindBestPolicyMatch((const UINT8 *)Name, Guid, &Priority);
  if (Entry == nullptr) return EFI_SUCCESS;
  VARIABLE_POLICY_ENTRY Head;
  MemCopy(&Head, Entry, kEntryHeadSize);
  if (!Deletion) {
    if ((Head.MinSize != 0 && DataSize < Head.MinSize) ||
        (Head.MaxSize != 0 && DataSize > Head.MaxSize) ||
        (Attributes & Head.AttributesMustHave) != Head.AttributesMustHave ||
        (Attributes & Head.AttributesCantHave) != 0) {
      return EFI_INVALID_PARAMETER;
    }
  }
  return EvaluateLock(Entry, Head, Name, Guid);
}

EFI_STATUS CreateLockNowPolicy(const EFI_GUID *Guid, const CHAR16 *Name,
                               VARIABLE_POLICY_ENTRY **Entry) {
  if (Entry == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  UINTN NameBytes = 0;
  // A null Name adds no bytes, which leaves OffsetToName equal to Size and makes the entry
  // namespace-wide. An empty string adds its null and covers only the empty name.
  if (Name != nullptr) {
    UINTN Units = 0;
    while (Units < kMaxCreateNameUnits && Name[Units] != 0) Units++;
    NameBytes = (Units + 1) * sizeof(CHAR16);
  }
  UINTN Size = kEntryHeadSize + NameBytes;
  // Size has to fit the entry's 16-bit field; the longest name has 32744 units, since 44 + 32745 *
  // 2 = 65534.
  if (Size > 0xFFFF) return EFI_BUFFER_TOO_SMALL;
  UINT8 *Block = (UINT8 *)PoolAllocate(Size);
  if (Block == nullptr) return EFI_OUT_OF_RESOURCES;
  VARIABLE_POLICY_ENTRY Head;
  MemZero(&Head, sizeof(Head));
  Head.Version = VARIABLE_POLICY_ENTRY_REVISION;
  Head.Size = (UINT16)Size;
  Head.OffsetToName = (UINT16)kEntryHeadSize;
  Head.Namespace = *Guid;
  Head.MinSize = VARIABLE_POLICY_NO_MIN_SIZE;
  Head.MaxSize = VARIABLE_POLICY_NO_MAX_SIZE;
  Head.LockPolicyType = VARIABLE_POLICY_TYPE_LOCK_NOW;
  MemCopy(Block, &Head, kEntryHeadSize);
  if (NameBytes != 0) MemCopy(Block + kEntryHeadSize, Name, NameBytes);
  *Entry = (VARIABLE_POLICY_ENTRY *)Block;
  return EFI_SUCCESS;
}

EFI_STATUS RequestVariableLock(const CHAR16 *Name, const EFI_GUID *Guid) {
  // A null name is refused here because CreateLockNowPolicy would turn it into a lock on the whole
  // namespace.
  if (Name == nullptr || Name[0] == 0 || Guid == nullptr) return EFI_INVALID_PARAMETER;
  VARIABLE_POLICY_ENTRY *Entry = nullptr;
  EFI_STATUS Status = CreateLockNowPolicy(Guid, Name, &Entry);
  if (EFI_ERROR(Status)) return Status;
  Status = RegisterVariablePolicy(Entry);
  PoolFree(Entry);
  // The query below poses as a deletion (size 0, attributes 0), so the size and attribute rules
  // are skipped and only the exact entry's lock rule answers. A lock-on-create policy thus counts
  // as locked only if the variable exists already.
  if (Status != EFI_ALREADY_STARTED) return Status;
  // A policy for exactly this variable exists: it is locked only if that
  // policy says so.
  return EvaluateVariablePolicy(Name, Guid, 0, 0, nullptr) == EFI_WRITE_PROTECTED
             ? EFI_SUCCESS
             : EFI_ACCESS_DENIED;
}
