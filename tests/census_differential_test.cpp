// The running census that answers QueryVariableInfo against a compaction
// into a fresh copy, after every request of random workloads: creations,
// updates, appends and deletions through the write path (of variables in
// 8 bits and in UTF-16, with full GUIDs, authenticated ones, twins in both
// name forms, defaults only a read-only store holds), compactions the
// writes need and ones on request, records written behind the write
// path's back, and reloads of the store's view.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "services/query_info.h"
#include "store/census.h"
#include "store/store_config.h"
#include "store/name_cache.h"
#include "store/scratch_pool.h"
#include "tests/fixture/powered.h"
#include "tests/fixture/store_image.h"
#include "tests/fixture/store_values.h"

using fixture::Bytes;
using fixture::StoreImage;

namespace {

constexpr size_t kMainSize = 0x1800;
constexpr size_t kVolatileSize = 0x1000;

class CensusTest : public fixture::PoweredTest {
 protected:
  void SetUp() override {
    fixture::PoweredTest::SetUp();
    ASSERT_EQ(ScratchPoolCreate(3 * kMainSize), EFI_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(gScratchPool.BusyMask, 0) << "a slot was not given back";
    fixture::PoweredTest::TearDown();
  }
};

class Workload {
 public:
  explicit Workload(uint32_t seed) : rng_(seed) {
    static const char16_t firsts[] = {u'B', u'S', u'c', u'_', 0xE9};
    static const char16_t others[] = {u'o', u'1', u'x', 0xFF, 0x2022};
    for (int i = 0; i < 24; i++) {
      std::u16string name(1, firsts[Pick(std::size(firsts))]);
      for (size_t n = Pick(6); n > 0; n--) name += others[Pick(std::size(others))];
      names_.push_back(name);
    }
  }

  // Variables written into the images as found at start-up: some held
  // twice in one store, in both name forms, some with their GUID in full,
  // some deleted, some only in the read-only store.
  void Seed(StoreImage &main, StoreImage &vol, StoreImage &defaults) {
    for (const std::u16string &name : names_) {
      StoreImage *image = Chance(20) ? &defaults : Chance(25) ? &vol : &main;
      fixture::Head head{.name = name, .guid = Guid(), .data = Data()};
      head.utf16 = Chance(20);
      head.full_guid = Chance(15);
      size_t at = image->Put(head);
      if (Chance(15)) image->Delete(at);
      if (Chance(15)) {
        fixture::Head twin = head;
        twin.utf16 = !head.utf16;
        twin.data = Data();
        image->Put(twin);
      }
      if (Chance(30)) image->PutUpdate(at, Data());
    }
  }

  // One request; false for one that is not a write (the caller then
  // changes the store some other way).
  EFI_STATUS Request(int *kind) {
    const std::u16string &name = names_[Pick(names_.size())];
    EFI_GUID guid = Guid();
    bool volatile_store = Chance(25);
    UINT32 attributes = volatile_store ? UINT32(EFI_VARIABLE_BOOTSERVICE_ACCESS) : fixture::kNvBs;
    Bytes data = Data();
    *kind = int(Pick(100));
    if (*kind < 20) {
      data.clear();  // a deletion
    } else if (*kind < 30) {
      attributes |= EFI_VARIABLE_APPEND_WRITE;
    } else if (*kind < 36) {
      attributes |= EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
    } else if (*kind < 40) {
      data.resize(400 + Pick(900), 0x3C);  // large enough to fill the store soon
    }
    StoreWriteRequest request{};
    request.Name = name.c_str();
    request.Guid = &guid;
    request.Attributes = attributes;
    request.DataSize = data.size();
    request.Data = data.data();
    request.Store = volatile_store ? gStoreSet.VolatileStore : gStoreSet.MainStore;
    return StoreWriteVariable(&request, nullptr);
  }

  bool Chance(int percent) { return int(rng_() % 100) < percent; }
  size_t Pick(size_t n) { return rng_() % n; }
  const std::u16string &AnyName() { return names_[Pick(names_.size())]; }
  EFI_GUID Guid() {
    EFI_GUID guid = fixture::kVendorA;
    guid.Data4[7] = uint8_t(Pick(4));
    return guid;
  }
  Bytes Data() { return Bytes(1 + Pick(40), uint8_t(rng_())); }

