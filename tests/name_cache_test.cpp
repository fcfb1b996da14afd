// The name cache: its hash, its growing node pool, and a differential test over
// random store sets showing that it only ever accelerates the walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "services/read_services.h"
#include "services/shared_flags.h"
#include "store/name_cache.h"
#include "tests/fixture/powered.h"
#include "tests/fixture/store_image.h"

using fixture::Bytes;
using fixture::Head;
using fixture::StoreImage;

namespace {

class NameCacheTest : public fixture::PoweredTest {
 protected:
  NvarHeader *At(StoreImage &image, size_t offset) {
    return reinterpret_cast<NvarHeader *>(image.data() + offset);
  }
  CacheNode *Lookup(const std::u16string &name, const EFI_GUID &guid, BOOLEAN *may_be_present,
                    StoreDescriptor **store = nullptr) {
    UINTN length = 0;
    StoreDescriptor *found = nullptr;
    CacheNode *node = CacheLookup(name.c_str(), &guid, &length, &found, may_be_present);
    if (store) *store = found;
    return node;
  }
  static UINT32 ShardOf(const std::u16string &name, const EFI_GUID &guid) {
    return CacheNameHash(name.c_str(), &guid) >> 26;
  }
  // Count names Prefix + 'a', 'b', ... of which no two share a shard of the
  // hash, nor with any of Taken.
  static std::vector<std::u16string> NamesOfDistinctShards(const std::u16string &prefix,
                                                           size_t count,
                                                           std::vector<UINT32> taken = {}) {
    std::vector<std::u16string> names;
    for (char16_t c = u'a'; names.size() < count; c++) {
      std::u16string name = prefix + c;
      UINT32 shard = ShardOf(name, fixture::kVendorA);
      if (std::find(taken.begin(), taken.end(), shard) != taken.end()) continue;
      taken.push_back(shard);
      names.push_back(name);
    }
    return names;
  }
  static UINT64 MissingNodes() {
    UINT64 sum = 0;
    for (UINT32 count : gNameCache->Missing) sum += count;
    return sum;
  }
};

TEST_F(NameCacheTest, NamesDifferingInCaseFormOrWidthAreToldApart) {
  StoreImage main(0x2000);
  size_t upper = main.Put({.name = u"BootOrder", .guid = fixture::kVendorA, .data = {1}});
  size_t lower = main.Put({.name = u"bootOrder", .guid = fixture::kVendorA, .data = {2}});
  main.Put({.name = u"0Digit", .guid = fixture::kVendorA, .data = {3}});
  main.Put({.name = u"_Under", .guid = fixture::kVendorA, .data = {4}});
  main.Put({.name = u"\u00C9cole", .guid = fixture::kVendorA, .data = {5}});
  main.Put({.name = u"\u0100Wide", .guid = fixture::kVendorA, .data = {6}});
  size_t latin =
      main.Put({.name = u"Xa\u00E9\u00FF\u0080bcdefg", .guid = fixture::kVendorA, .data = {7}});
  size_t wide = main.Put({.name = u"Xa\u00E9\u00FF\u0080bcdefg",
                          .guid = fixture::kVendorB,
                          .data = {8},
                          .utf16 = true});
  fixture::InstallStoreSet(main, 0);
  ASSERT_EQ(CacheInitialize(), EFI_SUCCESS);
  EXPECT_EQ(machine.Smram().LivePages(), 19u)
      << "one chunk of nodes, the table of chunks and the bucket table";
  EXPECT_EQ(gNameCache->NodeCount, 8u);

  BOOLEAN may = TRUE;
  EXPECT_EQ(Lookup(u"BootOrder", fixture::kVendorA, &may)->Record, At(main, upper));
  EXPECT_EQ(Lookup(u"bootOrder", fixture::kVendorA, &may)->Record, At(main, lower));
  for (const char16_t *absent :
       {u"BOotOrder", u"BootOrde", u"BootOrderX", u"B", u"Xa\u00E9\u00FF\u0080bcdef"}) {
    EXPECT_EQ(Lookup(absent, fixture::kVendorA, &may), nullptr);
    EXPECT_FALSE(may) << "every variable has a node: certainly absent";
  }
  EXPECT_EQ(Lookup(u"BootOrder", fixture::kVendorB, &may), nullptr);
  EXPECT_FALSE(may);
  // Characters between 0x80 and 0xFF stored in 8 bits hash as in UTF-16.
  EXPECT_EQ(Lookup(u"Xa\u00E9\u00FF\u0080bcdefg", fixture::kVendorA, &may)->Record,
            At(main, latin));
  EXPECT_EQ(Lookup(u"Xa\u00E9\u00FF\u0080bcdefg", fixture::kVendorB, &may)->Record, At(main, wide));
  for (const char16_t *name : {u"0Digit", u"_Under", u"\u00C9cole", u"\u0100Wide"}) {
    EXPECT_NE(Lookup(name, fixture::kVendorA, &may), nullptr);
  }
}

TEST_F(NameCacheTest, OneCharacterNameMatchesOnlyItself) {
  StoreImage main(0x1000);
  size_t s = main.Put({.name = u"S", .guid = fixture::kVendorA, .data = {1}});
  size_t setup = main.Put({.name = u"Setup", .guid = fixture::kVendorA, .data = {2}});
  fixture::InstallStoreSet(main, 0);
  ASSERT_EQ(CacheInitialize(), EFI_SUCCESS);
  BOOLEAN may = TRUE;
  EXPECT_EQ(Lookup(u"S", fixture::kVendorA, &may)->Record, At(main, s));
  EXPECT_EQ(Lookup(u"s", fixture::kVendorA, &may), nullptr);
  EXPECT_EQ(Lookup(u"Setup", fixture::kVendorA, &may)->Record, At(main, setup));
  EXPECT_EQ(Lookup(u"Se", fixture::kVendorA, &may), nullptr);
  EXPECT_FALSE(may);
}

TEST_F(NameCacheTest, PoolGrowsByChunksUpToItsLimit) {
  StoreImage main(0x10000);
  const size_t count = NAME_CACHE_NODES_PER_CHUNK + 400;
  std::vector<size_t> at;
  for (size_t i = 0; i < count; i++) {
    char name[8];
    std::snprintf(name, sizeof(name), "V%04zu", i);
    at.push_back(
        main.Put({.name = std::u16string(name, name + 5), .guid = fixture::kVendorA, .data = {1}}));
  }
  fixture::InstallStoreSet(main, 0);
  ASSERT_EQ(CacheInitialize(), EFI_SUCCESS);
  EXPECT_EQ(gNameCache->ChunkCount, 2u);
  EXPECT_EQ(gNameCache->NodeCount, count);
  EXPECT_EQ(MissingNodes(), 0u);
  EXPECT_GE(gNameCache->BucketCount, count) << "the table grew with the nodes";
  size_t pages = machine.Smram().LivePages();
  BOOLEAN may = TRUE;
  for (size_t i = 0; i < count; i += 97) {
    char name[8];
    std::snprintf(name, sizeof(name), "V%04zu", i);
    CacheNode *node = Lookup(std::u16string(name, name + 5), fixture::kVendorA, &may);
    ASSERT_NE(node, nullptr) << name;
    EXPECT_EQ(node->Record, At(main, at[i]));
  }
  EXPECT_EQ(Lookup(u"V9999", fixture::kVendorA, &may), nullptr);
  EXPECT_FALSE(may);

  // A rebuild hands the same chunks out again; a limit below the store
  // leaves the rest counted without nodes, and their lookups walk.
  gNameCache->PoolSize = 1000 * sizeof(CacheNode);
  CacheRebuild();
  EXPECT_EQ(machine.Smram().LivePages(), pages);
  EXPECT_EQ(gNameCache->NodeCount, 1000u);
  EXPECT_EQ(MissingNodes(), count - 1000);
  UINTN length = 0;
  StoreDescriptor *store = nullptr;
  NvarHeader *head = nullptr, *tail = nullptr;
  ASSERT_TRUE(LookupVariableInSet(u"V1500", &fixture::kVendorA, &length, &store, &head, &tail,
                                  nullptr, nullptr, nullptr));
  EXPECT_EQ(head, At(main, at[1500]));
}

// Far past what the pool once held (26,208 nodes): every variable still
// has a node, an absent name is certainly absent, and variables that come
// and go reuse the nodes they release rather than take fresh ones.
TEST_F(NameCacheTest, EveryVariableHasANodeAtAnySize) {
  const size_t count = 40000;
  StoreImage main(0x140000);
  std::vector<size_t> at;
  auto name_of = [](size_t i) {
    char name[12];
    std::snprintf(name, sizeof(name), "N%06zu", i);
    return std::u16string(name, name + 7);
  };
  for (size_t i = 0; i < count; i++) {
    at.push_back(main.Put({.name = name_of(i), .guid = fixture::kVendorA, .data = {1}}));
  }
  fixture::InstallStoreSet(main, 0);
  ASSERT_EQ(CacheInitialize(), EFI_SUCCESS);
  EXPECT_EQ(gNameCache->NodeCount, count);
  EXPECT_EQ(MissingNodes(), 0u);
  BOOLEAN may = TRUE;
  for (size_t i = 0; i < count; i += 1999) {
    CacheNode *node = Lookup(name_of(i), fixture::kVendorA, &may);
    ASSERT_NE(node, nullptr) << i;
    EXPECT_EQ(node->Record, At(main, at[i]));
    EXPECT_EQ(Lookup(name_of(count + i), fixture::kVendorA, &may), nullptr);
    EXPECT_FALSE(may) << "certainly absent at " << i;
  }
  const UINT64 used = gNameCache->PoolUsed;
  for (size_t round = 0; round < 3; round++) {
    for (size_t i = 0; i < 100; i++) CacheRemove(Lookup(name_of(i), fixture::kVendorA, &may));
    for (size_t i = 0; i < 100; i++) CacheInsert(At(main, at[i]), gStoreSet.MainStore);
  }
  EXPECT_EQ(gNameCache->PoolUsed, used) << "released nodes come back before fresh ones";
  EXPECT_EQ(gNameCache->FreeCount, 0u);
  EXPECT_NE(Lookup(name_of(42), fixture::kVendorA, &may), nullptr);
}

// A store packed with variables of a two-character name and no data (14
// bytes each) would take more than twice its bytes in nodes: the cache stops at
// its budget, and the variables past it are still found by the walk.
TEST_F(NameCacheTest, TinyVariablesStayWithinTheBudget) {
  StoreImage main(0x8A000);
  std::vector<std::u16string> names;
  for (char16_t a = 0x21; a < 0x100 && names.size() < 40000; a++) {
    for (char16_t b = 0x21; b < 0x100 && names.size() < 40000; b++) {
      names.push_back(std::u16string{a, b});
      main.Put({.name = names.back(), .guid = fixture::kVendorA, .data = {}});
    }
  }
  fixture::InstallStoreSet(main, 0);
  const size_t before = machine.Smram().LivePages();
  ASSERT_EQ(CacheInitialize(), EFI_SUCCESS);
  const UINT64 budget = gNameCache->PoolSize;
  EXPECT_LE(budget, 2 * 0x8A000u + 2 * 0x10000u) << "twice the writable stores";
  EXPECT_EQ(gNameCache->NodeCount, budget / sizeof(CacheNode));
  EXPECT_EQ(gNameCache->NodeCount + MissingNodes(), names.size());
  EXPECT_LE((machine.Smram().LivePages() - before) * 4096, budget * 2)
      << "the nodes, their buckets and the table of chunks";
  for (size_t i = 0; i < names.size(); i += 997) {
    UINTN length = 0;
    StoreDescriptor *store = nullptr;
    NvarHeader *head = nullptr, *tail = nullptr;
    EXPECT_TRUE(LookupVariableInSet(names[i].c_str(), &fixture::kVendorA, &length, &store, &head,
                                    &tail, nullptr, nullptr, nullptr))
        << i;
  }
}

TEST_F(NameCacheTest, ExhaustedPoolMakesItsShardsWalk) {
  StoreImage main(0x2000);
  main.Put({.name = u"Other", .guid = fixture::kVendorA, .data = {2}});
  std::vector<std::u16string> names =
      NamesOfDistinctShards(u"Var", 6, {ShardOf(u"Other", fixture::kVendorA)});
  std::vector<size_t> vars;
  for (const std::u16string &name : names) {
    vars.push_back(main.Put({.name = name, .guid = fixture::kVendorA, .data = {1}}));
  }
  fixture::InstallStoreSet(main, 0);
  ASSERT_EQ(CacheInitialize(), EFI_SUCCESS);
  gNameCache->PoolSize = 4 * sizeof(CacheNode);
  CacheRebuild();
  // "Other" and the first three have nodes; the last three are only counted.
  EXPECT_EQ(gNameCache->NodeCount, 4u);
  EXPECT_EQ(MissingNodes(), 3u);
  BOOLEAN may = FALSE;
  EXPECT_NE(Lookup(names[2], fixture::kVendorA, &may), nullptr);
  EXPECT_EQ(Lookup(names[3], fixture::kVendorA, &may), nullptr);
  EXPECT_TRUE(may);
  // An absent name of the same shard as a variable without a node may be
  // it; one of a shard every variable of which has a node is not.
  for (char16_t c = u'A'; c <= u'Z'; c++) {
    std::u16string absent = std::u16string(u"Absent") + c;
    EXPECT_EQ(Lookup(absent, fixture::kVendorA, &may), nullptr);
    EXPECT_EQ(may, gNameCache->Missing[ShardOf(absent, fixture::kVendorA)] != 0)
        << "Absent" << char(c);
  }
  UINTN length = 0;
  StoreDescriptor *store = nullptr;
  NvarHeader *head = nullptr, *tail = nullptr;
  ASSERT_TRUE(LookupVariableInSet(names[3].c_str(), &fixture::kVendorA, &length, &store, &head,
                                  &tail, nullptr, nullptr, nullptr));
  EXPECT_EQ(head, At(main, vars[3]));

  // Released nodes come back before fresh ones, the most recently released
  // first.
  CacheNode *first = Lookup(names[0], fixture::kVendorA, &may);
  CacheNode *second = Lookup(names[1], fixture::kVendorA, &may);
  CacheRemove(first);
  CacheRemove(second);
  EXPECT_EQ(gNameCache->FreeCount, 2u);
  EXPECT_EQ(gNameCache->NodeCount, 2u);
  CacheInsert(At(main, vars[1]), gStoreSet.MainStore);
  EXPECT_EQ(gNameCache->FreeCount, 1u);
  EXPECT_EQ(Lookup(names[1], fixture::kVendorA, &may), second);
}

// "Twin" twice in the defaults store that comes first, in 8 bits and then
// in UTF-16, and in UTF-16 in the main store: the one node left re-points
// from the main store's to the UTF-16 default, and the 8-bit one, lower in
// the same store, is the one a walk finds.
TEST_F(NameCacheTest, TwinWithoutANodeInTheFirstStoreIsFoundByTheWalk) {
  StoreImage std_image(0x400);
  std_image.Put({.name = u"Twin", .guid = fixture::kVendorA, .data = {1}});
  std_image.Put({.name = u"Twin", .guid = fixture::kVendorA, .data = {2}, .utf16 = true});
  StoreImage main(0x2000, 0x48);
  main.Put({.name = u"Twin", .guid = fixture::kVendorA, .data = {3}, .utf16 = true});
  main.Put(fixture::DefaultsVariable(u"StdDefaults", std_image));
  fixture::InstallStoreSet(main, NVRAM_MODE_DEFAULTS_FIRST);
  ASSERT_EQ(CacheInitialize(), EFI_SUCCESS);
  gNameCache->PoolSize = sizeof(CacheNode);
  CacheRebuild();
  ASSERT_EQ(gNameCache->NodeCount, 1u);
  std::u16string name = u"Twin";
  EFI_GUID guid = fixture::kVendorA;
  UINT8 value = 0;
  UINTN size = 1;
  ASSERT_EQ(GetVariable(name.data(), &guid, nullptr, &size, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 1) << "the lower of the two records of the first store";
}

TEST_F(NameCacheTest, DeletingAVariableWithADefaultFallsBackToIt) {
  StoreImage std_image(0x400);
  std_image.Put({.name = u"Setup", .guid = fixture::kVendorA, .data = {3}});
  StoreImage main(0x2000, 0x48);
  main.Put(fixture::DefaultsVariable(u"StdDefaults", std_image));
  size_t setup = main.Put({.name = u"Setup", .guid = fixture::kVendorA, .data = {2}});
  size_t only = main.Put({.name = u"Only", .guid = fixture::kVendorA, .data = {2}});
  fixture::InstallStoreSet(main, 0);
  ASSERT_EQ(CacheInitialize(), EFI_SUCCESS);
  // Folds the outcome into one number: the stored byte, 0 when not found, 0xFF for another error.
  // The test data avoids both, so 2 means the main copy and 3 the default.
  auto get = [](const char16_t *name) {
    std::u16string n(name);
    EFI_GUID guid = fixture::kVendorA;
    UINT8 value = 0;
    UINTN size = 1;
    EFI_STATUS status = GetVariable(n.data(), &guid, nullptr, &size, &value);
    return status == EFI_SUCCESS ? value : status == EFI_NOT_FOUND ? 0 : 0xFF;
  };
  EXPECT_EQ(get(u"Setup"), 2);
  main.Delete(setup);
  // The store changes first, then the cache is told; it has to look past the deleted copy and
  // point the name at the default in Stores[1].
  CacheOnDelete(u"Setup", &fixture::kVendorA, gStoreSet.MainStore);
  BOOLEAN may = TRUE;
  StoreDescriptor *store = nullptr;
  ASSERT_NE(Lookup(u"Setup", fixture::kVendorA, &may, &store), nullptr);
  EXPECT_EQ(store, &gStoreSet.Stores[1]);
  EXPECT_EQ(get(u"Setup"), 3);

  main.Delete(only);
  CacheOnDelete(u"Only", &fixture::kVendorA, gStoreSet.MainStore);
  EXPECT_EQ(Lookup(u"Only", fixture::kVendorA, &may), nullptr);
  EXPECT_FALSE(may);
  // One node is free, not two: the variable Only had no default and gave its node up, while Setup
  // still needs one.
  EXPECT_EQ(gNameCache->FreeCount, 1u);

  // Entering runtime switches the cache off; the answers stay the same.
  CacheDisable();
  EXPECT_EQ(get(u"Setup"), 3);
  EXPECT_EQ(get(u"Only"), 0);
}

// --- Differential test ----------------------------------------------------

// What a lookup over the set reports.
struct Answer {
  bool found;
  UINTN length;
  StoreDescriptor *visible, *writable;
  NvarHeader *head, *tail, *whead, *wtail;
  // Compares record addresses, not contents, so two copies with equal data still count as
  // different answers.
  bool operator==(const Answer &) const = default;
};

Answer LookUp(const std::u16string &name, const EFI_GUID &guid) {
  Answer a{};
  a.found = LookupVariableInSet(name.c_str(), &guid, &a.length, &a.visible, &a.head, &a.tail,
                                &a.whead, &a.wtail, &a.writable);
  if (!a.found) a = Answer{};
  return a;
}

// Hides the cache for one lookup by nulling the global it is reached through, which forces the
// walk, then puts it back. This gives the reference answer.
Answer WalkWithoutCache(const std::u16string &name, const EFI_GUID &guid) {
  NameCache *saved = gNameCache;
  gNameCache = nullptr;
  Answer a = LookUp(name, guid);
  gNameCache = saved;
  return a;
}

class RandomSet {
 public:
  explicit RandomSet(uint32_t seed) : rng_(seed) {
    const EFI_GUID guids[] = {
        fixture::kVendorA,
        fixture::kVendorB,
        {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}}};
    guids_.assign(std::begin(guids), std::end(guids));
    for (int i = 0; i < 180; i++) names_.push_back(RandomName());
    for (int i = 0; i < 40; i++) absent_.push_back(RandomName());
  }

  // Fills the four stores with overlapping, deleted, updated and duplicate
  // variables, embeds the defaults, and installs the set.
  void Install(StoreImage &mfg, StoreImage &std, StoreImage &main, StoreImage &vol) {
    StoreImage *stores[] = {&mfg, &std, &main, &vol};
    for (const std::u16string &name : names_) {
      for (StoreImage *store : stores) {
        if (Chance(store == &main ? 55 : 25)) AddVariable(*store, name);
      }
    }
    main.Put(fixture::DefaultsVariable(u"MfgDefaults", mfg));
    main.Put(fixture::DefaultsVariable(u"StdDefaults", std));
    const uint32_t modes[] = {
        0, NVRAM_MODE_MFG_DEFAULTS, NVRAM_MODE_DEFAULTS_FIRST,
        NVRAM_MODE_MFG_DEFAULTS | NVRAM_MODE_DEFAULTS_FIRST | NVRAM_MODE_MEMORY_ONLY};
    fixture::InstallStoreSet(main, modes[Pick(4)], &vol);
  }

  // Every name of the pool under every GUID, absent names and case twins.
  std::vector<std::pair<std::u16string, EFI_GUID>> Queries() {
    // Three GUIDs and a twin for each of 180 names, 40 absent names and StdDefaults come to 761
    // queries. The absent names draw their GUIDs from rng_, so calling this also shifts what
    // Mutate does next.
    std::vector<std::pair<std::u16string, EFI_GUID>> queries;
    for (const std::u16string &name : names_) {
      for (const EFI_GUID &guid : guids_) queries.push_back({name, guid});
      std::u16string twin = name;
      // Flips the case of an ASCII letter, B (0x42) to b (0x62), which keeps the bucket but must
      // not match the original. Other first characters just become a different one.
      twin[0] ^= 0x20;
      queries.push_back({twin, guids_[0]});
    }
    for (const std::u16string &name : absent_) queries.push_back({name, guids_[Pick(3)]});
    queries.push_back({u"StdDefaults", gDefaultsVariableGuid});
    return queries;
  }

  // Changes the stores the way the service would (updates linked to the
  // tail, creations told to the cache, deletions of the visible copy told
  // to the cache) and some ways it would not (a deletion behind the
  // cache's back).
  void Mutate(StoreImage &main, StoreImage &vol) {
    for (int step = 0; step < 60; step++) {
      const std::u16string &name = names_[Pick(names_.size())];
      const EFI_GUID &guid = guids_[Pick(3)];
      // Found by walking, so a wrong cache cannot steer which change is made.
      Answer before = WalkWithoutCache(name, guid);
      if (before.whead != nullptr) {
        // Update or delete the writable copy.
        StoreDescriptor *store = before.writable;
        StoreImage &image = store == gStoreSet.VolatileStore ? vol : main;
        if (Chance(60)) {
          // An update leaves the head where it is, and cache nodes point at heads, so the cache
          // needs no word of it.
          image.PutUpdate((UINT8 *)before.wtail - image.data(), RandomData());
        } else {
          image.Delete((UINT8 *)before.whead - image.data());
          // A node refers to the visible copy, so deleting one hidden behind another store leaves
          // it valid. The remaining 15 percent of visible deletions go unannounced, and lookups
          // must cope with a node whose record is dead.
          if (before.visible == store && Chance(85)) CacheOnDelete(name.c_str(), &guid, store);
        }
        store->WriteCursor = image.data() + image.cursor;
        continue;
      }
      // Create it: in either writable store when no store holds it, over a
      // default only in MainStore.
      bool volatile_store = !before.found && Chance(30);
      StoreDescriptor *store = volatile_store ? gStoreSet.VolatileStore : gStoreSet.MainStore;
      StoreImage &image = volatile_store ? vol : main;
      size_t at = image.Put({.name = name, .guid = guid, .data = RandomData()});
      store->WriteCursor = image.data() + image.cursor;
      NvarHeader *record = reinterpret_cast<NvarHeader *>(image.data() + at);
      if (!before.found) {
        CacheInsert(record, store);
      } else if (StoreSetIndexOf(before.visible) > StoreSetIndexOf(store)) {
        // The new record takes over the name when its store comes before the visible one. In the
        // remaining case the old copy stays visible and the cache is told nothing.
        CacheUpsert(record, store);
      }
    }
  }

 private:
  bool Chance(int percent) { return int(rng_() % 100) < percent; }
  size_t Pick(size_t n) { return rng_() % n; }

  std::u16string RandomName() {
    // Few first letters, so that buckets are shared and long.
    static const char16_t firsts[] = {u'B', u'b', u'S', u's', u'C', u'_', u'0', 0xE9, 0x153};
    static const char16_t others[] = {u'o', u't', u'0', u'1', u'A', u'x', 0x80, 0xE9, 0xFF, 0x2022};
    std::u16string name(1, firsts[Pick(std::size(firsts))]);
    // Names run from 1 to 12 characters, with one-character names made frequent, so they fall on
    // both sides of the seven-character prefix.
    size_t length = Chance(15) ? 0 : Pick(12);
    for (size_t i = 0; i < length; i++) name += others[Pick(std::size(others))];
    return name;
  }

  Bytes RandomData() { return Bytes(1 + Pick(6), uint8_t(rng_())); }

  void AddVariable(StoreImage &image, const std::u16string &name) {
    Head head{.name = name, .guid = guids_[Pick(3)], .data = RandomData()};
    head.flags = RECORD_FLAG_VALID | (Chance(50) ? RECORD_FLAG_RUNTIME : 0);
    head.utf16 = Chance(10);
    head.full_guid = Chance(10);
    if (Chance(5)) image.Put(head, /*commit=*/false);
    size_t at = image.Put(head);
    if (Chance(15)) image.Delete(at);
    if (Chance(5)) image.Put(head);  // a second live head in the same store
    if (Chance(8)) {
      // Its twin in the other name form, lower or higher in the store.
      Head twin = head;
      twin.utf16 = !head.utf16;
      image.Put(twin);
    }
    size_t tail = at;
    for (int n = int(Pick(3)); n > 0; n--) tail = image.PutUpdate(tail, RandomData());
    if (Chance(10)) image.PutUpdate(tail, RandomData(), /*commit=*/true, /*link=*/false);
  }

  std::mt19937 rng_;
  std::vector<EFI_GUID> guids_;
  std::vector<std::u16string> names_, absent_;
};

TEST_F(NameCacheTest, AgreesWithTheWalkOverRandomSets) {
  for (uint32_t seed = 1; seed <= 48; seed++) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    Reboot();
    RandomSet set(seed);
    StoreImage mfg(0x2000), std_image(0x2000), main(0x10000, 0x48), vol(0x6000);
    set.Install(mfg, std_image, main, vol);
    ASSERT_EQ(CacheInitialize(), EFI_SUCCESS);
    if (seed % 3 == 0) {
      // Too small for every node: from none at all to nearly every one.
      gNameCache->PoolSize = (seed * 37 % 260) * sizeof(CacheNode);
      CacheRebuild();
    }
    auto compare = [&](const char *phase) {
      for (const auto &[name, guid] : set.Queries()) {
        Answer walk = WalkWithoutCache(name, guid);
        BOOLEAN may = TRUE;
        UINTN length = 0;
        StoreDescriptor *store = nullptr;
        if (CacheLookup(name.c_str(), &guid, &length, &store, &may) == nullptr && !may) {
          ASSERT_FALSE(walk.found) << phase << ": a present variable reported certainly absent";
        }
        Answer cached = LookUp(name, guid);
        ASSERT_TRUE(cached == walk)
            << phase << ": store " << StoreSetIndexOf(cached.visible) << " head " << cached.head
            << " through the cache, store " << StoreSetIndexOf(walk.visible) << " head "
            << walk.head << " walking";
      }
    };
    compare("built");
    set.Mutate(main, vol);
    compare("after changes");
  }
}

}  // namespace
