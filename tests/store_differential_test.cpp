// The store copy, the name-cache rebuild and the consistency test against
// their straightforward reference forms (tests/reference), over random
// stores: twins of one variable in several stores and within one store (in
// both name forms), deleted heads, long chains, committed updates never
// linked, records begun and never committed, full GUIDs and trailers, and
// writes torn at random points. Images, caches and answers must be the same
// byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "store/store_access.h"
#include "store/compaction.h"
#include "store/name_cache.h"
#include "store/scratch_pool.h"
#include "store/writer.h"
#include "tests/fixture/powered.h"
#include "tests/fixture/store_image.h"
#include "tests/fixture/store_values.h"
#include "tests/reference/store_reference.h"
#include "tests/system_fixture.h"

using fixture::Bytes;
using fixture::StoreImage;

namespace {

constexpr size_t kMainSize = 0x8000;
constexpr size_t kVolatileSize = 0x4000;

// Names that share buckets and prefixes, one-character names, names that
// need UTF-16 and names with 8-bit characters above 0x7F.
const std::u16string kNames[] = {
    u"Boot0000",  u"Boot0001",    u"BootOrder", u"bootorder", u"B",      u"Setup",
    u"SetupData", u"Setup\u0101", u"Lang",      u"_Fast",     u"9Digit", u"Caf\u00e9Config",
    u"ConIn",     u"ConOut",      u"ConOutDev", u"Z",         u"zeta",   u"Key0000",
};
const EFI_GUID kGuids[] = {fixture::kVendorA, fixture::kVendorB, fixture::NumberedGuid(7)};

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool Chance(unsigned percent) { return Below(100) < percent; }
  Bytes Data(size_t most) {
    Bytes data(Below(most + 1));
    for (uint8_t &b : data) b = uint8_t(Below(256));
    return data;
  }

  fixture::Head RandomHead() {
    fixture::Head head{.name = kNames[Below(std::size(kNames))],
                       .guid = kGuids[Below(std::size(kGuids))],
                       .data = Data(24)};
    if (Chance(50)) head.flags |= RECORD_FLAG_RUNTIME;
    head.utf16 = Chance(15);
    head.full_guid = Chance(10);
    if (Chance(10)) {
      head.flags |= RECORD_FLAG_AUTH_WRITE;
      head.trailer =
          fixture::Trailer{.flags = 0x20, .stamp = Below(1000), .digest = Bytes(32, 0xA5)};
    }
    return head;
  }

  // Random records into `image` until it is about `fill` percent used.
  void Fill(StoreImage &image, unsigned fill) {
    std::vector<size_t> tails;
    while (image.cursor < image.size() * fill / 100) {
      size_t room = image.size() - image.cursor - 16 * (image.guid_count + 2);
      if (room < 200) break;
      unsigned kind = unsigned(Below(100));
      if (kind < 40 || tails.empty()) {
        fixture::Head head = RandomHead();
        bool authenticated = head.trailer.has_value();
        size_t at = image.Put(head, /*commit=*/!Chance(3));
        if (Chance(15)) {
          image.Delete(at);
        } else if (!authenticated) {
          tails.push_back(at);
        }
      } else if (kind < 90) {
        // Extends a chain, now and then by a long run of updates.
        size_t &tail = tails[Below(tails.size())];
        size_t updates = Chance(10) ? 20 + Below(40) : 1;
        for (size_t u = 0; u < updates && image.cursor + 64 < image.size() * fill / 100; u++) {
          bool link = !Chance(4);
          size_t next = image.PutUpdate(tail, Data(20), /*commit=*/!Chance(3), link);
          if (link) tail = next;
        }
      } else {
        // A twin of an earlier variable in the same store, in either form.
        size_t pick = Below(std::size(kNames));
        image.Put({.name = kNames[pick],
                   .guid = kGuids[pick % std::size(kGuids)],
                   .data = Data(8),
                   .utf16 = Chance(50)});
      }
    }
  }

 private:
  std::mt19937 rng_;
};

