// The record format as the reader sees it: the worked "Setup" layout, the
// validity rules, names, chains and the GuidTable.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/driver_image.h"
#include "services/read_services.h"
#include "tests/fixture/store_image.h"

using fixture::Bytes;
using fixture::Head;
using fixture::StoreImage;

namespace {

// Only the tests that go through GetVariable need an installed store set; the others hand a
// StoreDescriptor of their own straight to the reader.
class RecordTest : public ::testing::Test {
 protected:
  // Reloaded on both sides of a test, so a set that one test installs is not what the next one
  // reads.
  void SetUp() override { platform::ReloadDriverImage(); }
  void TearDown() override { platform::ReloadDriverImage(); }

  // GetVariable over the installed set: the status, and the value on success.
  EFI_STATUS Get(const char16_t *name, const EFI_GUID &guid, Bytes *value,
                 UINT32 *attributes = nullptr) {
    // GetVariable takes the name and GUID through pointers to non-const, so it is given local
    // copies. A value over 256 bytes would not fit the buffer, and the caller's value is left as
    // it was on every failure.
    std::u16string copy(name);
    EFI_GUID vendor = guid;
    UINT8 buffer[256];
    UINTN size = sizeof(buffer);
    EFI_STATUS status = GetVariable(copy.data(), &vendor, attributes, &size, buffer);
    if (status == EFI_SUCCESS && value) value->assign(buffer, buffer + size);
    return status;
  }
};

// Fixes the format in bytes and then walks one variable through its life: an update written but
// not linked, the link set, and the head deleted. GetVariable runs after each step, because each
// changes what a reader may see.
TEST_F(RecordTest, WorkedSetupLayoutByteForByte) {
  StoreImage main(0x400, 0x48);
  size_t head = main.Put({.name = u"Setup",
                          .guid = fixture::kVendorA,
                          .data = {0x01, 0x00},
                          .flags = RECORD_FLAG_VALID | RECORD_FLAG_RUNTIME});
  // The head takes 10 header bytes, 1 GUID index, 6 for "Setup" with its terminator and 2 of data:
  // 19, or 0x13. The update therefore starts at 0x48 + 0x13 = 0x5B. It has neither index nor name,
  // so it takes 10 + 2 = 0x0C bytes.
  size_t update = main.PutUpdate(head, {0x02, 0x00}, /*commit=*/true, /*link=*/false);
  ASSERT_EQ(head, 0x48u);
  ASSERT_EQ(update, 0x5Bu);
  // In each header the signature is followed by the size in two bytes, the link in three and the
  // flags in one. The link is still erased, FF FF FF, in both records.
  const Bytes expected = {
      0x4E, 0x56, 0x41, 0x52, 0x13, 0x00, 0xFF, 0xFF, 0xFF, 0x83, 0x00,  // head header, index 0
      0x53, 0x65, 0x74, 0x75, 0x70, 0x00, 0x01, 0x00,                    // "Setup", 01 00
      0x4E, 0x56, 0x41, 0x52, 0x0C, 0x00, 0xFF, 0xFF, 0xFF, 0x88, 0x02, 0x00,  // data-only
  };
  EXPECT_EQ(Bytes(main.bytes.begin() + 0x48, main.bytes.begin() + 0x48 + expected.size()),
            expected);
  // GUID entry 0 is the last 16 bytes of the image; the table grows down from there towards the
  // records.
  EXPECT_EQ(Bytes(main.bytes.end() - 16, main.bytes.end()),
            Bytes(reinterpret_cast<const uint8_t *>(&fixture::kVendorA),
                  reinterpret_cast<const uint8_t *>(&fixture::kVendorA) + 16));

  // Committed but not linked: the update carries no value yet.
  fixture::InstallStoreSet(main, 0);
  Bytes value;
  UINT32 attributes = 0;
  ASSERT_EQ(Get(u"Setup", fixture::kVendorA, &value, &attributes), EFI_SUCCESS);
  EXPECT_EQ(value, (Bytes{0x01, 0x00}));
  EXPECT_EQ(attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                            EFI_VARIABLE_RUNTIME_ACCESS);

  // The link is the distance from the linking record, not an offset into the store: 0x5B - 0x48 =
  // 0x13, low byte first, in the three bytes at 0x48 + 6.
  main.Link(head, update);
  EXPECT_EQ(Bytes(main.bytes.begin() + 0x4E, main.bytes.begin() + 0x51), (Bytes{0x13, 0x00, 0x00}));
  ASSERT_EQ(Get(u"Setup", fixture::kVendorA, &value), EFI_SUCCESS);
  EXPECT_EQ(value, (Bytes{0x02, 0x00}));

  // Deleting clears the 0x80 bit of the flags byte at 0x48 + 9, so 0x83 becomes 0x03. The update
  // stays in the store untouched, but without its head nothing leads to it.
  main.Delete(head);
  EXPECT_EQ(main.bytes[0x51], 0x03);
  EXPECT_EQ(Get(u"Setup", fixture::kVendorA, &value), EFI_NOT_FOUND);
}

// One record at the start of a buffer, judged against a chosen cursor.
struct ValidityCase {
  const char *what;
  std::function<void(Bytes &)> change;  // applied to the 19-byte "Setup" record
  size_t cursor;                        // WriteCursor offset
  bool valid;
};

// Each case breaks or stretches one field of a good record, or moves the cursor, so a failure
// names the rule that changed.
TEST_F(RecordTest, ValidityRules) {
  const Head setup{.name = u"Setup", .data = {1, 0}};
  // Size is at bytes 4 and 5, low byte first.
  auto set_size = [](uint16_t size) {
    return [size](Bytes &r) {
      r[4] = uint8_t(size);
      r[5] = uint8_t(size >> 8);
    };
  };
  // The link is at bytes 6 to 8, low byte first, and is 24 bits wide.
  auto set_next = [](uint32_t next) {
    return [next](Bytes &r) {
      r[6] = uint8_t(next);
      r[7] = uint8_t(next >> 8);
      r[8] = uint8_t(next >> 16);
    };
  };
  // The smallest size accepted is 11, the header and one byte more. 0xFFFF is refused though the
  // cursor at 0x10000 leaves room for it, since that is how an erased size reads. A link of 18
  // would land inside the 19-byte record and is refused, while one past the cursor, 41 against 40,
  // leaves the record valid.
  const ValidityCase cases[] = {
      {"as written", [](Bytes &) {}, 19, true},
      {"erased space", [](Bytes &r) { std::memset(r.data(), 0xFF, r.size()); }, 64, false},
      {"signature erased", [](Bytes &r) { std::memset(r.data(), 0xFF, 4); }, 19, false},
      {"flags erased", [](Bytes &r) { r[9] = 0xFF; }, 19, false},
      {"size 10", set_size(10), 19, false},
      {"size 11", set_size(11), 19, true},
      {"size 0xFFFF", set_size(0xFFFF), 0x10000, false},
      {"ends exactly at the cursor", [](Bytes &) {}, 19, true},
      {"ends one byte past the cursor", [](Bytes &) {}, 18, false},
      {"cursor leaves less than a record", set_size(11), 10, false},
      {"next equal to the room", set_next(40), 40, true},
      {"next one past the room: a link cut off, the chain ends", set_next(41), 40, true},
      {"next equal to size", set_next(19), 40, true},
      {"next below size", set_next(18), 40, false},
  };
  for (const ValidityCase &c : cases) {
    // As long as the furthest cursor, so that even the case of size 0xFFFF stays within the
    // buffer.
    Bytes buffer(0x10000, 0xFF);
    Bytes record = fixture::HeadRecordBytes(setup, 0);
    c.change(record);
    std::memcpy(buffer.data(), record.data(), record.size());
    StoreDescriptor store{};
    store.StoreBase = buffer.data();
    store.StoreSize = buffer.size();
    store.WriteCursor = buffer.data() + c.cursor;
    EXPECT_EQ(RecordIsValid(reinterpret_cast<NvarHeader *>(buffer.data()), &store), c.valid)
        << c.what;
  }
}

// Three records differ in their trailers: a sum that holds, a sum that was broken, and a trailer
// that asks for no sum.
TEST_F(RecordTest, ChecksumBitBindsOnlyLiveRecords) {
  StoreImage image(0x400);
  fixture::Trailer balanced{.flags = TRAILER_FLAG_CHECKSUM | 0x10, .stamp = 7};
  size_t good = image.Put({.name = u"Sum",
                           .guid = fixture::kVendorA,
                           .data = {1, 2, 3},
                           .flags = RECORD_FLAG_VALID | RECORD_FLAG_AUTH_WRITE,
                           .trailer = balanced});
  size_t bad = image.Put({.name = u"Bad",
                          .guid = fixture::kVendorA,
                          .data = {4, 5},
                          .flags = RECORD_FLAG_VALID,
                          .trailer = balanced});
  // The name follows 10 header bytes and the index, so byte 12 is its second letter: "Bad" becomes
  // "B`d". Size and flags stay good, which leaves the sum as the only ground for refusal.
  image.bytes[bad + 12] ^= 0x01;  // a name byte: the sum no longer holds
  size_t plain = image.Put({.name = u"Plain",
                            .guid = fixture::kVendorA,
                            .data = {9},
                            .trailer = fixture::Trailer{.flags = 0x20}});
  StoreDescriptor store = image.View(STORE_FLAG_NON_VOLATILE);
  auto at = [&](size_t offset) { return reinterpret_cast<NvarHeader *>(image.data() + offset); };
  EXPECT_TRUE(RecordIsValid(at(good), &store));
  EXPECT_FALSE(RecordIsValid(at(bad), &store));
  EXPECT_TRUE(RecordIsValid(at(plain), &store));
  image.Delete(bad);
  EXPECT_TRUE(RecordIsValid(at(bad), &store)) << "a deleted record is not checksum-tested";

  UINT32 attributes = 0;
  ASSERT_EQ(RecordAttributes(at(good), &store, &attributes), EFI_SUCCESS);
  EXPECT_EQ(attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                            EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS);
  UINTN size = 0;
  // The 4 is the stored length of the name "Sum" with its terminator, which the reader skips to
  // reach the data.
  UINT8 *data = LatestDataOf(at(good), 4, &store, &size);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(Bytes(data, data + size), (Bytes{1, 2, 3})) << "the trailer is not data";
}

// A name is stored with one byte per character when each fits, else with two. A lookup must match
// either form whole, case and GUID included, and report the stored length in bytes.
TEST_F(RecordTest, NamesMatchExactlyInEitherForm) {
  StoreImage image(0x800);
  // U+00E9 still fits one byte, so the name takes 4 + 1 = 5 bytes; U+0100 below does not, and the
  // same count of characters takes 10.
  size_t latin = image.Put({.name = u"Caf\u00E9", .guid = fixture::kVendorA, .data = {1}});
  size_t wide = image.Put({.name = u"Caf\u0100", .guid = fixture::kVendorA, .data = {2}});
  size_t forced =
      image.Put({.name = u"Wide", .guid = fixture::kVendorA, .data = {3}, .utf16 = true});
  size_t full =
      image.Put({.name = u"Full", .guid = fixture::kVendorB, .data = {4}, .full_guid = true});
  image.Put({.name = u"Setup", .guid = fixture::kVendorA, .data = {5}});
  StoreDescriptor store = image.View(STORE_FLAG_NON_VOLATILE);

  EXPECT_TRUE(image.bytes[latin + 9] & RECORD_FLAG_ASCII_NAME);
  EXPECT_FALSE(image.bytes[wide + 9] & RECORD_FLAG_ASCII_NAME);
  EXPECT_EQ(image.bytes[wide + 5] << 8 | image.bytes[wide + 4], 10 + 1 + 2 * 5 + 1);

  struct {
    const char16_t *name;
    EFI_GUID guid;
    size_t expected;  // record offset, or SIZE_MAX for none
    UINTN name_length;
  } cases[] = {
      {u"Caf\u00E9", fixture::kVendorA, latin, 5}, {u"Caf\u0100", fixture::kVendorA, wide, 10},
      {u"Wide", fixture::kVendorA, forced, 10},    {u"Full", fixture::kVendorB, full, 5},
      {u"Full", fixture::kVendorA, SIZE_MAX, 0},   {u"setup", fixture::kVendorA, SIZE_MAX, 0},
      {u"Setu", fixture::kVendorA, SIZE_MAX, 0},   {u"Setup1", fixture::kVendorA, SIZE_MAX, 0},
      {u"", fixture::kVendorA, SIZE_MAX, 0},
  };
  // The misses cover another GUID, another case, a prefix, a longer name and the empty name. The
  // length is compared only on a hit.
  for (const auto &c : cases) {
    UINTN length = 0;
    NvarHeader *found = LookupVariableInStore(c.name, &c.guid, &length, &store);
    if (c.expected == SIZE_MAX) {
      EXPECT_EQ(found, nullptr);
    } else {
      EXPECT_EQ(found, reinterpret_cast<NvarHeader *>(image.data() + c.expected));
      EXPECT_EQ(length, c.name_length);
    }
  }
}

// The head links to the first update and that one to the second, whose commit is left out. Readers
// must fall back to the first update instead of losing the variable.
TEST_F(RecordTest, ChainTailStopsAtTheFirstRecordThatIsNotValid) {
  StoreImage image(0x400);
  size_t head = image.Put({.name = u"Var", .guid = fixture::kVendorA, .data = {0}});
  size_t first = image.PutUpdate(head, {1});
  // Linked, yet never committed: the chain ends at the last valid record.
  size_t second = image.PutUpdate(first, {2}, /*commit=*/false);
  StoreDescriptor store = image.View(0);
  auto at = [&](size_t offset) { return reinterpret_cast<NvarHeader *>(image.data() + offset); };
  EXPECT_EQ(ChainTail(at(head), &store), at(first)) << "the second update was never committed";
  UINTN size = 0;
  UINT8 *data = LatestDataOf(at(head), 4, &store, &size);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(Bytes(data, data + size), Bytes{1});
  // A chain that starts at an invalid record has no tail at all, hence null and not the record
  // itself.
  EXPECT_EQ(ChainTail(at(second), &store), nullptr);
  EXPECT_EQ(store.WriteCursor, image.data() + image.cursor)
      << "the uncommitted record at the end is stepped over";
}

// A link whose programming was cut off has only some of its bits cleared,
// so it reads beyond the cursor. The record it was to link from still ends
// the chain: a head keeps its variable, an update its value.
TEST_F(RecordTest, LinkCutOffEndsTheChainAtItsRecord) {
  struct Cut {
    const char *what;
    uint8_t bytes[3];  // the link as the cut left it (to hold 0x000013 or the update's offset)
  };
  // The cut is tried on a link in the head and on one in an update, since either can be the last
  // record of a chain.
  for (bool from_head : {true, false}) {
    StoreImage image(0x400);
    size_t head = image.Put({.name = u"Var", .guid = fixture::kVendorA, .data = {0}});
    size_t tail = from_head ? head : image.PutUpdate(head, {1});
    size_t update = image.PutUpdate(tail, {2}, /*commit=*/true, /*link=*/false);
    // The true link is 16 from the head (10 + 1 index + 4 name + 1 data) and 11 from the update
    // (10 + 1 data).
    const uint8_t low = uint8_t(update - tail);
    // From the head the links read 0xFFFF90, 0xFF7F10 and 0x010010, each far beyond the 0x400-byte
    // image. Each one follows from the one before by clearing bits only, so the cuts can be laid
    // over each other in this order.
    const Cut cuts[] = {
        {"first byte torn", {uint8_t(low | 0x80), 0xFF, 0xFF}},
        {"second byte torn", {low, 0x7F, 0xFF}},
        {"third byte torn", {low, 0x00, 0x01}},
    };
    for (const Cut &cut : cuts) {
      std::memcpy(&image.bytes[tail + 6], cut.bytes, 3);
      StoreDescriptor store = image.View(STORE_FLAG_NON_VOLATILE);
      auto at = [&](size_t offset) {
        return reinterpret_cast<NvarHeader *>(image.data() + offset);
      };
      UINTN length = 0;
      ASSERT_EQ(LookupVariableInStore(u"Var", &fixture::kVendorA, &length, &store), at(head))
          << cut.what;
      EXPECT_EQ(ChainTail(at(head), &store), at(tail)) << cut.what;
      UINTN size = 0;
      UINT8 *data = LatestDataOf(at(head), length, &store, &size);
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(Bytes(data, data + size), Bytes{uint8_t(from_head ? 0 : 1)}) << cut.what;
      // The update that was never linked still takes up its space; a cursor before it would have
      // the next record written over it.
      EXPECT_EQ(store.WriteCursor, image.data() + image.cursor) << cut.what;
    }
  }
}

// Entry n starts 16 * (n + 1) bytes below the end of the image. In 64 bytes entry 3 is at offset 0
// and entry 4 would be at -16, so the reader has to check the index before it forms the address.
TEST_F(RecordTest, GuidIndexOutsideTheImageMatchesNothing) {
  // A defaults-like image of 64 bytes: entry 4 would lie below its base.
  StoreImage image(64);
  image.SetGuidEntry(0, fixture::kVendorA);
  Bytes record =
      fixture::HeadRecordBytes({.name = u"X", .guid = fixture::kVendorA, .data = {1}}, 4);
  // Copied in by hand, because the record has to carry index 4, which has no place in this image.
  std::memcpy(image.data(), record.data(), record.size());
  StoreDescriptor store = image.View(STORE_FLAGS_DEFAULTS);
  NvarHeader *x = reinterpret_cast<NvarHeader *>(image.data());
  // A bad index does not make the record invalid; it only leaves it without a GUID, so walks can
  // still step over it.
  ASSERT_TRUE(RecordIsValid(x, &store));
  EXPECT_EQ(RecordGuid(x, &store), nullptr);
  EXPECT_FALSE(MatchRecordName(x, u"X", &fixture::kVendorA, nullptr, &store));
  // Byte 10, the first after the header, is the index. Entry 3 overlaps the record itself and is
  // returned all the same: only the bounds count.
  image.bytes[10] = 3;  // entry 3 is the image's lowest 16 bytes
  EXPECT_EQ(RecordGuid(x, &store), image.data());
}

}  // namespace

