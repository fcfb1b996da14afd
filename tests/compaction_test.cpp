// Store copy and compaction on memory-backed stores: what a fresh image
// keeps, the scratch slots it needs, filters and extra steps, and the bulk
// write-back.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "store/store_access.h"
#include "board/board_composition.h"
#include "board/essential_variables.h"
#include "services/store_policy.h"
#include "store/copy_filters.h"
#include "store/compaction.h"
#include "store/scratch_pool.h"
#include "tests/fixture/powered.h"
#include "tests/fixture/store_image.h"
#include "tests/fixture/store_values.h"
#include "tests/nvram_fixture.h"
#include "uefi/guids.h"

using fixture::Bytes;
using fixture::Head;
using fixture::kNvBs;
using fixture::kVendorA;
using fixture::kVendorB;
using fixture::StoreImage;

namespace {

// Checks how a store's live variables are copied into a fresh image held in a scratch slot, and
// how such an image replaces the contents of a real store. Tests build a StoreImage in memory,
// take a descriptor over its bytes, run the engine on it, then compare raw bytes, descriptor
// fields or looked-up values. The fixture creates the scratch pool and configures the engine
// before each test, and checks afterwards that the pool is idle. A successful CopyIntoFreshImage
// leaves one slot with the caller, so such tests end by releasing fresh.StoreBase. Filters and the
// extra step are first tried on their own or with small lambdas that make their effect visible.
constexpr size_t kStoreSize = 0x2000;

class CompactionTest : public fixture::PoweredTest {
 protected:
  // The base fixture comes up first. A failed assertion here keeps the test body from running, so
  // no test works without its pool.
  void SetUp() override {
    fixture::PoweredTest::SetUp();
    ASSERT_EQ(ScratchPoolCreate(3 * kStoreSize), EFI_SUCCESS);
    // The board's essential variables reach the filters through the
    // engine's configuration, as start-up gives it.
    StoreEngineConfigure(&gBoardStoreConfig);
  }
  // Slots the test itself borrowed go back before the mask is read, so a bit still set means a
  // copy, or a test that forgot its fresh image, kept a slot.
  void TearDown() override {
    for (void *slot : lent) ScratchRelease(slot);
    EXPECT_EQ(gScratchPool.BusyMask, 0) << "a slot was not given back";
    fixture::PoweredTest::TearDown();
  }
  // Borrows slots to starve the engine and notes them in `lent`, so TearDown returns them even
  // when a test stops early.
  void TakeSlots(int count) {
    for (int i = 0; i < count; i++) lent.push_back(ScratchTake(1));
  }
  // The descriptor points into the image's own bytes, so the image must outlive it, and engine
  // writes show up in image.bytes.
  static StoreDescriptor Writable(StoreImage &image) {
    return image.View(STORE_FLAG_NON_VOLATILE, &MemoryStoreAccess);
  }
  // Collects the valid records in store order. The first record needs its own check because
  // NextValidRecord only looks beyond the record it is given. The pointers lead into the store's
  // memory and last no longer than it does.
  static std::vector<NvarHeader *> Records(const StoreDescriptor &store) {
    std::vector<NvarHeader *> records;
    NvarHeader *first = reinterpret_cast<NvarHeader *>(store.FirstRecord);
    for (NvarHeader *r = RecordIsValid(first, &store) ? first : NextValidRecord(first, &store);
         r != nullptr; r = NextValidRecord(r, &store))
      records.push_back(r);
    return records;
  }

