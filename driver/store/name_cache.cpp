#include "store/name_cache.h"

#include "support/memory.h"
#include "support/pool.h"
#include "support/state.h"

DRIVER_STATE NameCache gNameCacheStorage = {};
DRIVER_STATE NameCache *gNameCache = nullptr;

namespace {

const UINT32 kHashBasis = 0x811C9DC5u;
const UINT32 kHashPrime = 0x01000193u;

UINT32 HashUnit(UINT32 Hash, CHAR16 Unit) {
  Hash = (Hash ^ (UINT8)Unit) * kHashPrime;
  return (Hash ^ (UINT8)(Unit >> 8)) * kHashPrime;
}

UINT32 HashGuid(UINT32 Hash, const UINT8 *Guid) {
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    Hash = (Hash ^ Guid[Index]) * kHashPrime;
  }
  return Hash;
}

// The hash of a record's stored name and GUID, as CacheNameHash gives it
// for the same characters. FALSE when the name or the GUID cannot be read:
// no lookup can match such a record.
BOOLEAN RecordHash(const NvarHeader *Record, const StoreDescriptor *Store, UINT32 *Hash) {
  UINTN Characters = 0;
  const UINT8 *Name = RecordName(Record, nullptr, &Characters);
  const UINT8 *Guid = Name != nullptr ? RecordGuid(Record, Store) : nullptr;
  if (Guid == nullptr) {
    return FALSE;
  }
  UINT32 Value = kHashBasis;
  for (UINTN Index = 0; Index < Characters; Index++) {
    Value = HashUnit(Value, StoredNameChar(Record, Name, Index));
  }
  *Hash = HashGuid(Value, Guid);
  return TRUE;
}

UINT32 ShardOf(UINT32 Hash) { return Hash >> 26; }
static_assert(NAME_CACHE_SHARDS == 64, "the shard is the hash's top six bits");

CacheBucket *BucketOf(NameCache *Cache, UINT32 Hash) {
  return &Cache->Buckets[Hash & (Cache->BucketCount - 1)];
}

// The store a node's record belongs to, or null when the set no longer has
// that entry.
StoreDescriptor *NodeStore(const CacheNode *Node) {
  return Node->StoreIndex < gStoreSet.Count ? &gStoreSet.Stores[Node->StoreIndex] : nullptr;
}

VOID Push(CacheNode **Head, CacheNode *Node) {
  Node->Next = *Head;
  *Head = Node;
}

// Takes Node off the list at *Head; its bucket holds a node or two.
VOID Unlink(CacheNode **Head, CacheNode *Node) {
  for (CacheNode **Link = Head; *Link != nullptr; Link = &(*Link)->Next) {
    if (*Link == Node) {
      *Link = Node->Next;
      Node->Next = nullptr;
      return;
    }
  }
}

// Room for one more chunk in the table of chunks, doubling it in fresh
// pages when it is full. FALSE when SMRAM refuses them.
BOOLEAN ChunkSlot(NameCache *Cache) {
  if (Cache->ChunkCount < Cache->ChunkCapacity) {
    return TRUE;
  }
  UINT32 Capacity = Cache->ChunkCapacity != 0 ? Cache->ChunkCapacity * 2 : 512;
  UINT8 **Table = (UINT8 **)PageAllocate(Capacity * sizeof(UINT8 *));
  if (Table == nullptr) {
    return FALSE;
  }
  MemZero(Table, Capacity * sizeof(UINT8 *));
  if (Cache->Chunks != nullptr) {
    MemCopy(Table, Cache->Chunks, Cache->ChunkCount * sizeof(UINT8 *));
    PageFree(Cache->Chunks, Cache->ChunkCapacity * sizeof(UINT8 *));
  }
  Cache->Chunks = Table;
  Cache->ChunkCapacity = Capacity;
  return TRUE;
}

