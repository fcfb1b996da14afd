// The seam between the engine and a store's access operations: every range
// is checked against the store it belongs to before a slot sees it, so
// that a range outside the image, or one that wraps, touches nothing: not
// the image, not the memory around it, not the flash.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "store/writer.h"
#include "tests/fixture/store_image.h"
#include "tests/fixture/store_values.h"
#include "tests/nvram_board.h"

using fixture::Bytes;

namespace {

// A memory-backed table that counts the calls that reach its slots.
struct CountingOps {
  static inline int calls = 0;
  static BOOLEAN Bracket(StoreAccessOps *, VOID *, UINTN) { return ++calls, TRUE; }
  static BOOLEAN Erase(StoreAccessOps *ops, VOID *address, UINTN length) {
    ++calls;
    return MemoryStoreAccess.EraseRange(ops, address, length);
  }
  static BOOLEAN Write(StoreAccessOps *ops, VOID *address, UINTN length, const VOID *source) {
    ++calls;
    return MemoryStoreAccess.Write(ops, address, length, source);
  }
  static StoreAccessOps *Table() {
    static StoreAccessOps ops = MemoryStoreAccess;
    ops.BeginWrite = Bracket;
    ops.EndWrite = Bracket;
    ops.EraseRange = Erase;
    ops.Write = Write;
    return &ops;
  }
};

struct Range {
  const char *what;
  intptr_t offset;  // from the image's start
  uintptr_t length;
  bool inside;
};

// The image sits in the middle of a larger buffer, so that a range that
// strays out of it lands in bytes the test can watch.
constexpr size_t kGuard = 64;
constexpr size_t kImage = 0x200;

const Range kRanges[] = {
    {"the whole image", 0, kImage, true},
    {"the last byte", kImage - 1, 1, true},
    {"empty, at the end", kImage, 0, true},
    {"one byte before the image", -1, 1, false},
    {"starting inside, one byte past the end", kImage - 4, 5, false},
    {"starting at the end", kImage, 1, false},
    {"far beyond the image", kImage + 32, 4, false},
    {"a length that wraps the address space", 16, UINTPTR_MAX - 8, false},
};

TEST(StoreAccessSeam, RangesOutsideTheStoreReachNoSlot) {
  uint8_t buffer[kGuard + kImage + kGuard];
  for (const Range &r : kRanges) {
    SCOPED_TRACE(r.what);
    std::memset(buffer, 0x5A, sizeof buffer);
    StoreDescriptor store{};
    store.StoreBase = buffer + kGuard;
    store.StoreSize = kImage;
    store.AccessOps = CountingOps::Table();
    uint8_t *address = store.StoreBase + r.offset;
    EXPECT_EQ(StoreRangeInImage(&store, address, r.length), r.inside);

    CountingOps::calls = 0;
    const Bytes source(r.inside ? r.length : 8, 0);
    EXPECT_EQ(StoreBeginWrite(&store, address, r.length), r.inside);
    EXPECT_EQ(StoreWrite(&store, address, r.length, source.data()), r.inside);
    EXPECT_EQ(StoreEraseRange(&store, address, r.length), r.inside);
    EXPECT_EQ(StoreEndWrite(&store, address, r.length), r.inside);
    EXPECT_EQ(CountingOps::calls, r.inside ? 4 : 0);
    for (size_t i = 0; i < sizeof buffer; i++) {
      const bool in_image = i >= kGuard && i < kGuard + kImage;
      if (!in_image || !r.inside) {
        ASSERT_EQ(buffer[i], 0x5A) << "byte " << i;
      }
    }
  }
}

// Whole-store calls go to the store's own image: none without a table, and
// none for an image that has no base or that runs off the address space.
TEST(StoreAccessSeam, WholeStoreCallsNeedATableAndAnImageThatFits) {
  uint8_t image[kImage];
  StoreDescriptor store{};
  store.StoreBase = image;
  store.StoreSize = sizeof image;
  EXPECT_EQ(StoreVerify(&store), EFI_UNSUPPORTED);
  EXPECT_EQ(StoreEraseStore(&store), EFI_UNSUPPORTED);

  store.AccessOps = CountingOps::Table();
  EXPECT_EQ(StoreVerify(&store), EFI_SUCCESS);
  store.StoreSize = UINTPTR_MAX - reinterpret_cast<uintptr_t>(image) + 2;
  EXPECT_EQ(StoreEraseStore(&store), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StoreReload(&store, FALSE, nullptr), EFI_INVALID_PARAMETER);
  store.StoreBase = nullptr;
  store.StoreSize = sizeof image;
  EXPECT_EQ(StoreCompleteUpdate(&store, FALSE), EFI_INVALID_PARAMETER);
}

// The flash-backed main store: a range that reaches past its image would
// have reached past its flash area; it fails before the flash is touched.
TEST(StoreAccessSeam, FlashRangesPastTheImageLeaveTheFlashAlone) {
  nvram_test::NvramBoard board(0x4000, /*with_spare=*/true);
  ASSERT_EQ(board.Start(), EFI_SUCCESS);
  StoreDescriptor &main = *gStoreSet.MainStore;
  const Bytes flash(board.flash->Content().begin(), board.flash->Content().end());
  board.flash->ResetCounters();
  uint8_t *end = main.StoreBase + main.StoreSize;
  const uint8_t zeros[8] = {};
  EXPECT_FALSE(StoreBeginWrite(&main, end - 4, 8));
  EXPECT_FALSE(StoreWrite(&main, end - 4, 8, zeros));
  EXPECT_FALSE(StoreEraseRange(&main, end - 1, 0x1000));
  EXPECT_FALSE(StoreEraseRange(&main, main.StoreBase - 0x1000, 0x1000));
  EXPECT_EQ(board.flash->Counters().enable_calls, 0u);
  EXPECT_EQ(board.flash->Counters().CutPoints(), 0u);
  EXPECT_TRUE(std::equal(flash.begin(), flash.end(), board.flash->Content().begin()));
}

// A record that does not belong to the store cannot be deleted through it.
TEST(StoreAccessSeam, DeletingARecordOfAnotherStoreTouchesNeither) {
  fixture::StoreImage mine(0x200);
  fixture::StoreImage other(0x200);
  StoreDescriptor store = mine.View(STORE_FLAG_NON_VOLATILE, CountingOps::Table());
  StoreDescriptor foreign = other.View(STORE_FLAG_NON_VOLATILE, CountingOps::Table());
  ASSERT_EQ(fixture::CreateIn(foreign, u"Setup", fixture::kVendorA, {1}), EFI_SUCCESS);
  NvarHeader *head = LookupVariableInStore(u"Setup", &fixture::kVendorA, nullptr, &foreign);
  ASSERT_NE(head, nullptr);
  const Bytes before = other.bytes;
  CountingOps::calls = 0;
  EXPECT_EQ(DeleteVariableRecord(head, &store), EFI_DEVICE_ERROR);
  EXPECT_EQ(CountingOps::calls, 0);
  EXPECT_EQ(other.bytes, before);
}

}  // namespace
