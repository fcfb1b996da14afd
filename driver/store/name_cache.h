// The name lookup cache: every live variable of gStoreSet indexed by the
// first letter of its name, with the store where it is visible and the last
// known tail of its chain.
//
// It only accelerates LookupVariableInSet: every node it returns has been
// checked against the records, and it answers "certainly absent" only for a
// bucket that holds a node for every variable counted in it and no node
// whose record went stale. It is enabled while gNameCache is set; clearing
// the pointer (entry to runtime) turns it off for good and every lookup
// then walks the stores.
#pragma once

#include "store/store.h"

#define NAME_CACHE_BUCKETS 27u          // 'A'..'Z' regardless of case, then everything else
#define NAME_CACHE_OTHER_BUCKET 26u
#define NAME_CACHE_POOL_SIZE 0x10000u   // node pool, SMRAM pages
#define NAME_CACHE_PREFIX_UNITS 8u      // name characters 2 to 8, then 0

struct CacheNode {
  CacheNode *Next;  // within the bucket or the free list
  CacheNode *Prev;
  NvarHeader *Record;  // the variable's live head record
  NvarHeader *Tail;    // last known tail of its chain, or null
  UINT32 StoreIndex;   // the record's store in gStoreSet
  CHAR16 Prefix[NAME_CACHE_PREFIX_UNITS];
};
static_assert(sizeof(CacheNode) == 56, "CacheNode layout");
static_assert(NAME_CACHE_POOL_SIZE / sizeof(CacheNode) == 1170, "nodes in the pool");

struct CacheBucket {
  // Variables inserted minus removed, with or without a node; more than the
  // nodes on the list marks the bucket incomplete.
  UINT64 Count;
  CacheNode *Head;
  CacheNode *Tail;
};

struct NameCache {
  CacheBucket Buckets[NAME_CACHE_BUCKETS];
  UINT64 FreeCount;
  CacheNode *FreeHead;
  CacheNode *FreeTail;
  UINT8 *PoolBase;
  UINT64 PoolUsed;  // bytes of the pool handed out as fresh nodes
  UINT64 PoolSize;
};

// The one cache, and the pointer that enables it.
extern NameCache gNameCacheStorage;
extern NameCache *gNameCache;

// Takes the node pool (SMRAM pages), enables the cache and fills it from
// gStoreSet. EFI_OUT_OF_RESOURCES when the pages are not granted; the cache
// then stays off. A pool taken earlier is reused.
EFI_STATUS CacheInitialize(VOID);
// Turns the cache off; every lookup walks the stores from then on.
VOID CacheDisable(VOID);

// The node of the visible occurrence of Name/Guid, or null. On a hit
// *NameLength and *Store describe the visible head record and the node's
// Tail is the current tail of its chain. On a miss *MayBePresent tells
// whether the stores must still be searched; FALSE means certainly absent.
CacheNode *CacheLookup(const CHAR16 *Name, const EFI_GUID *Guid, UINTN *NameLength,
                       StoreDescriptor **Store, BOOLEAN *MayBePresent);
// Counts a live head record in its bucket and gives it a node when one is
// left.
VOID CacheInsert(NvarHeader *Record, const StoreDescriptor *Store);
// Re-points the node of the same variable to Record (now the visible
// occurrence), or inserts it when no node has it.
VOID CacheUpsert(NvarHeader *Record, const StoreDescriptor *Store);
// Takes a node off its bucket and onto the free list.
VOID CacheRemove(CacheNode *Node);
// After Name/Guid was deleted from Store: the node moves to the variable's
// default in a read-only non-volatile store, or is removed.
VOID CacheOnDelete(const CHAR16 *Name, const EFI_GUID *Guid, const StoreDescriptor *Store);
// Empties the cache and refills it from every store of gStoreSet.
VOID CacheRebuild(VOID);
