#include "store/name_cache.h"

#include "support/memory.h"
#include "support/pool.h"
#include "support/state.h"

DRIVER_STATE NameCache gNameCacheStorage = {};
DRIVER_STATE NameCache *gNameCache = nullptr;

namespace {

UINT32 BucketOfCharacter(CHAR16 Character) {
  if (Character >= u'A' && Character <= u'Z') {
    return (UINT32)(Character - u'A');
  }
  if (Character >= u'a' && Character <= u'z') {
    return (UINT32)(Character - u'a');
  }
  return NAME_CACHE_OTHER_BUCKET;
}

// Bucket of a record by its first stored character. A record whose name
// cannot be read can never be matched; it is counted with the others.
UINT32 BucketOfRecord(const NvarHeader *Record) {
  const UINT8 *Name = RecordName(Record, nullptr, nullptr);
  return Name == nullptr ? NAME_CACHE_OTHER_BUCKET
                         : BucketOfCharacter(StoredNameChar(Record, Name, 0));
}

// Whether the node's prefix agrees with the caller's characters 2 to 8, up
// to the prefix's terminator. Name is not empty. The caller's name is read
// no further than its first difference, so never past its terminator.
BOOLEAN PrefixMatches(const CacheNode *Node, const CHAR16 *Name) {
  for (UINTN Index = 0; Index < NAME_CACHE_PREFIX_UNITS; Index++) {
    CHAR16 Character = Node->Prefix[Index];
    if (Character == 0) {
      return TRUE;
    }
    if (Name[Index + 1] != Character) {
      return FALSE;
    }
  }
  return TRUE;
}

VOID FillPrefix(CacheNode *Node, const NvarHeader *Record) {
  MemZero(Node->Prefix, sizeof(Node->Prefix));
  UINTN Characters = 0;
  const UINT8 *Name = RecordName(Record, nullptr, &Characters);
  if (Name == nullptr) {
    return;
  }
  for (UINTN Index = 1; Index < Characters && Index < NAME_CACHE_PREFIX_UNITS; Index++) {
    Node->Prefix[Index - 1] = StoredNameChar(Record, Name, Index);
  }
}

// The store a node's record belongs to, or null when the set no longer has
// that entry.
StoreDescriptor *NodeStore(const CacheNode *Node) {
  return Node->StoreIndex < gStoreSet.Count ? &gStoreSet.Stores[Node->StoreIndex] : nullptr;
}

VOID Append(CacheNode **Head, CacheNode **Tail, CacheNode *Node) {
  Node->Next = nullptr;
  Node->Prev = *Tail;
  if (*Tail != nullptr) {
    (*Tail)->Next = Node;
  } else {
    *Head = Node;
  }
  *Tail = Node;
}

VOID Unlink(CacheNode **Head, CacheNode **Tail, CacheNode *Node) {
  if (Node->Prev != nullptr) {
    Node->Prev->Next = Node->Next;
  } else {
    *Head = Node->Next;
  }
  if (Node->Next != nullptr) {
    Node->Next->Prev = Node->Prev;
  } else {
    *Tail = Node->Prev;
  }
  Node->Next = nullptr;
  Node->Prev = nullptr;
}

// A fresh node while the pool has room for one, else the most recently
// released one, else none.
CacheNode *TakeNode(NameCache *Cache) {
  if (Cache->PoolBase != nullptr && Cache->PoolUsed <= Cache->PoolSize &&
      Cache->PoolSize - Cache->PoolUsed >= sizeof(CacheNode)) {
    CacheNode *Node = (CacheNode *)(Cache->PoolBase + Cache->PoolUsed);
    Cache->PoolUsed += sizeof(CacheNode);
    return Node;
  }
  CacheNode *Node = Cache->FreeTail;
  if (Node != nullptr) {
    Unlink(&Cache->FreeHead, &Cache->FreeTail, Node);
    Cache->FreeCount--;
  }
  return Node;
}

VOID Point(CacheNode *Node, NvarHeader *Record, UINT32 StoreIndex) {
  Node->Record = Record;
  Node->Tail = nullptr;
  Node->StoreIndex = StoreIndex;
}

}  // namespace