 private:
  std::mt19937 rng_;
  std::vector<std::u16string> names_;
};

void ExpectCensusIsTheMeasure(StoreDescriptor *store, const char *after) {
  CompactionMeasure measured{}, census{};
  EFI_STATUS measure_status = MeasureCompaction(store, &measured);
  ASSERT_EQ(StoreCensus(store, &census), measure_status) << after;
  EXPECT_EQ(census.RecordBytes, measured.RecordBytes) << after;
  EXPECT_EQ(census.FreeBytes, measured.FreeBytes) << after;
  EXPECT_EQ(census.GuidCount, measured.GuidCount) << after;
  EXPECT_EQ(census.QuotaBytes, measured.QuotaBytes) << after;
  EXPECT_EQ(census.BootBytes, measured.BootBytes) << after;
}

// The quota counts the variables of two of the workload's vendor GUIDs,
// the boot room those of two others, one GUID in both.
const StoreEngineConfig kQuotaConfig = {
    .QuotaFilter = [](const VOID *, const CHAR16 *, const EFI_GUID *guid) -> BOOLEAN {
      return guid->Data4[7] % 2 == 1;
    },
    .BootRoomFilter = [](const VOID *, const CHAR16 *, const EFI_GUID *guid) -> BOOLEAN {
      return guid->Data4[7] >= 2;
    }};

TEST_F(CensusTest, CensusIsWhatACompactionWouldLeaveAfterEveryRequest) {
  for (uint32_t seed = 1; seed <= 30; seed++) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    Reboot();
    StoreEngineConfigure(&kQuotaConfig);
    ASSERT_EQ(ScratchPoolCreate(3 * kMainSize), EFI_SUCCESS);
    Workload work(seed);
    StoreImage main(kMainSize, 0x40), vol(kVolatileSize), defaults(0x800);
    work.Seed(main, vol, defaults);
    gStoreSet.Stores[0] = vol.View(0, &MemoryStoreAccess);
    gStoreSet.Stores[1] = main.View(STORE_FLAG_NON_VOLATILE, &MemoryStoreAccess);
    gStoreSet.Stores[2] = defaults.View(STORE_FLAGS_DEFAULTS);
    gStoreSet.Count = 3;
    gStoreSet.VolatileStore = &gStoreSet.Stores[0];
    gStoreSet.MainStore = &gStoreSet.Stores[1];
    StoreDescriptor *stores[] = {gStoreSet.MainStore, gStoreSet.VolatileStore};
    if (seed % 2 == 0) ASSERT_EQ(CacheInitialize(), EFI_SUCCESS);

    for (int step = 0; step < 150; step++) {
      int kind = 0;
      std::string what;
      if (work.Chance(4)) {
        ASSERT_EQ(StoreCompact(gStoreSet.MainStore), EFI_SUCCESS);
        what = "a compaction on request";
      } else if (work.Chance(3)) {
        // A record the write path did not write, found by a rescan.
        StoreDescriptor *store = stores[work.Pick(2)];
        StoreImage &image = store == gStoreSet.MainStore ? main : vol;
        if (StoreFreeSpace(store) > 100) {
          image.Put({.name = work.AnyName(), .guid = work.Guid(), .data = work.Data()});
        }
        ResetStoreView(store);
        ScanStoreTail(store);
        CacheRebuild();
        what = "a record written outside the write path";
      } else {
        work.Request(&kind);
        what = "request of kind " + std::to_string(kind);
      }
      SCOPED_TRACE(testing::Message() << "step " << step);
      for (StoreDescriptor *store : stores) {
        ASSERT_NO_FATAL_FAILURE(ExpectCensusIsTheMeasure(store, what.c_str()));
      }
    }
    // The service's answer is the census's.
    UINT64 maximum = 0, remaining = 0, largest = 0;
    CompactionMeasure measured{};
    ASSERT_EQ(MeasureCompaction(gStoreSet.MainStore, &measured), EFI_SUCCESS);
    ASSERT_EQ(QueryVariableInfo(fixture::kNvBs, &maximum, &remaining, &largest), EFI_SUCCESS);
    EXPECT_EQ(remaining, measured.FreeBytes >= 16 ? measured.FreeBytes - 16 : 0);
    EXPECT_GT(measured.QuotaBytes, 0u);
    EXPECT_GT(measured.BootBytes, 0u);
    CacheDisable();
  }
  StoreEngineConfigure(nullptr);
}

// A census answers without a copy; one the store has moved away from
// takes its copy again, which needs a free scratch slot.
TEST_F(CensusTest, StaleCensusTakesItsCopyAgain) {
  StoreImage main(kMainSize, 0x40);
  main.Put({.name = u"Kept", .guid = fixture::kVendorA, .data = Bytes(30, 1)});
  gStoreSet.Stores[0] = main.View(STORE_FLAG_NON_VOLATILE, &MemoryStoreAccess);
  gStoreSet.Count = 1;
  gStoreSet.MainStore = &gStoreSet.Stores[0];
  CompactionMeasure first{}, again{};
  ASSERT_EQ(StoreCensus(gStoreSet.MainStore, &first), EFI_SUCCESS);
  void *slots[3] = {ScratchTake(1), ScratchTake(1), ScratchTake(1)};
  EXPECT_EQ(StoreCensus(gStoreSet.MainStore, &again), EFI_SUCCESS) << "current: no copy";
  EXPECT_EQ(again.FreeBytes, first.FreeBytes);
  main.Put({.name = u"Behind", .guid = fixture::kVendorA, .data = Bytes(30, 2)});
  ResetStoreView(gStoreSet.MainStore);
  ScanStoreTail(gStoreSet.MainStore);
  EXPECT_EQ(StoreCensus(gStoreSet.MainStore, &again), EFI_OUT_OF_RESOURCES);
  for (void *slot : slots) ScratchRelease(slot);
  ASSERT_EQ(StoreCensus(gStoreSet.MainStore, &again), EFI_SUCCESS);
  EXPECT_LT(again.FreeBytes, first.FreeBytes);
}

}  // namespace