// A write that tears: the first Length - 1 bytes... or a random subset of
// the bits it should clear, and a failure, at the chosen write; every other
// write as in memory.
struct TearingAccess {
  StoreAccessOps ops;
  int countdown = -1;  // the write that tears; -1: none
  uint32_t seed = 0;
};
TearingAccess gTearing;

BOOLEAN TearingWrite(StoreAccessOps *This, VOID *Address, UINTN Length, const VOID *Source) {
  if (gTearing.countdown < 0 || gTearing.countdown-- != 0) {
    return MemoryStoreAccess.Write(This, Address, Length, Source);
  }
  std::mt19937 rng(gTearing.seed);
  UINT8 *to = static_cast<UINT8 *>(Address);
  const UINT8 *from = static_cast<const UINT8 *>(Source);
  std::vector<UINT8> wanted(from, from + Length);
  for (UINTN i = 0; i < Length; i++) {
    UINT8 kept = UINT8(rng());  // bits that did not reach the cells
    to[i] = UINT8(to[i] & (wanted[i] | kept));
  }
  return FALSE;
}

class StoreDifferentialTest : public fixture::PoweredTest {
 protected:
  void SetUp() override {
    fixture::PoweredTest::SetUp();
    ASSERT_EQ(ScratchPoolCreate(3 * kMainSize), EFI_SUCCESS);
    gTearing.ops = MemoryStoreAccess;
    gTearing.ops.Write = TearingWrite;
    gTearing.countdown = -1;
  }
  void TearDown() override {
    EXPECT_EQ(gScratchPool.BusyMask, 0) << "a slot was not given back";
    fixture::PoweredTest::TearDown();
  }

  // The fresh image's bytes and the descriptor fields a copy sets.
  struct Copy {
    EFI_STATUS status;
    Bytes image;
    size_t cursor, first;
    UINT16 guids, span;
    bool operator==(const Copy &) const = default;
  };
  // Every field of the cache and of each node carved from its pool, in
  // pool order.
  static std::vector<uintptr_t> CacheFields() {
    const NameCache &cache = gNameCacheStorage;
    std::vector<uintptr_t> fields;
    for (size_t i = 0; i < cache.BucketCount; i++) {
      fields.push_back(uintptr_t(cache.Buckets[i].Head));
    }
    fields.insert(fields.end(), std::begin(cache.Missing), std::end(cache.Missing));
    fields.insert(fields.end(), {uintptr_t(cache.NodeCount), uintptr_t(cache.FreeCount),
                                 uintptr_t(cache.FreeHead), uintptr_t(cache.PoolUsed)});
    for (size_t i = 0; i < cache.PoolUsed / sizeof(CacheNode); i++) {
      const CacheNode &node =
          *reinterpret_cast<const CacheNode *>(cache.Chunks[i / NAME_CACHE_NODES_PER_CHUNK] +
                                               i % NAME_CACHE_NODES_PER_CHUNK * sizeof(CacheNode));
      fields.insert(fields.end(), {uintptr_t(node.Next), uintptr_t(node.Record),
                                   uintptr_t(node.Tail), node.StoreIndex, node.Hash});
    }
    return fields;
  }
  static Copy Capture(EFI_STATUS status, const StoreDescriptor &store) {
    if (status != EFI_SUCCESS) return {status, {}, 0, 0, 0, 0};
    return {status,
            Bytes(store.StoreBase, store.StoreBase + store.StoreSize),
            size_t(store.WriteCursor - store.StoreBase),
            size_t(store.FirstRecord - store.StoreBase),
            store.GuidCount,
            store.LastRecordSpan};
  }
};

// Odd and even halves of the name list, as a filter that depends on the
// name and the GUID.
BOOLEAN HalfFilter(const VOID *Context, const CHAR16 *Name, const EFI_GUID *Guid) {
  size_t sum = *static_cast<const size_t *>(Context) + Guid->Data1;
  for (const CHAR16 *c = Name; *c != 0; c++) sum += *c;
  return sum % 2 == 0;
}

