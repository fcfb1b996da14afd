// Store views, the set order of each NvramModeFlags combination, and the
// visible and writable occurrences a lookup reports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "services/read_services.h"
#include "store/name_cache.h"
#include "tests/fixture/powered.h"
#include "tests/fixture/store_image.h"

using fixture::Bytes;
using fixture::Head;
using fixture::StoreImage;

namespace {

using StoreSetTest = fixture::PoweredTest;

NvarHeader *At(StoreImage &image, size_t offset) {
  return reinterpret_cast<NvarHeader *>(image.data() + offset);
}

// With no records the cursor stays at the first record's place. GuidTableTop is already the slot
// that the first GUID will take, yet the free space of 0x1000 - 0x60 bytes still includes that
// slot.
TEST_F(StoreSetTest, ViewOfAnEmptyStore) {
  StoreImage image(0x1000, 0x60);
  StoreDescriptor store = image.View(STORE_FLAG_NON_VOLATILE);
  EXPECT_EQ(store.FirstRecord, image.data() + 0x60);
  EXPECT_EQ(store.WriteCursor, image.data() + 0x60);
  EXPECT_EQ(store.GuidTableTop, image.data() + 0x1000 - 16);
  EXPECT_EQ(store.GuidCount, 0);
  EXPECT_EQ(store.LastRecordSpan, 0);
  EXPECT_EQ(StoreFreeSpace(&store), 0x1000u - 0x60);
}

// A deleted record and one never committed come first, and the view has to start past both. The
// four records share two GUIDs, so the table holds two entries.
TEST_F(StoreSetTest, ViewStartsAtTheFirstLiveVariable) {
  StoreImage image(0x1000);
  size_t gone = image.Put({.name = u"Gone", .guid = fixture::kVendorA, .data = {1}});
  image.Delete(gone);
  size_t begun = image.Put({.name = u"Begun", .guid = fixture::kVendorB, .data = {2}}, false);
  size_t live = image.Put({.name = u"Live", .guid = fixture::kVendorA, .data = {3}});
  size_t last = image.Put({.name = u"Last", .guid = fixture::kVendorB, .data = {4}});
  (void)begun;
  StoreDescriptor store = image.View(STORE_FLAG_NON_VOLATILE);
  EXPECT_EQ(store.FirstRecord, image.data() + live);
  EXPECT_EQ(FirstLiveVariable(&store), At(image, live));
  EXPECT_EQ(store.WriteCursor, image.data() + image.cursor);
  // The span is the size of the last record when nothing unfinished follows it.
  EXPECT_EQ(store.LastRecordSpan, image.cursor - last);
  EXPECT_EQ(store.GuidCount, 2);
}

// The uncommitted record has to be stepped over by its size. A walk that stopped there would hide
// "Live" and put the cursor on top of it.
TEST_F(StoreSetTest, VariablesAfterAnUncommittedFirstRecordStayVisible) {
  StoreImage image(0x1000);
  image.Put({.name = u"Begun", .guid = fixture::kVendorA, .data = {1}}, false);
  size_t live = image.Put({.name = u"Live", .guid = fixture::kVendorA, .data = {2}});
  StoreDescriptor store = image.View(STORE_FLAG_NON_VOLATILE);
  EXPECT_EQ(LookupVariableInStore(u"Live", &fixture::kVendorA, nullptr, &store), At(image, live));
  EXPECT_EQ(store.WriteCursor, image.data() + image.cursor);
}

TEST_F(StoreSetTest, RecordBegunAtTheEndIsSteppedOverOnlyWhenItFits) {
  enum Form { kFits, kTooLarge, kTooSmall };
  for (Form form : {kFits, kTooLarge, kTooSmall}) {
    StoreImage image(0x100);
    size_t last = image.Put({.name = u"A", .guid = fixture::kVendorA, .data = {1}});
    size_t begun =
        image.Put({.name = u"B", .guid = fixture::kVendorA, .data = Bytes(20, 2)}, false);
    // The begun record's Size: its own; more than the room below the table
    // (0x100 - 16 entry - 16 reserve for the next one); or one too small
    // for readers to step over, which would hide what follows it.
    uint16_t size = form == kFits       ? uint16_t(image.cursor - begun)
                    : form == kTooLarge ? uint16_t(0x100 - 32 - begun + 1)
                                        : uint16_t(RECORD_MIN_SIZE - 1);
    // Only the size changes; the record stays uncommitted, so the scan has nothing but this size
    // to decide by.
    image.bytes[begun + 4] = uint8_t(size);
    image.bytes[begun + 5] = uint8_t(size >> 8);
    StoreDescriptor store = image.View(STORE_FLAG_NON_VOLATILE);
    const bool stepped = form == kFits;
    EXPECT_EQ(store.WriteCursor, image.data() + (stepped ? begun + size : begun)) << form;
    // The span runs from the last good record to the cursor. "A" takes 14 bytes and "B" 33, so it
    // is 47 when the begun record is stepped over and 14 when it is not.
    EXPECT_EQ(store.LastRecordSpan, (begun - last) + (stepped ? size : 0)) << form;
  }
}

// Which entries BuildStoreSet makes for each mode.
TEST_F(StoreSetTest, SetOrderOfEveryMode) {
  // The booleans say which defaults variables the main image holds. A mode may ask for one that is
  // absent; its entry is then left out and the rest keep their order.
  struct Case {
    uint32_t mode;
    bool mfg, std;
    std::vector<std::string> order;
    // Follows the mode alone, not the stores found: 0x5 wherever either ordering bit is set, even
    // when the MainStore ends up alone, and 0x1 otherwise.
    uint8_t main_flags;
  } cases[] = {
      {0, true, true, {"Main", "Std"}, STORE_FLAG_NON_VOLATILE},
      {NVRAM_MODE_MFG_DEFAULTS, true, true, {"Mfg", "Main", "Std"}, 0x5},
      {NVRAM_MODE_MFG_DEFAULTS, false, true, {"Main", "Std"}, 0x5},
      {NVRAM_MODE_DEFAULTS_FIRST, true, true, {"Std", "Main"}, 0x5},
      {NVRAM_MODE_DEFAULTS_FIRST, true, false, {"Main"}, 0x5},
      {NVRAM_MODE_MFG_DEFAULTS | NVRAM_MODE_DEFAULTS_FIRST,
       true,
       true,
       {"Mfg", "Std", "Main"},
       0x5},
      {NVRAM_MODE_MFG_DEFAULTS | NVRAM_MODE_DEFAULTS_FIRST, false, true, {"Std", "Main"}, 0x5},
      {NVRAM_MODE_REBUILD_DEFAULTS | NVRAM_MODE_MEMORY_ONLY, true, true, {"Main", "Std"}, 0x1},
      {0, false, false, {"Main"}, 0x1},
  };
  for (const Case &c : cases) {
    StoreImage defaults(0x200);
    defaults.Put({.name = u"D", .guid = fixture::kVendorA, .data = {1}});
    StoreImage main(0x2000, 0x48);
    // Defaults stores are not separate images: each is the data of a variable in the main image,
    // so the main store has to be readable before they can be opened.
    if (c.mfg) main.Put(fixture::DefaultsVariable(u"MfgDefaults", defaults));
    if (c.std) main.Put(fixture::DefaultsVariable(u"StdDefaults", defaults));
    fixture::InstallStoreSet(main, c.mode);
    std::vector<std::string> order;
    for (UINT32 i = 0; i < gStoreSet.Count; i++) {
      StoreDescriptor *store = &gStoreSet.Stores[i];
      if (store == gStoreSet.MainStore) {
        order.push_back("Main");
        EXPECT_EQ(store->StoreFlags, c.main_flags) << c.mode;
        EXPECT_EQ(store->WriteCursor, main.data() + main.cursor) << "MainStore is scanned";
      } else {
        // DefaultsName runs parallel to Stores, with the same index for both.
        order.push_back(std::u16string(gStoreSet.DefaultsName[i]) == u"MfgDefaults" ? "Mfg"
                                                                                    : "Std");
        EXPECT_EQ(store->StoreFlags, STORE_FLAGS_DEFAULTS);
        EXPECT_EQ(store->AccessOps, nullptr);
        EXPECT_EQ(store->StoreSize, defaults.size());
        EXPECT_EQ(std::memcmp(store->StoreBase, defaults.data(), defaults.size()), 0);
      }
    }
    EXPECT_EQ(order, c.order) << "mode " << c.mode;
  }
}

// A full set: each variable lives in the stores its name lists, with the
// store's number as its value (Mfg 1, Main 2, Std 3, Volatile 4).
struct FullSet {
  StoreImage mfg{0x400}, std{0x400}, main{0x4000, 0x48}, vol{0x1000};
  explicit FullSet(uint32_t mode) {
    const char16_t *names[] = {u"Main",       u"Std",    u"Mfg",     u"MainStd", u"MainMfg",
                               u"MainStdMfg", u"StdMfg", u"MainVol", u"Vol"};
    for (const char16_t *name : names) {
      std::u16string n(name);
      // The name is also the list of stores: "MainStdMfg" goes into three of them, with the values
      // 2, 3 and 1.
      auto holds = [&](const char16_t *store) { return n.find(store) != std::u16string::npos; };
      if (holds(u"Mfg")) mfg.Put({.name = n, .guid = fixture::kVendorA, .data = {1}});
      if (holds(u"Main")) main.Put({.name = n, .guid = fixture::kVendorA, .data = {2}});
      if (holds(u"Std")) std.Put({.name = n, .guid = fixture::kVendorA, .data = {3}});
      if (holds(u"Vol")) vol.Put({.name = n, .guid = fixture::kVendorA, .data = {4}});
    }
    // Wrapped only after the loop has filled both images; any earlier and the main image would
    // carry incomplete defaults.
    main.Put(fixture::DefaultsVariable(u"MfgDefaults", mfg));
    main.Put(fixture::DefaultsVariable(u"StdDefaults", std));
    fixture::InstallStoreSet(main, mode, &vol);
  }
};

// "MainStdMfg" shows the order at work. Mode 0 sees Main's 2, the MFG mode Mfg's 1, the
// defaults-first mode Std's 3, and both together 1 again, as Mfg comes before Std. The writable
// copy is Main's 2 throughout.
TEST_F(StoreSetTest, VisibleAndWritableOccurrencesFollowTheSetOrder) {
  // Visible value per mode; 0 = not found. The writable occurrence is the
  // MainStore or VolatileStore copy whatever the mode.
  struct Row {
    const char16_t *name;
    int visible[4];  // modes 0, MFG, DEFAULTS_FIRST, MFG | DEFAULTS_FIRST
    int writable;
  } rows[] = {
      {u"Main", {2, 2, 2, 2}, 2},    {u"Std", {3, 3, 3, 3}, 0},
      {u"Mfg", {0, 1, 0, 1}, 0},     {u"MainStd", {2, 2, 3, 3}, 2},
      {u"MainMfg", {2, 1, 2, 1}, 2}, {u"MainStdMfg", {2, 1, 3, 1}, 2},
      {u"StdMfg", {3, 1, 3, 1}, 0},  {u"MainVol", {2, 2, 2, 2}, 2},
      {u"Vol", {4, 4, 4, 4}, 4},     {u"None", {0, 0, 0, 0}, 0},
  };
  const uint32_t modes[] = {0, NVRAM_MODE_MFG_DEFAULTS, NVRAM_MODE_DEFAULTS_FIRST,
                            NVRAM_MODE_MFG_DEFAULTS | NVRAM_MODE_DEFAULTS_FIRST};
  // Each mode runs twice, even runs walking the stores and odd ones with the name cache, and both
  // must give the same answers.
  for (int run = 0; run < 8; run++) {
    int m = run / 2;
    bool cached = run % 2;
    Reboot();
    // The set points into the images this object owns, so it has to outlive the lookups. The cache
    // is built after it, from the set just installed.
    FullSet set(modes[m]);
    if (cached) {
      ASSERT_EQ(CacheInitialize(), EFI_SUCCESS);
    }
    for (const Row &row : rows) {
      SCOPED_TRACE(testing::Message()
                   << "mode " << modes[m] << (cached ? " cached " : " walked ")
                   << std::string(row.name, row.name + std::u16string(row.name).size()));
      UINTN length = 0;
      StoreDescriptor *visible = nullptr, *writable = nullptr;
      NvarHeader *head = nullptr, *tail = nullptr, *whead = nullptr, *wtail = nullptr;
      BOOLEAN found = LookupVariableInSet(row.name, &fixture::kVendorA, &length, &visible, &head,
                                          &tail, &whead, &wtail, &writable);
      ASSERT_EQ(found, row.visible[m] != 0);
      // A variable that no store of the set shows has no outputs worth checking.
      if (!found) continue;
      UINTN size = 0;
      UINT8 *data = LatestDataOf(tail, length, visible, &size);
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(data[0], row.visible[m]);
      if (row.writable == 0) {
        // A name found only in defaults stores is visible but has no copy that a write could
        // update.
        EXPECT_EQ(whead, nullptr);
      } else {
        ASSERT_NE(whead, nullptr);
        EXPECT_EQ(writable->StoreFlags & STORE_FLAG_READ_ONLY, 0);
        EXPECT_EQ(LatestDataOf(wtail, length, writable, &size)[0], row.writable);
      }
      // GetVariable reads the same visible value, with that store's attributes.
      std::u16string name(row.name);
      EFI_GUID guid = fixture::kVendorA;
      UINT8 value = 0;
      UINTN value_size = 1;
      UINT32 attributes = 0;
      ASSERT_EQ(GetVariable(name.data(), &guid, &attributes, &value_size, &value), EFI_SUCCESS);
      EXPECT_EQ(value, row.visible[m]);
      // Only the volatile store's variable, value 4, lacks the attribute; one read from a defaults
      // store still reports it.
      EXPECT_EQ(attributes & EFI_VARIABLE_NON_VOLATILE, row.visible[m] == 4 ? 0u : 1u);
    }
  }
}

TEST_F(StoreSetTest, DefaultsStoresFollowTheMainImage) {
  StoreImage std_image(0x200);
  std_image.Put({.name = u"Lang", .guid = fixture::kVendorA, .data = {'e', 'n'}});
  StoreImage main(0x2000, 0x48);
  main.Put(fixture::DefaultsVariable(u"StdDefaults", std_image));
  // MfgDefaults is missing: the one defaults store is "StdDefaults" and must
  // be re-opened under that name.
  fixture::InstallStoreSet(main, NVRAM_MODE_MFG_DEFAULTS | NVRAM_MODE_DEFAULTS_FIRST);
  ASSERT_EQ(gStoreSet.Count, 2u);
  // With the defaults first, "StdDefaults" comes before the MainStore. The pointer is kept to show
  // that the same entry is re-opened in place.
  StoreDescriptor *defaults = &gStoreSet.Stores[0];

  // Rewrite the main image as a compaction would: the defaults variable
  // moves, its old bytes are erased.
  StoreImage moved(0x2000, 0x48);
  // Put first to push the defaults variable along: 10 + 1 + 6 + 3 = 20 bytes, so it moves from
  // 0x48 to 0x5C.
  moved.Put({.name = u"Other", .guid = fixture::kVendorB, .data = {7, 7, 7}});
  size_t moved_defaults = moved.Put(fixture::DefaultsVariable(u"StdDefaults", std_image));
  // Copied over the old bytes, not swapped for them, because the installed set still points at
  // this buffer.
  std::memcpy(main.data(), moved.data(), main.size());
  // The main view is rebuilt before the defaults stores are repointed, since they are found by
  // name in the main store.
  ResetStoreView(gStoreSet.MainStore);
  ScanStoreTail(gStoreSet.MainStore);
  RepointDefaultsStores();
  EXPECT_NE(LookupVariableInStore(u"Lang", &fixture::kVendorA, nullptr, defaults), nullptr);

  // The variable is gone: the entry becomes an empty store.
  main.Delete(moved_defaults);
  RepointDefaultsStores();
  EXPECT_EQ(defaults->StoreSize, 0u);
  // The emptied entry keeps a base that is not null, and its size of 0 is what stops readers from
  // finding a record there.
  EXPECT_EQ(defaults->StoreBase, main.data());
  EXPECT_EQ(FirstLiveVariable(defaults), nullptr);
  std::u16string name(u"Lang");
  EFI_GUID guid = fixture::kVendorA;
  UINTN size = 0;
  // Even a query for the size alone gives not found, not a buffer too small, once the defaults are
  // gone.
  EXPECT_EQ(GetVariable(name.data(), &guid, nullptr, &size, nullptr), EFI_NOT_FOUND);
}

}  // namespace