// Takes one more chunk of pages. FALSE when SMRAM refuses them.
BOOLEAN AddChunk(NameCache *Cache) {
  if (!ChunkSlot(Cache)) {
    return FALSE;
  }
  UINT8 *Pages = (UINT8 *)PageAllocate(NAME_CACHE_CHUNK_SIZE);
  if (Pages == nullptr) {
    return FALSE;
  }
  Cache->Chunks[Cache->ChunkCount++] = Pages;
  return TRUE;
}

// The most recently released node, else a fresh one while the pool may
// grow (taking the next chunk of pages when the last one is used up), else
// none. Reusing released nodes first keeps the pool at the most variables
// held at once, however many come and go.
CacheNode *TakeNode(NameCache *Cache) {
  CacheNode *Node = Cache->FreeHead;
  if (Node != nullptr) {
    Cache->FreeHead = Node->Next;
    Node->Next = nullptr;
    Cache->FreeCount--;
    return Node;
  }
  if (Cache->PoolUsed > Cache->PoolSize || Cache->PoolSize - Cache->PoolUsed < sizeof(CacheNode)) {
    return nullptr;
  }
  UINT64 Index = Cache->PoolUsed / sizeof(CacheNode);
  UINT64 Chunk = Index / NAME_CACHE_NODES_PER_CHUNK;
  if (Chunk == Cache->ChunkCount && !AddChunk(Cache)) {
    return nullptr;
  }
  Cache->PoolUsed += sizeof(CacheNode);
  return (CacheNode *)(Cache->Chunks[Chunk] +
                       (Index % NAME_CACHE_NODES_PER_CHUNK) * sizeof(CacheNode));
}

// Twice the buckets, every node moved to its new bucket (the order within
// a bucket is no answer's). Without the pages the table stays as it is:
// longer chains, the same answers.
VOID GrowBuckets(NameCache *Cache) {
  UINT64 Count = Cache->BucketCount * 2;
  CacheBucket *Buckets = (CacheBucket *)PageAllocate(Count * sizeof(CacheBucket));
  if (Buckets == nullptr) {
    return;
  }
  MemZero(Buckets, Count * sizeof(CacheBucket));
  for (UINT64 Index = 0; Index < Cache->BucketCount; Index++) {
    CacheNode *Node = Cache->Buckets[Index].Head;
    while (Node != nullptr) {
      CacheNode *Next = Node->Next;
      CacheBucket *Bucket = &Buckets[Node->Hash & (Count - 1)];
      Push(&Bucket->Head, Node);
      Node = Next;
    }
  }
  PageFree(Cache->Buckets, Cache->BucketCount * sizeof(CacheBucket));
  Cache->Buckets = Buckets;
  Cache->BucketCount = Count;
}

VOID Point(CacheNode *Node, NvarHeader *Record, UINT32 StoreIndex) {
  Node->Record = Record;
  Node->Tail = nullptr;
  Node->StoreIndex = StoreIndex;
}

BOOLEAN NodeIsLive(const CacheNode *Node, StoreDescriptor **Descriptor) {
  *Descriptor = NodeStore(Node);
  return *Descriptor != nullptr && RecordIsValid(Node->Record, *Descriptor) &&
         RecordIsLiveHead(Node->Record);
}

}  // namespace

UINT32 CacheNameHash(const CHAR16 *Name, const EFI_GUID *Guid) {
  UINT32 Value = kHashBasis;
  for (const CHAR16 *Unit = Name; *Unit != 0; Unit++) {
    Value = HashUnit(Value, *Unit);
  }
  return HashGuid(Value, (const UINT8 *)Guid);
}