// A fresh image, and a copy into a store that already holds variables (as
// a recovery makes), with and without a filter.
TEST_F(StoreDifferentialTest, StoreCopyMatchesTheReference) {
  for (uint32_t seed = 1; seed <= 60; seed++) {
    SCOPED_TRACE(seed);
    Generator gen(seed);
    StoreImage source(kMainSize, gen.Chance(50) ? 0x60 : 0);
    gen.Fill(source, 30 + unsigned(gen.Below(60)));
    StoreDescriptor from = source.View(STORE_FLAG_NON_VOLATILE, &MemoryStoreAccess);
    size_t parity = seed;
    CopyFilter filter = gen.Chance(40) ? HalfFilter : nullptr;

    // Now and then one slot is lent elsewhere, so that copying a variable
    // finds none left.
    void *lent = gen.Chance(15) ? ScratchTake(1) : nullptr;
    StoreDescriptor fresh{}, expected{};
    Copy ours = Capture(CopyIntoFreshImage(&from, filter, &parity, &fresh, nullptr), fresh);
    if (ours.status == EFI_SUCCESS) ScratchRelease(fresh.StoreBase);
    NvarHeader *listed = from.LastFound;
    from.LastFound = nullptr;
    Copy reference =
        Capture(reference::CopyIntoFreshImage(&from, filter, &parity, &expected), expected);
    if (reference.status == EFI_SUCCESS) ScratchRelease(expected.StoreBase);
    EXPECT_EQ(ours, reference);
    EXPECT_EQ(listed, from.LastFound);
    ScratchRelease(lent);

    StoreImage held(kMainSize);
    gen.Fill(held, unsigned(gen.Below(30)));
    StoreImage twin = held;
    StoreDescriptor into = held.View(STORE_FLAG_NON_VOLATILE, &MemoryStoreAccess);
    StoreDescriptor into_reference = twin.View(STORE_FLAG_NON_VOLATILE, &MemoryStoreAccess);
    EXPECT_EQ(
        Capture(CopyStore(&from, &into, filter, &parity, nullptr), into),
        Capture(reference::CopyStore(&from, &into_reference, filter, &parity), into_reference));
  }
}

// The cache's buckets, counts, free list and every node in the pool (so
// every answer it gives), over a main store, its defaults stores and the
// volatile store, in every set order, with the node pool too small for all
// variables or not.
TEST_F(StoreDifferentialTest, CacheRebuildMatchesTheReference) {
  const uint32_t modes[] = {0, NVRAM_MODE_MFG_DEFAULTS, NVRAM_MODE_DEFAULTS_FIRST,
                            NVRAM_MODE_MFG_DEFAULTS | NVRAM_MODE_DEFAULTS_FIRST};
  for (uint32_t seed = 1; seed <= 40; seed++) {
    SCOPED_TRACE(seed);
    Generator gen(seed);
    StoreImage std_defaults(0x1000), mfg_defaults(0x800);
    gen.Fill(std_defaults, 70);
    gen.Fill(mfg_defaults, 70);
    StoreImage main(kMainSize, 0x60), volatile_store(kVolatileSize);
    main.Put(fixture::DefaultsVariable(u"StdDefaults", std_defaults));
    main.Put(fixture::DefaultsVariable(u"MfgDefaults", mfg_defaults));
    gen.Fill(main, 85);
    gen.Fill(volatile_store, 60);
    fixture::InstallStoreSet(main, modes[seed % 4], &volatile_store);
    ASSERT_EQ(CacheInitialize(), EFI_SUCCESS);
    // A small pool makes buckets incomplete.
    gNameCacheStorage.PoolSize = seed % 3 == 0 ? 20 * sizeof(CacheNode) : NAME_CACHE_POOL_LIMIT;

    reference::CacheRebuild();
    std::vector<uintptr_t> expected = CacheFields();
    for (UINT32 i = 0; i < gNameCacheStorage.ChunkCount; i++) {
      std::memset(gNameCacheStorage.Chunks[i], 0x5A, NAME_CACHE_CHUNK_SIZE);
    }
    CacheRebuild();
    EXPECT_EQ(CacheFields(), expected);
    gNameCacheStorage.PoolSize = NAME_CACHE_POOL_LIMIT;
    CacheDisable();
  }
}