  // Slots taken by TakeSlots and still owed to the pool. Whoever releases them early must also
  // clear the list, or TearDown releases them a second time.
  std::vector<void *> lent;
};

// A fresh image holds each live variable once, as a single head record with
// its current value and its chain's authentication data, in source order.
// Everything else is left behind.
TEST_F(CompactionTest, FreshImageKeepsOneHeadRecordPerLiveVariable) {
  StoreImage source(kStoreSize);
  size_t counter = source.Put({.name = u"Counter", .guid = kVendorA, .data = {0}});
  size_t tail = counter;
  // Each update hangs on the one before, giving a chain of 100 links behind the head. The last one
  // writes 100 and 300, and 300 cut to eight bits is 44, hence the {100, 44} expected below.
  for (uint8_t i = 1; i <= 100; i++) tail = source.PutUpdate(tail, {i, uint8_t(i * 3)});
  size_t gone = source.Put({.name = u"Gone", .guid = kVendorB, .data = {1}});
  source.PutUpdate(gone, {2});
  // Deleting through the head must drop the whole variable, including the newer value in its
  // update.
  source.Delete(gone);
  // The update that follows is never linked to this head, so a reader following the chain cannot
  // reach it and 7 stays the current value.
  size_t kept = source.Put({.name = u"Kept", .guid = kVendorB, .data = {7}});
  source.PutUpdate(kept, {8}, /*commit=*/true, /*link=*/false);  // committed, never linked
  fixture::Trailer head_trailer{.flags = 0x20, .stamp = 1, .digest = Bytes(32, 0xD1)};
  size_t auth = source.Put({.name = u"db",
                            .guid = kVendorA,
                            .data = {1},
                            .flags = RECORD_FLAG_VALID | RECORD_FLAG_AUTH_WRITE,
                            .trailer = head_trailer});
  // The update carries a newer stamp but no digest or flags. The merged record must take 42 from
  // here and keep 0x20 and the 0xD1 digest from the head.
  source.PutUpdate(auth, {2, 2}, true, true, fixture::Trailer{.stamp = 42, .digest = {}});
  source.Put({.name = u"Full", .guid = kVendorB, .data = {3}, .full_guid = true});
  source.Put({.name = u"Begun", .guid = kVendorA, .data = {4}}, /*commit=*/false);
  StoreDescriptor store = Writable(source);

  StoreDescriptor fresh{};
  ASSERT_EQ(CopyIntoFreshImage(&store, nullptr, nullptr, &fresh, nullptr), EFI_SUCCESS);
  EXPECT_EQ(fresh.AccessOps, &MemoryStoreAccess);
  EXPECT_EQ(fresh.StoreFlags, STORE_FLAG_NON_VOLATILE);

  // Built by hand in source order, without Gone and Begun, so that the layout can be compared byte
  // for byte, including the GUID table and the unused space.
  StoreImage expected(kStoreSize);
  expected.Put({.name = u"Counter", .guid = kVendorA, .data = {100, 44}});
  expected.Put({.name = u"Kept", .guid = kVendorB, .data = {7}});
  // One record joins the update's data and stamp with the head's flags and digest.
  expected.Put(
      {.name = u"db",
       .guid = kVendorA,
       .data = {2, 2},
       .flags = RECORD_FLAG_VALID | RECORD_FLAG_AUTH_WRITE,
       .trailer = fixture::Trailer{.flags = 0x20, .stamp = 42, .digest = Bytes(32, 0xD1)}});
  expected.Put({.name = u"Full", .guid = kVendorB, .data = {3}, .full_guid = true});
  EXPECT_EQ(Bytes(fresh.StoreBase, fresh.StoreBase + kStoreSize), expected.bytes);
  EXPECT_EQ(Records(fresh).size(), 4u);
  EXPECT_EQ(fresh.WriteCursor - fresh.StoreBase, static_cast<ptrdiff_t>(expected.cursor));
  // Four records share two vendors, so each GUID is stored in the table once.
  EXPECT_EQ(fresh.GuidCount, 2u);
  ScratchRelease(fresh.StoreBase);
}

// Covers the three refusals of a single-variable copy: already present, not in the source, and no
// name. None of them may touch the target.
TEST_F(CompactionTest, VariableCopyLeavesPresentVariablesAlone) {
  StoreImage source(0x400);
  source.Put({.name = u"Empty", .guid = kVendorA, .data = {9, 9}});
  StoreDescriptor from = source.View(STORE_FLAG_NON_VOLATILE);
  StoreImage target(0x400);
  // Same name and GUID as in the source but with no data. Presence must be judged by the record,
  // not by the size of its value, or {9, 9} would be copied over it.
  target.Put({.name = u"Empty", .guid = kVendorA, .data = {}});
  StoreDescriptor to = Writable(target);
  const Bytes before = target.bytes;
  EXPECT_EQ(CopyVariableIfAbsent(u"Empty", &kVendorA, &from, &to), EFI_ALREADY_STARTED)
      << "an empty value is a value";
  EXPECT_EQ(CopyVariableIfAbsent(u"Missing", &kVendorA, &from, &to), EFI_NOT_FOUND);
  EXPECT_EQ(CopyVariableIfAbsent(nullptr, &kVendorA, &from, &to), EFI_INVALID_PARAMETER);
  EXPECT_EQ(target.bytes, before);
}

// A compaction needs all three slots: the fresh image, the names, the data.
TEST_F(CompactionTest, EveryScratchSlotIsNeededAndGivenBack) {
  StoreImage source(kStoreSize);
  source.Put({.name = u"A", .guid = kVendorA, .data = {1}});
  StoreDescriptor store = Writable(source);
  // With one or two slots taken, the copy can still get some of what it needs before it fails,
  // which tests that it hands those back. With three taken it gets none.
  for (int busy = 1; busy <= 3; busy++) {
    SCOPED_TRACE(busy);
    TakeSlots(busy);
    StoreDescriptor fresh{};
    EXPECT_EQ(CopyIntoFreshImage(&store, nullptr, nullptr, &fresh, nullptr), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fresh.StoreBase, nullptr);
    // Only the test's own slots may remain marked: masks 1, 3 and 7 for one, two and three
    // borrowed slots.
    EXPECT_EQ(gScratchPool.BusyMask, (1u << busy) - 1);
    for (void *slot : lent) ScratchRelease(slot);
    // Without this the next round and TearDown would release the same pointers again.
    lent.clear();
  }
  StoreDescriptor fresh{};
  ASSERT_EQ(CopyIntoFreshImage(&store, nullptr, nullptr, &fresh, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gScratchPool.BusyMask, 1u) << "only the fresh image is held";
  ScratchRelease(fresh.StoreBase);
}

// Runs the same names through the pattern table, the single filters and the filter lists. The rows
// show that names match exactly and by case ("pk" and "PKx" fail), that the GUID counts too ("PK"
// under kVendorA fails), and that some GUIDs match whatever the name.
TEST_F(CompactionTest, PatternListsAndFilters) {
  const EFI_GUID global = gEfiGlobalVariableGuid;
  const EFI_GUID security =
      EFI_GUID_INIT(0xD719B2CB, 0x3D3A, 0x4596, 0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F);
  const EFI_GUID preserved_only =
      EFI_GUID_INIT(0x77FA9ABD, 0x0359, 0x4D32, 0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B);
  const EFI_GUID essential_guid =
      EFI_GUID_INIT(0x01368881, 0xC4AD, 0x4B1D, 0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B);
  struct Case {
    const char16_t *name;
    EFI_GUID guid;
    bool listed;     // MatchPatternList(EssentialVariableTable), PreservedListedFilter
    bool essential;  // EssentialListedFilter
    bool guid_row;   // EssentialGuidFilter
  };
  const Case cases[] = {
      {u"PK", global, true, true, false},
      {u"pk", global, false, false, false},
      {u"PKx", global, false, false, false},
      {u"ConOut", global, true, true, false},
      {u"db", security, true, true, false},
      {u"anything", security, true, true, false},
      {u"PK", kVendorA, false, false, false},
      {u"anything", preserved_only, true, false, false},
      {u"anything", essential_guid, false, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::u16string(c.name).size() << " units");
    EXPECT_EQ(MatchPatternList(EssentialVariableTable, c.name, &c.guid), c.listed);
    EXPECT_EQ(PreservedListedFilter(c.name, &c.guid), c.listed);
    EXPECT_EQ(EssentialListedFilter(c.name, &c.guid), c.essential);
    EXPECT_EQ(EssentialGuidFilter(c.name, &c.guid), c.guid_row);
    // A list accepts as soon as one of its filters does, so the essential list must equal the two
    // essential filters joined by "or".
    EXPECT_EQ(MatchAnyFilter(EssentialVariableFilters, c.name, &c.guid), c.essential || c.guid_row);
    EXPECT_EQ(MatchAnyFilter(PreserveFilters, c.name, &c.guid), c.listed);
  }
  EXPECT_FALSE(MatchPatternList(EssentialVariableTable, nullptr, &global));
  EXPECT_FALSE(MatchPatternList(EssentialVariableTable, u"PK", nullptr));
  EXPECT_FALSE(MatchAnyFilter(nullptr, u"PK", &global));
  // Filter lists carry no count and end at a null entry, so this one holds no filters and accepts
  // nothing.
  const VariableFilter empty[] = {nullptr};
  EXPECT_FALSE(MatchAnyFilter(empty, u"PK", &global));
}

// The rebuild filter over a "StdDefaults" store holding "Lang" and "PK".
TEST_F(CompactionTest, RebuildFilterKeepsWhatTheModeSays) {
  StoreImage defaults(0x200);
  defaults.Put({.name = u"Lang", .guid = kVendorA, .data = {1}});
  defaults.Put({.name = u"PK", .guid = gEfiGlobalVariableGuid, .data = {1}});
  StoreDescriptor standard = defaults.View(STORE_FLAGS_DEFAULTS);
  struct Case {
    uint32_t mode;
    bool own, lang, pk;  // a variable without default, one with, a preserved one with
  };
  // The start-up mode gives the union of the two single rules. "PK" has a default, so only the
  // preserved rule can keep it, while "Lang" has a default and no protection, so no mode here
  // keeps it.
  const Case cases[] = {
      {0, false, false, false},
      {REBUILD_KEEP_WITHOUT_DEFAULT, true, false, false},
      {REBUILD_KEEP_PRESERVED, false, false, true},
      {REBUILD_MODE_STARTUP, true, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    RebuildFilterContext context{&standard, c.mode};
    EXPECT_EQ(RebuildDefaultsFilter(&context, u"Own", &kVendorA), c.own);
    EXPECT_EQ(RebuildDefaultsFilter(&context, u"Lang", &kVendorA), c.lang);
    EXPECT_EQ(RebuildDefaultsFilter(&context, u"PK", &gEfiGlobalVariableGuid), c.pk);
    // The stored default sets themselves are refused in each mode, even in those that keep
    // variables without a default.
    EXPECT_FALSE(RebuildDefaultsFilter(&context, u"StdDefaults", &gDefaultsVariableGuid));
    EXPECT_FALSE(RebuildDefaultsFilter(&context, u"MfgDefaults", &gDefaultsVariableGuid));
  }
  // With no defaults store nothing counts as having a default, so "Lang" is now kept. A null
  // context keeps it as well, yet still refuses "StdDefaults".
  RebuildFilterContext no_store{nullptr, REBUILD_KEEP_WITHOUT_DEFAULT};
  EXPECT_TRUE(RebuildDefaultsFilter(&no_store, u"Lang", &kVendorA));
  EXPECT_TRUE(RebuildDefaultsFilter(nullptr, u"Lang", &kVendorA));
  EXPECT_FALSE(RebuildDefaultsFilter(nullptr, u"StdDefaults", &gDefaultsVariableGuid));
}

// A boot order of three entries copies "BootOrder" and the options that
// exist (names with four upper-case hexadecimal digits); one of 51 entries
// copies nothing.
TEST_F(CompactionTest, BootOptionStepCopiesTheOrderAndItsOptions) {
  for (size_t entries : {size_t{3}, size_t{51}}) {
    SCOPED_TRACE(entries);
    StoreImage source(kStoreSize);
    // Entries are 16-bit little-endian numbers: 0x0001, 0x00AB and 0x1234. For three entries the
    // resize changes nothing; for 51 it pads with 0x0707, which names no option in the store.
    Bytes order = {0x01, 0x00, 0xAB, 0x00, 0x34, 0x12};
    order.resize(2 * entries, 0x07);
    source.Put({.name = u"BootOrder", .guid = gEfiGlobalVariableGuid, .data = order});
    source.Put({.name = u"Boot0001", .guid = gEfiGlobalVariableGuid, .data = {1}});
    source.Put({.name = u"Boot1234", .guid = gEfiGlobalVariableGuid, .data = {2}});
    // Entry 0x00AB asks for "Boot00AB", so this lower-case name is not found. The miss must not
    // fail the copy.
    source.Put({.name = u"Boot00ab", .guid = gEfiGlobalVariableGuid, .data = {3}});
    source.Put({.name = u"Other", .guid = gEfiGlobalVariableGuid, .data = {4}});
    StoreDescriptor store = Writable(source);
    StoreDescriptor fresh{};
    // Refuses all variables in the main pass, so whatever reaches the fresh image was brought
    // there by the step.
    auto nothing = [](const VOID *, const CHAR16 *, const EFI_GUID *) -> BOOLEAN { return FALSE; };
    ASSERT_EQ(CopyIntoFreshImage(&store, nothing, nullptr, &fresh, BootOptionCopyStep),
              EFI_SUCCESS);
    const bool copied = entries == 3;
    for (const char16_t *name : {u"BootOrder", u"Boot0001", u"Boot1234"}) {
      EXPECT_EQ(fixture::ValueIn(fresh, name, gEfiGlobalVariableGuid).has_value(), copied);
    }
    EXPECT_FALSE(fixture::ValueIn(fresh, u"Boot00ab", gEfiGlobalVariableGuid).has_value());
    EXPECT_FALSE(fixture::ValueIn(fresh, u"Other", gEfiGlobalVariableGuid).has_value());
    ScratchRelease(fresh.StoreBase);
  }
}

// The extra step sees the copy's source and destination, runs only after a
// copy that went well, and its error is the copy's.
TEST_F(CompactionTest, ExtraStepRunsAfterTheCopyWithItsServices) {
  StoreImage source(kStoreSize);
  source.Put({.name = u"Keep", .guid = kVendorA, .data = {1}});
  source.Put({.name = u"Skip", .guid = kVendorA, .data = {2}});
  source.Put({.name = u"Late", .guid = kVendorB, .data = {3, 3}});
  StoreDescriptor store = Writable(source);
  // Captureless lambdas convert to plain function pointers, so the filter gets its state through
  // the context. Testing for 7 proves the pointer arrives unchanged.
  auto only_keep = [](const VOID *context, const CHAR16 *name, const EFI_GUID *) -> BOOLEAN {
    return *static_cast<const int *>(context) == 7 && name[0] == u'K';
  };
  auto late = [](const CopyStepServices *step) -> EFI_STATUS {
    UINT8 value[4];
    UINTN size = sizeof(value);
    UINT32 attributes = 0;
    // The filter turned "Late" away, so finding it here shows that Lookup reads the source. Size
    // goes in as the room available, 4, and comes back as the length, 2.
    EFI_STATUS status = step->Lookup(step, u"Late", &kVendorB, &attributes, &size, value);
    if (status != EFI_SUCCESS || size != 2 || attributes != (kNvBs)) return EFI_ABORTED;
    status = step->Copy(step, u"Late", &kVendorB);
    // The first copy succeeds although the filter refused the variable. The second finds it in the
    // destination, and its EFI_ALREADY_STARTED becomes the result of the whole copy.
    return status == EFI_SUCCESS ? step->Copy(step, u"Late", &kVendorB)
                                 : status;  // again: already there
  };
  const int context = 7;
  StoreDescriptor fresh{};
  EXPECT_EQ(CopyIntoFreshImage(&store, only_keep, &context, &fresh, late), EFI_ALREADY_STARTED)
      << "the step's own result is the copy's";
  EXPECT_EQ(fresh.StoreBase, nullptr) << "a failed copy holds no image";
  // A missing variable is reported to the step alone; the copy fails only if the step returns that
  // error itself.
  auto tolerant = [](const CopyStepServices *step) -> EFI_STATUS {
    EFI_STATUS status = step->Copy(step, u"Late", &kVendorB);
    return status == EFI_SUCCESS && step->Copy(step, u"Nowhere", &kVendorB) == EFI_NOT_FOUND
               ? EFI_SUCCESS
               : EFI_ABORTED;
  };
  ASSERT_EQ(CopyIntoFreshImage(&store, only_keep, &context, &fresh, tolerant), EFI_SUCCESS);
  EXPECT_EQ(fixture::ValueIn(fresh, u"Keep", kVendorA), Bytes{1});
  EXPECT_EQ(fixture::ValueIn(fresh, u"Skip", kVendorA), std::nullopt);
  EXPECT_EQ(fixture::ValueIn(fresh, u"Late", kVendorB), (Bytes{3, 3}));
  ScratchRelease(fresh.StoreBase);
}

// Replaces a crowded store with a small image, then checks the refusals. The area header in front
// of the records must survive, and the descriptor must follow the new contents.
TEST_F(CompactionTest, BulkWriteBackReplacesTheStore) {
  const Bytes header = nvram_test::AreaHeader(kStoreSize, 0xF0);
  StoreImage target(kStoreSize, header.size());
  for (uint8_t i = 0; i < 20; i++) {
    size_t head = target.Put({.name = u"Old", .guid = fixture::NumberedGuid(i), .data = {i}});
    target.PutUpdate(head, {uint8_t(i + 1)});
  }
  std::memcpy(target.data(), header.data(), header.size());  // the header stays as it is
  StoreDescriptor store = Writable(target);
  StoreImage image(kStoreSize, header.size());
  image.Put({.name = u"New", .guid = kVendorB, .data = {1, 2, 3}});
  image.Put({.name = u"Two", .guid = kVendorA, .data = {4}});
  StoreDescriptor fresh = Writable(image);
  // Set to a nonzero value so that the reset is visible. The hint refers to the old contents and
  // must not outlive them.
  gStoreSet.EnumerationHint = 3;

  ASSERT_EQ(WriteBackImage(&store, &fresh), EFI_SUCCESS);
  Bytes expected = image.bytes;
  // The image's own header bytes differ from the target's, so equality holds only if the
  // write-back leaves the header area alone.
  std::memcpy(expected.data(), header.data(), header.size());
  EXPECT_EQ(target.bytes, expected);
  // The cursor takes the image's offset but must point into the target's memory, not the image's.
  EXPECT_EQ(store.WriteCursor, target.data() + image.cursor);
  EXPECT_EQ(store.GuidCount, 2u);
  EXPECT_TRUE(IsStoreConsistent(&store));
  EXPECT_EQ(gStoreSet.EnumerationHint, 0u);
  EXPECT_EQ(fixture::ValueIn(store, u"New", kVendorB), (Bytes{1, 2, 3}));

  StoreDescriptor read_only = target.View(STORE_FLAGS_DEFAULTS);
  EXPECT_EQ(WriteBackImage(&read_only, &fresh), EFI_UNSUPPORTED);
  // An image half the size of the store does not fit its layout and is refused, not padded.
  StoreImage other(kStoreSize / 2, header.size());
  StoreDescriptor smaller = Writable(other);
  EXPECT_EQ(WriteBackImage(&store, &smaller), EFI_INVALID_PARAMETER);
  // A GuidTable that would overlap the records: refused before anything is
  // erased.
  const Bytes written = target.bytes;
  StoreDescriptor overlapping = fresh;
  // 0x2000 / 16 gives 512 GUIDs of 16 bytes, a table as large as the whole store, which leaves no
  // room for records.
  overlapping.GuidCount = kStoreSize / 16;
  EXPECT_EQ(WriteBackImage(&store, &overlapping), EFI_INVALID_PARAMETER);
  EXPECT_EQ(target.bytes, written);
}

}  // namespace