EFI_STATUS CacheInitialize(VOID) {
  NameCache *Cache = &gNameCacheStorage;
  if (Cache->Buckets == nullptr) {
    VOID *Buckets = PageAllocate(NAME_CACHE_MIN_BUCKETS * sizeof(CacheBucket));
    if (Buckets == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Cache->Buckets = (CacheBucket *)Buckets;
    Cache->BucketCount = NAME_CACHE_MIN_BUCKETS;
  }
  // The nodes take at most twice the bytes of the stores they index, so
  // that a store filled with tiny variables cannot take SMRAM the service
  // needs for its requests.
  UINT64 Budget = NAME_CACHE_POOL_FLOOR;
  UINT64 Writable = 0;
  for (UINT32 Index = 0; Index < gStoreSet.Count; Index++) {
    if ((gStoreSet.Stores[Index].StoreFlags & STORE_FLAG_READ_ONLY) == 0) {
      Writable += gStoreSet.Stores[Index].StoreSize;
    }
  }
  if (2 * Writable > Budget) {
    Budget = 2 * Writable;
  }
  Cache->PoolSize = Budget;
  if (Cache->ChunkCount == 0 && !AddChunk(Cache)) {
    return EFI_OUT_OF_RESOURCES;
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
  UINT32 Hash = CacheNameHash(Name, Guid);
  BOOLEAN Incomplete = Cache->Missing[ShardOf(Hash)] != 0;
  CacheNode *Best = nullptr;
  StoreDescriptor *BestStore = nullptr;
  UINTN BestLength = 0;
  // One name may have several nodes: the same name and GUID in a volatile
  // and a non-volatile store, or stored in 8 bits in one record and in
  // UTF-16 in another. The visible one is the node of the earliest store,
  // and within a store of the lowest record, where a walk finds it first.
  for (CacheNode *Node = BucketOf(Cache, Hash)->Head; Node != nullptr && !Incomplete;
       Node = Node->Next) {
    if (Node->Hash != Hash) {
      continue;
    }
    StoreDescriptor *NodeDescriptor = nullptr;
    if (!NodeIsLive(Node, &NodeDescriptor)) {
      Incomplete = TRUE;  // it may have been this variable's
      continue;
    }
    UINTN Length = 0;
    if (!MatchRecordName(Node->Record, Name, Guid, &Length, NodeDescriptor)) {
      continue;
    }
    if (Best == nullptr || Node->StoreIndex < Best->StoreIndex ||
        (Node->StoreIndex == Best->StoreIndex && (UINTN)Node->Record < (UINTN)Best->Record)) {
      Best = Node;
      BestStore = NodeDescriptor;
      BestLength = Length;
    }
  }
  // A variable counted without a node, or behind a stale node, may be an
  // earlier occurrence than any node holds (in an earlier store, or lower
  // in the same one): only the walk can tell.
  if (Incomplete) {
    return nullptr;
  }
  if (Best == nullptr) {
    if (MayBePresent != nullptr) {
      *MayBePresent = FALSE;
    }
    return nullptr;
  }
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
  UINT32 Hash = 0;
  if (!RecordHash(Record, Store, &Hash)) {
    return;  // never matched: a lookup walks past it as the cache does
  }
  UINT32 Index = StoreSetIndexOf(Store);
  CacheNode *Node = Index < gStoreSet.Count ? TakeNode(Cache) : nullptr;
  if (Node == nullptr) {
    Cache->Missing[ShardOf(Hash)]++;  // the shard can no longer answer
    return;
  }
  Point(Node, Record, Index);
  Node->Hash = Hash;
  CacheBucket *Bucket = BucketOf(Cache, Hash);
  Push(&Bucket->Head, Node);
  Cache->NodeCount++;
  if (Cache->NodeCount > Cache->BucketCount) {
    GrowBuckets(Cache);
  }
}

VOID CacheUpsert(NvarHeader *Record, const StoreDescriptor *Store) {
  NameCache *Cache = gNameCache;
  if (Cache == nullptr || Record == nullptr) {
    return;
  }
  UINT32 Hash = 0;
  if (!RecordHash(Record, Store, &Hash)) {
    return;
  }
  UINT32 Index = StoreSetIndexOf(Store);
  for (CacheNode *Node = BucketOf(Cache, Hash)->Head; Node != nullptr; Node = Node->Next) {
    StoreDescriptor *NodeDescriptor = NodeStore(Node);
    if (Node->Hash != Hash || NodeDescriptor == nullptr ||
        !RecordIsValid(Node->Record, NodeDescriptor) ||
        !SameVariableIdentity(Node->Record, NodeDescriptor, Record, Store)) {
      continue;
    }
    // Two live heads of one variable in one store: a lookup in that store
    // finds the lower one, which the node already holds. The other is
    // counted as without a node, so that the shard walks.
    if (Node->StoreIndex == Index && RecordIsLiveHead(Node->Record) &&
        (UINTN)Node->Record < (UINTN)Record) {
      Cache->Missing[ShardOf(Hash)]++;
      return;
    }
    if (Index < gStoreSet.Count) {
      Point(Node, Record, Index);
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
  CacheBucket *Bucket = BucketOf(Cache, Node->Hash);
  Unlink(&Bucket->Head, Node);
  Cache->NodeCount--;
  Push(&Cache->FreeHead, Node);
  Cache->FreeCount++;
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
  UINT32 Hash = CacheNameHash(Name, Guid);
  CacheNode *Node = BucketOf(Cache, Hash)->Head;
  for (; Node != nullptr; Node = Node->Next) {
    if (Node->Hash == Hash && Node->StoreIndex == Index && RecordIsValid(Node->Record, Store) &&
        MatchRecordName(Node->Record, Name, Guid, nullptr, Store)) {
      break;
    }
  }
  if (Node == nullptr) {
    return;
  }
  // The node moves to the occurrence that is visible now: a second live
  // head in the same store, or the default of a non-volatile variable.
  // When every variable of the shard has a node, the store holds no second
  // head of this form (the other form has a node of its own), and only the
  // defaults stores are searched.
  BOOLEAN Complete = Cache->Missing[ShardOf(Hash)] == 0;
  BOOLEAN NonVolatile = (Store->StoreFlags & STORE_FLAG_NON_VOLATILE) != 0;
  for (UINT32 Other = 0; Other < gStoreSet.Count; Other++) {
    StoreDescriptor *Candidate = &gStoreSet.Stores[Other];
    BOOLEAN Default =
        NonVolatile && (Candidate->StoreFlags & (STORE_FLAG_NON_VOLATILE | STORE_FLAG_READ_ONLY)) ==
                           (STORE_FLAG_NON_VOLATILE | STORE_FLAG_READ_ONLY);
    if ((Other != Index && !Default) || (Other == Index && Complete)) {
      continue;
    }
    NvarHeader *Visible = LookupVariableInStore(Name, Guid, nullptr, Candidate);
    if (Visible != nullptr) {
      Point(Node, Visible, Other);
      return;
    }
  }
  CacheRemove(Node);
}

VOID CacheClear(VOID) {
  NameCache *Cache = gNameCache;
  if (Cache == nullptr) {
    return;
  }
  MemZero(Cache->Buckets, Cache->BucketCount * sizeof(CacheBucket));
  MemZero(Cache->Missing, sizeof(Cache->Missing));
  Cache->NodeCount = 0;
  Cache->FreeCount = 0;
  Cache->FreeHead = nullptr;
  Cache->PoolUsed = 0;
}

VOID CacheRebuild(VOID) {
  if (gNameCache == nullptr) {
    return;
  }
  CacheClear();
  // From the last store to the first, so that a variable several stores
  // hold ends on the earliest one, the one a lookup reports. Each upsert
  // looks only at the nodes of its own hash.
  for (UINT32 StoreIndex = gStoreSet.Count; StoreIndex-- > 0;) {
    StoreDescriptor *Store = &gStoreSet.Stores[StoreIndex];
    for (NvarHeader *Record = FirstLiveVariable(Store); Record != nullptr;
         Record = NextLiveVariable(Record, Store)) {
      CacheUpsert(Record, Store);
    }
  }
}