// After every create, update, delete and torn write of a random sequence,
// and over random damaged images, the consistency test answers as the walk
// of every record does.
TEST_F(StoreDifferentialTest, ConsistencyMatchesTheReference) {
  for (uint32_t seed = 1; seed <= 60; seed++) {
    SCOPED_TRACE(seed);
    Generator gen(seed);
    StoreImage image(0x2000, gen.Chance(50) ? 0x60 : 0);
    gen.Fill(image, unsigned(gen.Below(70)));
    StoreDescriptor store = image.View(STORE_FLAG_NON_VOLATILE, &gTearing.ops);
    ASSERT_EQ(IsStoreConsistent(&store), reference::IsStoreConsistent(&store));
    for (int step = 0; step < 60; step++) {
      const std::u16string &name = kNames[gen.Below(std::size(kNames))];
      const EFI_GUID &guid = kGuids[gen.Below(std::size(kGuids))];
      if (gen.Chance(10)) {
        gTearing.countdown = int(gen.Below(3));
        gTearing.seed = uint32_t(gen.Below(1u << 30));
      }
      switch (gen.Below(4)) {
        case 0:
          fixture::CreateIn(store, name, guid, gen.Data(30));
          break;
        case 1:
          fixture::DeleteIn(store, name, guid);
          break;
        default:
          fixture::UpdateIn(store, name, guid, gen.Data(30));
          break;
      }
      gTearing.countdown = -1;
      ASSERT_EQ(IsStoreConsistent(&store), reference::IsStoreConsistent(&store)) << "step " << step;
    }
  }
}

}  // namespace

namespace system_test {
namespace {

// The boot-time half's copies after every request of a random workload
// through the communication buffer (creates, updates, appends, deletions,
// volatile and non-volatile, compactions, failed programming): each holds
// the image as it was at the last request that refreshed it, byte for
// byte, as a copy of the whole image would.
class SharedCopiesTest : public SystemTest {};

TEST_F(SharedCopiesTest, CopiesMatchWholeImages) {
  Boot(platform::BootPhase::kDriverStarted);
  auto image = [](const StoreDescriptor *store) {
    return Bytes(store->StoreBase, store->StoreBase + store->StoreSize);
  };
  auto copy = [](std::span<const uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); };
  Bytes main = image(gStoreSet.MainStore), volatile_image = image(gStoreSet.VolatileStore);
  ASSERT_EQ(copy(Half().MainImage()), main);
  ASSERT_EQ(copy(Half().VolatileImage()), volatile_image);

  std::mt19937 rng(7);
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  unsigned compactions = 0;
  for (int step = 0; step < 600; step++) {
    SCOPED_TRACE(step);
    std::u16string name = u"Var" + std::u16string(1, char16_t(u'A' + below(24)));
    UINT32 attributes = below(3) == 0 ? kBsRt : kNvBsRt;
    Bytes data(below(4) == 0 ? 0 : 1 + below(below(8) == 0 ? 3000 : 40), uint8_t(step));
    if (below(8) == 0) attributes |= EFI_VARIABLE_APPEND_WRITE;
    if (below(25) == 0)
      flash.Part().InjectFault(platform::FlashOp::kProgram, below(4),
                               platform::FaultMode::kTransient);
    const uint8_t *first = gStoreSet.MainStore->FirstRecord;
    uint8_t state = flash.AreaState(flash.MainOffset());
    EFI_STATUS status = Write(name, kVendor, attributes, data);
    flash.Part().ClearFaults();
    if (flash.AreaState(flash.MainOffset()) != state || gStoreSet.MainStore->FirstRecord != first)
      compactions++;
    if (status == EFI_SUCCESS) {
      bool both = data.empty() && (attributes & EFI_VARIABLE_APPEND_WRITE) == 0;
      if (both || (attributes & EFI_VARIABLE_NON_VOLATILE)) main = image(gStoreSet.MainStore);
      if (both || !(attributes & EFI_VARIABLE_NON_VOLATILE))
        volatile_image = image(gStoreSet.VolatileStore);
    }
    ASSERT_EQ(copy(Half().MainImage()), main);
    ASSERT_EQ(copy(Half().VolatileImage()), volatile_image);
  }
  EXPECT_GT(compactions, 0u) << "the workload never compacted";
}

}  // namespace
}  // namespace system_test