namespace {

// The value in force is the update's 4 bytes, not the head's 3, so a buffer of 3 is too small. A
// null buffer with size 0 asks for the size; a null buffer with enough size is a caller's error.
TEST(RecordRead, TooSmallBufferStillReportsSizeAndAttributes) {
  StoreImage image(0x400);
  size_t head = image.Put({.name = u"Var",
                           .guid = fixture::kVendorA,
                           .data = {1, 2, 3},
                           .flags = RECORD_FLAG_VALID | RECORD_FLAG_RUNTIME});
  image.PutUpdate(head, {4, 5, 6, 7});
  StoreDescriptor store = image.View(STORE_FLAG_NON_VOLATILE);
  UINT8 buffer[8] = {0};
  struct {
    UINTN size;
    bool buffer;
    EFI_STATUS status;
  } cases[] = {
      {3, true, EFI_BUFFER_TOO_SMALL},
      {0, false, EFI_BUFFER_TOO_SMALL},
      {4, true, EFI_SUCCESS},
      {4, false, EFI_INVALID_PARAMETER},
  };
  for (const auto &c : cases) {
    UINTN size = c.size;
    UINT32 attributes = 0;
    NvarHeader *found = nullptr;
    EXPECT_EQ(LookupAndReadVariable(u"Var", &fixture::kVendorA, &attributes, &size,
                                    c.buffer ? buffer : nullptr, &store, &found),
              c.status);
    // On an invalid parameter the outputs are not checked, so callers should not count on them.
    if (c.status == EFI_INVALID_PARAMETER) continue;
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(attributes, 0x7u);
    // The record handed back is the head, although the data came from its update.
    EXPECT_EQ(found, reinterpret_cast<NvarHeader *>(image.data() + head));
  }
  EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{4, 5, 6, 7}));
  UINTN size = 8;
  EXPECT_EQ(
      LookupAndReadVariable(u"Var", &fixture::kVendorB, nullptr, &size, buffer, &store, nullptr),
      EFI_NOT_FOUND);
  // A null record, as a failed lookup gives, reads as not found.
  EXPECT_EQ(ReadRecordData(nullptr, 0, nullptr, &size, buffer, &store), EFI_NOT_FOUND);
}

}  // namespace
