// The store engine's invariant checks: what each one refuses, and that a
// failed check in the engine stops the run loudly in a checked host build.
#include <gtest/gtest.h>

#include <functional>

#include "store/compaction.h"
#include "store/invariants.h"
#include "store/scratch_pool.h"
#include "tests/fixture/powered.h"
#include "tests/fixture/store_image.h"
#include "tests/fixture/store_values.h"

using fixture::Bytes;
using fixture::kVendorA;
using fixture::kVendorB;

namespace {

// A view over an image with a header and two variables, as the engine
// derives it, broken one field at a time.
TEST(StoreInvariants, ViewChecksRefuseEachBrokenField) {
  fixture::StoreImage image(0x400, 0x60);
  image.Put({.name = u"A", .guid = kVendorA, .data = {1}});
  image.Put({.name = u"B", .guid = kVendorB, .data = {2}});
  const StoreDescriptor sane = image.View(STORE_FLAG_NON_VOLATILE, &MemoryStoreAccess);
  ASSERT_TRUE(StoreViewIsSane(&sane));
  struct Case {
    const char *what;
    std::function<void(StoreDescriptor &)> breaks;
  } const cases[] = {
      {"no image", [](StoreDescriptor &s) { s.StoreBase = nullptr; }},
      {"an image that wraps", [](StoreDescriptor &s) { s.StoreSize = ~uint64_t{0}; }},
      {"a GuidTable of another size", [](StoreDescriptor &s) { s.GuidTableTop -= 16; }},
      {"the cursor past the image",
       [](StoreDescriptor &s) { s.WriteCursor = s.StoreBase + s.StoreSize + 1; }},
      {"the first record above the cursor",
       [](StoreDescriptor &s) { s.FirstRecord = s.WriteCursor + 1; }},
      {"the first record inside the header",
       [](StoreDescriptor &s) { s.FirstRecord = s.StoreBase + 0x10; }},
      {"257 GuidTable entries", [](StoreDescriptor &s) { s.GuidCount = 257; }},
      {"an enumeration step past the cursor",
       [](StoreDescriptor &s) { s.LastFound = reinterpret_cast<NvarHeader *>(s.WriteCursor); }},
  };
  for (const Case &c : cases) {
    StoreDescriptor broken = sane;
    c.breaks(broken);
    EXPECT_FALSE(StoreViewIsSane(&broken)) << c.what;
  }
}

class CheckedStoreTest : public fixture::PoweredTest {
 protected:
  void SetUp() override {
    fixture::PoweredTest::SetUp();
    ASSERT_EQ(ScratchPoolCreate(3 * 0x400), EFI_SUCCESS);
  }
};

// After a commit the record is the last one and the margin holds; after a
// compaction there is nothing but live head records.
TEST_F(CheckedStoreTest, CommitAndCompactionChecksFollowTheRecords) {
  fixture::StoreImage image(0x400);
  StoreDescriptor store = image.View(STORE_FLAG_NON_VOLATILE, &MemoryStoreAccess);
  ASSERT_EQ(fixture::CreateIn(store, u"A", kVendorA, {1}), EFI_SUCCESS);
  NvarHeader *a = reinterpret_cast<NvarHeader *>(store.FirstRecord);
  const UINTN size = RecordSize(a);
  EXPECT_TRUE(CommittedRecordIsSane(&store, a, size));
  ASSERT_EQ(fixture::UpdateIn(store, u"A", kVendorA, {2}), EFI_SUCCESS);
  EXPECT_FALSE(CommittedRecordIsSane(&store, a, size)) << "no longer the last record";
  EXPECT_FALSE(CompactedStoreIsSane(&store)) << "a chain";

  StoreDescriptor fresh{};
  ASSERT_EQ(CopyIntoFreshImage(&store, nullptr, nullptr, &fresh, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(CompactedStoreIsSane(&fresh));
  ASSERT_EQ(fixture::CreateIn(fresh, u"B", kVendorA, {3}), EFI_SUCCESS);
  ASSERT_EQ(fixture::DeleteIn(fresh, u"B", kVendorA), EFI_SUCCESS);
  EXPECT_FALSE(CompactedStoreIsSane(&fresh)) << "a deleted record";
  ScratchRelease(fresh.StoreBase);
}

// The engine checks the view it is handed: a cursor that ran past the
// image stops the run, with the check's place and text.
TEST_F(CheckedStoreTest, ABrokenViewStopsTheWriterLoudly) {
#if !defined(SMMVAR_INVARIANT_CHECKS)
  GTEST_SKIP() << "this build compiles the invariant checks out";
#else
  fixture::StoreImage image(0x400);
  StoreDescriptor store = image.View(STORE_FLAG_NON_VOLATILE, &MemoryStoreAccess);
  store.WriteCursor = store.StoreBase + store.StoreSize + 0x40;
  EXPECT_DEATH(fixture::CreateIn(store, u"A", kVendorA, {1}),
               "store/writer.cpp:[0-9]+: store invariant failed: StoreViewIsSane\\(Store\\)");
#endif
}

}  // namespace