EFI_STATUS CacheInitialize(VOID) {
  NameCache *Cache = &gNameCacheStorage;
  if (Cache->PoolBase == nullptr) {
    VOID *Pool = PageAllocate(NAME_CACHE_POOL_SIZE);
    if (Pool == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Cache->PoolBase = (UINT8 *)Pool;
    Cache->PoolSize = NAME_CACHE_POOL_SIZE;
  }
  gNameCache = Cache;
  CacheRebuild();
  return EFI_SUCCESS;
}

VOID CacheDisable(VOID) { gNameCache = nullptr; }

CacheNode *CacheLookup(const CHAR16 *Name, const EFI_GUID *Guid, UINTN *NameLength,
                       StoreDescriptor **Store, BOOLEAN *MayBePresent) {
  if (MayBePresent != nullptr) {
    *MayBePresent = TRUE;
  }
  NameCache *Cache = gNameCache;
  if (Cache == nullptr || Name == nullptr || Guid == nullptr || Name[0] == 0) {
    return nullptr;
  }
  CacheBucket *Bucket = &Cache->Buckets[BucketOfCharacter(Name[0])];
  UINT64 Walked = 0;
  BOOLEAN Stale = FALSE;
  CacheNode *Best = nullptr;
  UINTN BestLength = 0;
  // One name may have several nodes: the same name and GUID in a volatile
  // and a non-volatile store, or stored in 8 bits in one record and in
  // UTF-16 in another. The visible one is the node of the earliest store,
  // and within a store of the lowest record, where a walk finds it first.
  for (CacheNode *Node = Bucket->Head; Node != nullptr; Node = Node->Next) {
    Walked++;
    if (!PrefixMatches(Node, Name)) {
      continue;
    }
    StoreDescriptor *NodeDescriptor = NodeStore(Node);
    if (NodeDescriptor == nullptr || !RecordIsValid(Node->Record, NodeDescriptor) ||
        !RecordIsLiveHead(Node->Record)) {
      Stale = TRUE;
      continue;
    }
    UINTN Length = 0;
    if (!MatchRecordName(Node->Record, Name, Guid, &Length, NodeDescriptor)) {
      continue;
    }
    if (Best == nullptr || Node->StoreIndex < Best->StoreIndex ||
        (Node->StoreIndex == Best->StoreIndex && (UINTN)Node->Record < (UINTN)Best->Record)) {
      Best = Node;
      BestLength = Length;
    }
  }
  BOOLEAN Incomplete = Stale || Walked < Bucket->Count;
  if (Best == nullptr) {
    if (MayBePresent != nullptr) {
      *MayBePresent = Incomplete;
    }
    return nullptr;
  }
  // A variable counted without a node, or behind a stale one, may live in
  // an earlier store than the hit: only a hit in the first store is final.
  if (Incomplete && Best->StoreIndex != 0) {
    return nullptr;
  }
  StoreDescriptor *BestStore = &gStoreSet.Stores[Best->StoreIndex];
  NvarHeader *Tail = Best->Tail != nullptr ? ChainTail(Best->Tail, BestStore) : nullptr;
  if (Tail == nullptr) {
    Tail = ChainTail(Best->Record, BestStore);
  }
  Best->Tail = Tail;
  if (NameLength != nullptr) {
    *NameLength = BestLength;
  }
  if (Store != nullptr) {
    *Store = BestStore;
  }
  return Best;
}

VOID CacheInsert(NvarHeader *Record, const StoreDescriptor *Store) {
  NameCache *Cache = gNameCache;
  if (Cache == nullptr || Record == nullptr) {
    return;
  }
  CacheBucket *Bucket = &Cache->Buckets[BucketOfRecord(Record)];
  Bucket->Count++;
  UINT32 Index = StoreSetIndexOf(Store);
  if (Index >= gStoreSet.Count) {
    return;  // counted only: the bucket can no longer answer "absent"
  }
  CacheNode *Node = TakeNode(Cache);
  if (Node == nullptr) {
    return;
  }
  Point(Node, Record, Index);
  FillPrefix(Node, Record);
  Append(&Bucket->Head, &Bucket->Tail, Node);
}

VOID CacheUpsert(NvarHeader *Record, const StoreDescriptor *Store) {
  NameCache *Cache = gNameCache;
  if (Cache == nullptr || Record == nullptr) {
    return;
  }
  UINT32 Index = StoreSetIndexOf(Store);
  CacheBucket *Bucket = &Cache->Buckets[BucketOfRecord(Record)];
  for (CacheNode *Node = Bucket->Head; Node != nullptr; Node = Node->Next) {
    StoreDescriptor *NodeDescriptor = NodeStore(Node);
    if (NodeDescriptor == nullptr || !RecordIsValid(Node->Record, NodeDescriptor) ||
        !SameVariableIdentity(Node->Record, NodeDescriptor, Record, Store)) {
      continue;
    }
    // Two live heads of one variable in one store: a lookup in that store
    // finds the lower one, which the node already holds.
    if (Node->StoreIndex == Index && RecordIsLiveHead(Node->Record) &&
        (UINTN)Node->Record < (UINTN)Record) {
      return;
    }
    if (Index < gStoreSet.Count) {
      Point(Node, Record, Index);
      FillPrefix(Node, Record);
    } else {
      CacheRemove(Node);
    }
    return;
  }
  CacheInsert(Record, Store);
}

VOID CacheRemove(CacheNode *Node) {
  NameCache *Cache = gNameCache;
  if (Cache == nullptr || Node == nullptr) {
    return;
  }
  // The bucket is the one whose list starts where the node's list starts.
  CacheNode *First = Node;
  while (First->Prev != nullptr) {
    First = First->Prev;
  }
  for (UINT32 Index = 0; Index < NAME_CACHE_BUCKETS; Index++) {
    CacheBucket *Bucket = &Cache->Buckets[Index];
    if (Bucket->Head == First) {
      Unlink(&Bucket->Head, &Bucket->Tail, Node);
      Bucket->Count--;
      Append(&Cache->FreeHead, &Cache->FreeTail, Node);
      Cache->FreeCount++;
      return;
    }
  }
}

VOID CacheOnDelete(const CHAR16 *Name, const EFI_GUID *Guid, const StoreDescriptor *Store) {
  NameCache *Cache = gNameCache;
  if (Cache == nullptr || Name == nullptr || Guid == nullptr || Name[0] == 0) {
    return;
  }
  UINT32 Index = StoreSetIndexOf(Store);
  if (Index >= gStoreSet.Count) {
    return;
  }
  // The node of the deleted record: its head no longer reads as live, so it
  // is found by validity and store rather than through CacheLookup.
  CacheBucket *Bucket = &Cache->Buckets[BucketOfCharacter(Name[0])];
  CacheNode *Node = Bucket->Head;
  for (; Node != nullptr; Node = Node->Next) {
    if (Node->StoreIndex == Index && PrefixMatches(Node, Name) &&
        RecordIsValid(Node->Record, Store) &&
        MatchRecordName(Node->Record, Name, Guid, nullptr, Store)) {
      break;
    }
  }
  if (Node == nullptr) {
    return;
  }
  // The node moves to the occurrence that is visible now: a second live
  // head in the same store, or the default of a non-volatile variable.
  BOOLEAN NonVolatile = (Store->StoreFlags & STORE_FLAG_NON_VOLATILE) != 0;
  for (UINT32 Other = 0; Other < gStoreSet.Count; Other++) {
    StoreDescriptor *Candidate = &gStoreSet.Stores[Other];
    BOOLEAN Default = NonVolatile && (Candidate->StoreFlags & (STORE_FLAG_NON_VOLATILE | STORE_FLAG_READ_ONLY)) ==
                                         (STORE_FLAG_NON_VOLATILE | STORE_FLAG_READ_ONLY);
    if (Other != Index && !Default) {
      continue;
    }
    NvarHeader *Visible = LookupVariableInStore(Name, Guid, nullptr, Candidate);
    if (Visible != nullptr) {
      Point(Node, Visible, Other);
      FillPrefix(Node, Visible);
      return;
    }
  }
  CacheRemove(Node);
}

namespace {

// The identities that have a node, for one rebuild: an open-addressed table
// from the identity's hash to its node. SameVariableIdentity decides; the
// hash only spares it the nodes of other variables.
struct IdentitySlot {
  CacheNode *Node;
  UINT64 Hash;
};

struct IdentityIndex {
  IdentitySlot *Slots;
  UINTN Capacity;  // a power of two, at least twice the nodes of the pool
};

// The hash of what SameVariableIdentity compares: the name form and bytes,
// the GUID and the store's non-volatility. FALSE when the record's name or
// GUID cannot be read: such a record is the same variable as none.
BOOLEAN IdentityHash(const NvarHeader *Record, const StoreDescriptor *Store, UINT64 *Hash) {
  UINTN Length = 0;
  const UINT8 *Name = RecordName(Record, &Length, nullptr);
  const UINT8 *Guid = RecordGuid(Record, Store);
  if (Name == nullptr || Guid == nullptr) {
    return FALSE;
  }
  UINT64 Value = 0xCBF29CE484222325ull;
  UINT8 Form = (UINT8)(((Record->Flags & RECORD_FLAG_ASCII_NAME) ? 1 : 0) |
                       ((Store->StoreFlags & STORE_FLAG_NON_VOLATILE) ? 2 : 0));
  Value = (Value ^ Form) * 0x100000001B3ull;
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    Value = (Value ^ Guid[Index]) * 0x100000001B3ull;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    Value = (Value ^ Name[Index]) * 0x100000001B3ull;
  }
  *Hash = Value;
  return TRUE;
}

BOOLEAN IdentityIndexCreate(IdentityIndex *Index, const NameCache *Cache) {
  UINTN Nodes = Cache->PoolSize / sizeof(CacheNode);
  UINTN Capacity = 16;
  while (Capacity < 2 * Nodes) {
    Capacity *= 2;
  }
  Index->Slots = (IdentitySlot *)PageAllocate(Capacity * sizeof(IdentitySlot));
  Index->Capacity = Capacity;
  if (Index->Slots == nullptr) {
    return FALSE;
  }
  MemZero(Index->Slots, Capacity * sizeof(IdentitySlot));
  return TRUE;
}

VOID IdentityIndexFree(IdentityIndex *Index) {
  PageFree(Index->Slots, Index->Capacity * sizeof(IdentitySlot));
  Index->Slots = nullptr;
}

// CacheUpsert of the rebuild with the bucket walk answered by the index:
// every node then holds a live head of the set, and at most one node has
// each identity.
VOID RebuildUpsert(IdentityIndex *Index, NvarHeader *Record, StoreDescriptor *Store,
                   UINT32 StoreIndex) {
  NameCache *Cache = gNameCache;
  UINT64 Hash = 0;
  if (!IdentityHash(Record, Store, &Hash)) {
    CacheInsert(Record, Store);
    return;
  }
  UINTN Mask = Index->Capacity - 1;
  UINTN Slot = (UINTN)Hash & Mask;
  for (; Index->Slots[Slot].Node != nullptr; Slot = (Slot + 1) & Mask) {
    CacheNode *Node = Index->Slots[Slot].Node;
    StoreDescriptor *NodeDescriptor = &gStoreSet.Stores[Node->StoreIndex];
    if (Index->Slots[Slot].Hash != Hash ||
        !SameVariableIdentity(Node->Record, NodeDescriptor, Record, Store)) {
      continue;
    }
    if (Node->StoreIndex == StoreIndex && RecordIsLiveHead(Node->Record) &&
        (UINTN)Node->Record < (UINTN)Record) {
      return;
    }
    Point(Node, Record, StoreIndex);
    FillPrefix(Node, Record);
    return;
  }
  CacheBucket *Bucket = &Cache->Buckets[BucketOfRecord(Record)];
  CacheNode *Last = Bucket->Tail;
  CacheInsert(Record, Store);
  if (Bucket->Tail != Last) {
    // It was given a node (the pool's next one: the free list stays empty
    // during a rebuild), which the identity now finds.
    Index->Slots[Slot].Node = Bucket->Tail;
    Index->Slots[Slot].Hash = Hash;
  }
}

}  // namespace

VOID CacheRebuild(VOID) {
  NameCache *Cache = gNameCache;
  if (Cache == nullptr) {
    return;
  }
  MemZero(Cache->Buckets, sizeof(Cache->Buckets));
  Cache->FreeCount = 0;
  Cache->FreeHead = nullptr;
  Cache->FreeTail = nullptr;
  Cache->PoolUsed = 0;
  // Without memory for the index every variable walks its bucket instead:
  // the same nodes, only slower.
  IdentityIndex Index;
  BOOLEAN Indexed = IdentityIndexCreate(&Index, Cache);
  // From the last store to the first, so that a variable several stores
  // hold ends on the earliest one, the one a lookup reports.
  for (UINT32 StoreIndex = gStoreSet.Count; StoreIndex-- > 0;) {
    StoreDescriptor *Store = &gStoreSet.Stores[StoreIndex];
    for (NvarHeader *Record = FirstLiveVariable(Store); Record != nullptr;
         Record = NextLiveVariable(Record, Store)) {
      if (Indexed) {
        RebuildUpsert(&Index, Record, Store, StoreIndex);
      } else {
        CacheUpsert(Record, Store);
      }
    }
  }
  if (Indexed) {
    IdentityIndexFree(&Index);
  }
}
