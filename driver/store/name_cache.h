// The name lookup cache: every live variable of gStoreSet indexed by a hash
// of its whole name and its GUID, with the store where it is visible and
// the last known tail of its chain.
//
// It only accelerates LookupVariableInSet: every node it returns has been
// checked against the records, and it answers at all only for a name whose
// hash shard holds no variable counted without a node and whose bucket
// holds no node of that hash whose record went stale; otherwise the caller
// walks the stores. It is enabled while gNameCache is set; clearing the
// pointer (entry to runtime) turns it off for good and every lookup then
// walks the stores.
//
// Memory: one 32-byte node a live variable, from chunks of SMRAM pages
// taken as the store grows (the table of chunks doubles in pages of its
// own), within a budget of twice the bytes of the writable stores fixed
// when the cache is enabled; and the bucket table from pages of its own,
// doubled whenever the nodes outnumber its buckets (8 to 16 bytes a
// variable). Released nodes are handed out again before a fresh one, so
// the nodes never outnumber the most variables the set held at once since
// the last rebuild. Chunks are kept once taken; a rebuild hands them out
// again from the first. Only a store of smaller records than the budget
// covers, or SMRAM refusing a page, leaves variables without a node.
#pragma once

#include "store/store.h"

#define NAME_CACHE_CHUNK_SIZE 0x10000u      // the pool grows by this many bytes of pages
#define NAME_CACHE_POOL_LIMIT (~(UINT64)0)  // no bound but the variables and SMRAM
// The pool's budget: twice the bytes of the writable stores (a node for
// every variable of records of 16 bytes or more), and never less than this.
#define NAME_CACHE_POOL_FLOOR (16u * NAME_CACHE_CHUNK_SIZE)
#define NAME_CACHE_MIN_BUCKETS 1024u  // power of two
#define NAME_CACHE_SHARDS 64u         // of the hash, for the variables without a node

struct CacheNode {
  CacheNode *Next;     // within the bucket or the free list
  NvarHeader *Record;  // the variable's live head record
  NvarHeader *Tail;    // last known tail of its chain, or null
  UINT32 StoreIndex;   // the record's store in gStoreSet
  UINT32 Hash;         // CacheNameHash of the record's name and GUID
};
static_assert(sizeof(CacheNode) == 32, "CacheNode layout");
#define NAME_CACHE_NODES_PER_CHUNK (NAME_CACHE_CHUNK_SIZE / sizeof(CacheNode))
static_assert(NAME_CACHE_NODES_PER_CHUNK == 2048, "nodes in a chunk");

struct CacheBucket {
  CacheNode *Head;  // a node or two at any size: singly linked
};

struct NameCache {
  CacheBucket *Buckets;  // BucketCount entries, SMRAM pages
  UINT64 BucketCount;    // a power of two
  UINT64 NodeCount;      // nodes in the buckets
  // Variables counted without a node since the last rebuild, by the top
  // bits of their hash: a lookup of a name of such a shard walks.
  UINT32 Missing[NAME_CACHE_SHARDS];
  UINT64 FreeCount;
  CacheNode *FreeHead;  // the most recently released first
  UINT8 **Chunks;       // taken so far, in order (SMRAM pages)
  UINT32 ChunkCount;
  UINT32 ChunkCapacity;  // entries the pages of Chunks hold
  UINT64 PoolUsed;       // bytes of the chunks handed out as fresh nodes
  UINT64 PoolSize;       // bytes it may hand out (NAME_CACHE_POOL_LIMIT: as SMRAM allows)
};

// The one cache, and the pointer that enables it.
extern NameCache gNameCacheStorage;
extern NameCache *gNameCache;

// Takes the first chunk and the bucket table (SMRAM pages), sets the
// pool's budget from the writable stores of gStoreSet, enables the cache
// and fills it from them. EFI_OUT_OF_RESOURCES when the pages
// are not granted; the cache then stays off. Memory taken earlier is
// reused.
EFI_STATUS CacheInitialize(VOID);
// Turns the cache off; every lookup walks the stores from then on.
VOID CacheDisable(VOID);

// The hash the cache files Name/Guid under: of every code unit of the name
// up to its terminator, then of the GUID's bytes. A record's name hashes
// the same in 8 bits as in UTF-16.
UINT32 CacheNameHash(const CHAR16 *Name, const EFI_GUID *Guid);

// The node of the visible occurrence of Name/Guid, or null. On a hit
// *NameLength and *Store describe the visible head record and the node's
// Tail is the current tail of its chain. On a miss *MayBePresent tells
// whether the stores must still be searched; FALSE means certainly absent.
CacheNode *CacheLookup(const CHAR16 *Name, const EFI_GUID *Guid, UINTN *NameLength,
                       StoreDescriptor **Store, BOOLEAN *MayBePresent);
// Gives a live head record a node when one is left, else counts it in its
// shard.
VOID CacheInsert(NvarHeader *Record, const StoreDescriptor *Store);
// Re-points the node of the same variable to Record (now the visible
// occurrence), or inserts it when no node has it.
VOID CacheUpsert(NvarHeader *Record, const StoreDescriptor *Store);
// Takes a node off its bucket and onto the free list.
VOID CacheRemove(CacheNode *Node);
// After Name/Guid was deleted from Store: the node moves to the variable's
// default in a read-only non-volatile store, or is removed.
VOID CacheOnDelete(const CHAR16 *Name, const EFI_GUID *Guid, const StoreDescriptor *Store);
// Empties the cache (its memory stays) without refilling it.
VOID CacheClear(VOID);
// Empties the cache and refills it from every store of gStoreSet.
VOID CacheRebuild(VOID);
