// The record writer on memory-backed stores: record layout, space rules,
// the GuidTable's last entries, updates, appends, deletion, the trailer
// data and the consistency test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "store/store_access.h"
#include "platform/driver_image.h"
#include "tests/fixture/store_image.h"
#include "tests/fixture/store_values.h"

using fixture::Bytes;
using fixture::Head;
using fixture::kNvBs;
using fixture::kNvBsRt;
using fixture::kVendorA;
using fixture::kVendorB;
using fixture::StoreImage;

namespace {

constexpr UINT32 kAuthTime = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::ReloadDriverImage(); }
  void TearDown() override { platform::ReloadDriverImage(); }

  static StoreDescriptor Writable(StoreImage &image) {
    return image.View(STORE_FLAG_NON_VOLATILE, &MemoryStoreAccess);
  }
  static Bytes At(const StoreImage &image, size_t offset, size_t length) {
    return Bytes(image.bytes.begin() + offset, image.bytes.begin() + offset + length);
  }
};

// The writer lays records out exactly as the format does (the fixture's
// independent encoder is the reference), for every name form and flag.
TEST_F(WriterTest, RecordsAreLaidOutAsTheFormatSays) {
  struct Case {
    const char *what;
    std::u16string name;
    UINT32 attributes;
    uint8_t flags;  // expected besides the name form and EXT_TRAILER
    bool utf16;
  };
  const Case cases[] = {
      {"8-bit name, runtime", u"Setup", kNvBsRt, RECORD_FLAG_VALID | RECORD_FLAG_RUNTIME, false},
      {"name with 0xE9 stays 8-bit", u"Caf\u00e9", kNvBs, RECORD_FLAG_VALID, false},
      {"one unit above 0xFF makes it UTF-16", u"Caf\u0151", kNvBs, RECORD_FLAG_VALID, true},
      {"hardware error record", u"HwErrRec0001", kNvBs | EFI_VARIABLE_HARDWARE_ERROR_RECORD,
       RECORD_FLAG_VALID | RECORD_FLAG_HW_ERROR, false},
  };
  for (const Case &c : cases) {
    StoreImage image(0x400);
    StoreDescriptor store = Writable(image);
    const Bytes data = {1, 2, 3};
    ASSERT_EQ(fixture::CreateIn(store, c.name, kVendorA, data, c.attributes), EFI_SUCCESS)
        << c.what;
    const Bytes expected = fixture::HeadRecordBytes(
        {.name = c.name, .guid = kVendorA, .data = data, .flags = c.flags, .utf16 = c.utf16}, 0);
    EXPECT_EQ(At(image, 0, expected.size()), expected) << c.what;
    EXPECT_EQ(store.WriteCursor, image.data() + expected.size()) << c.what;
    EXPECT_EQ(store.LastRecordSpan, expected.size()) << c.what;
    EXPECT_EQ(store.GuidCount, 1u) << c.what;
    EXPECT_EQ(0, std::memcmp(image.data() + image.size() - 16, &kVendorA, 16)) << c.what;
    EXPECT_EQ(fixture::ValueIn(store, c.name, kVendorA), data) << c.what;
    EXPECT_TRUE(IsStoreConsistent(&store)) << c.what;
  }
}

TEST_F(WriterTest, AuthenticatedRecordsCarryTheTrailerInfo) {
  StoreImage image(0x400);
  StoreDescriptor store = Writable(image);
  TrailerInfo info{};
  info.AuthStamp = 0x1122334455667788ull;
  for (int i = 0; i < 32; i++) info.AuthDigest[i] = uint8_t(0xC0 + i);
  const Bytes data = {7};
  const UINT32 attributes = kNvBsRt | kAuthTime;
  EXPECT_EQ(CreateVariableRecord(u"db", &kVendorA, attributes, 1, data.data(), &store, nullptr,
                                 nullptr, nullptr, 0),
            EFI_INVALID_PARAMETER)
      << "an authenticated variable needs its trailer data";
  ASSERT_EQ(CreateVariableRecord(u"db", &kVendorA, attributes, 1, data.data(), &store, nullptr,
                                 &info, nullptr, 0),
            EFI_SUCCESS);
  fixture::Trailer trailer{.flags = 0x20,
                           .stamp = info.AuthStamp,
                           .digest = Bytes(info.AuthDigest, info.AuthDigest + 32)};
  const Bytes head = fixture::HeadRecordBytes(
      {.name = u"db",
       .guid = kVendorA,
       .data = data,
       .flags = RECORD_FLAG_VALID | RECORD_FLAG_RUNTIME | RECORD_FLAG_AUTH_WRITE,
       .trailer = trailer},
      0);
  EXPECT_EQ(At(image, 0, head.size()), head);

  // The update is a 0xD8 record with the 11-byte trailer; the new head's
  // TrailerInfo takes the stamp of the tail and the digest of the head.
  UINTN length = 0;
  NvarHeader *first = LookupVariableInStore(u"db", &kVendorA, &length, &store);
  TrailerInfo next{};
  next.AuthStamp = 0x99;
  const Bytes value = {8, 9};
  ASSERT_EQ(UpdateVariableData(first, length, attributes, 2, value.data(), first, &next, &store,
                               store.AccessOps),
            EFI_SUCCESS);
  const Bytes update =
      fixture::UpdateRecordBytes(value, fixture::Trailer{.stamp = 0x99, .digest = {}});
  EXPECT_EQ(At(image, head.size(), update.size()), update);
  EXPECT_EQ(image.bytes[head.size() + 9], 0xD8);

  TrailerInfo collected{};
  CollectTrailerInfo(first, &store, &collected);
  EXPECT_EQ(collected.InfoFlags, TRAILER_INFO_NON_VOLATILE | 0x20);
  EXPECT_EQ(collected.AuthStamp, 0x99u);
  EXPECT_EQ(0, std::memcmp(collected.AuthDigest, info.AuthDigest, 32));
  // A volatile store's plain variable gives nothing but its zero flags.
  StoreImage volatile_image(0x100);
  StoreDescriptor volatile_store = volatile_image.View(0, &MemoryStoreAccess);
  ASSERT_EQ(fixture::CreateIn(volatile_store, u"V", kVendorA, {1}, 0x6), EFI_SUCCESS);
  TrailerInfo plain{};
  CollectTrailerInfo(LookupVariableInStore(u"V", &kVendorA, &length, &volatile_store),
                     &volatile_store, &plain);
  EXPECT_EQ(plain.InfoFlags, 0u);
  EXPECT_EQ(plain.AuthStamp, 0u);
}

// The record plus 16 bytes for a new GUID must end 26 bytes below the
// GuidTable: exactly that succeeds, one byte more changes nothing.
TEST_F(WriterTest, ExactFitSucceedsAndOneByteMoreFails) {
  for (bool known_guid : {false, true}) {
    SCOPED_TRACE(known_guid ? "GUID already in the table" : "GUID new to the table");
    StoreImage image(0x400);
    StoreDescriptor store = Writable(image);
    if (known_guid) {
      ASSERT_EQ(fixture::CreateIn(store, u"A", kVendorA, {1}), EFI_SUCCESS);
    }
    const size_t used = store.WriteCursor - store.StoreBase;
    const size_t limit = 0x400 - 16 * (store.GuidCount + (known_guid ? 0 : 1)) - 26;
    const size_t data = limit - used - (10 + 1 + 2);  // header, GuidIndex, "B\0"

    const Bytes before = image.bytes;
    const StoreDescriptor view = store;
    EXPECT_EQ(fixture::CreateIn(store, u"B", kVendorA, Bytes(data + 1, 0x42)),
              EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(image.bytes, before);
    EXPECT_EQ(0, std::memcmp(&store, &view, sizeof(store)));

    ASSERT_EQ(fixture::CreateIn(store, u"B", kVendorA, Bytes(data, 0x42)), EFI_SUCCESS);
    EXPECT_EQ(size_t(store.WriteCursor - store.StoreBase) + 16 * store.GuidCount + 26, 0x400u);
    EXPECT_TRUE(IsStoreConsistent(&store));
    EXPECT_EQ(fixture::CreateIn(store, u"C", kVendorA, {}), EFI_OUT_OF_RESOURCES);
  }
}

TEST_F(WriterTest, RecordsAboveTheSizeFieldAreRefused) {
  StoreImage image(0x20000);
  StoreDescriptor store = Writable(image);
  const size_t overhead = 10 + 1 + 2;  // "B" with a GuidIndex
  EXPECT_EQ(fixture::CreateIn(store, u"B", kVendorA, Bytes(RECORD_MAX_SIZE - overhead + 1)),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(store.WriteCursor, store.StoreBase);
  ASSERT_EQ(fixture::CreateIn(store, u"B", kVendorA, Bytes(RECORD_MAX_SIZE - overhead)),
            EFI_SUCCESS);
  EXPECT_EQ(RecordSize(reinterpret_cast<NvarHeader *>(image.data())), RECORD_MAX_SIZE);
  // An update, or an append that would outgrow the field, is refused too.
  EXPECT_EQ(fixture::UpdateIn(store, u"B", kVendorA, Bytes(RECORD_MAX_SIZE - 10 + 1)),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fixture::UpdateIn(store, u"B", kVendorA, Bytes(20), kNvBs | EFI_VARIABLE_APPEND_WRITE),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(store.WriteCursor, store.StoreBase + RECORD_MAX_SIZE);
}

// 256 GUIDs are indexed (the last one as 255); the 257th is stored in full
// and its space test still counts 16 bytes for a table entry.
TEST_F(WriterTest, TheGuidTableHoldsTwoHundredFiftySixEntries) {
  StoreImage image(0x4000);
  StoreDescriptor store = Writable(image);
  for (uint32_t n = 0; n < 256; n++) {
    NvarHeader *record = reinterpret_cast<NvarHeader *>(store.WriteCursor);
    ASSERT_EQ(fixture::CreateIn(store, u"V", fixture::NumberedGuid(n), {}), EFI_SUCCESS) << n;
    ASSERT_EQ(record->Flags & RECORD_FLAG_FULL_GUID, 0) << n;
    ASSERT_EQ(RecordBytes(record)[10], uint8_t(n));
  }
  EXPECT_EQ(store.GuidCount, 256u);
  const size_t used = store.WriteCursor - store.StoreBase;
  const size_t limit = 0x4000 - 16 * 256 - 26 - 16;
  const size_t data = limit - used - (10 + 16 + 2);
  EXPECT_EQ(fixture::CreateIn(store, u"V", fixture::NumberedGuid(256), Bytes(data + 1)),
            EFI_OUT_OF_RESOURCES);
  NvarHeader *last = reinterpret_cast<NvarHeader *>(store.WriteCursor);
  ASSERT_EQ(fixture::CreateIn(store, u"V", fixture::NumberedGuid(256), Bytes(data)), EFI_SUCCESS);
  EXPECT_NE(last->Flags & RECORD_FLAG_FULL_GUID, 0);
  const EFI_GUID full = fixture::NumberedGuid(256);
  EXPECT_EQ(0, std::memcmp(RecordBytes(last) + 10, &full, 16));
  EXPECT_EQ(store.GuidCount, 256u);
  EXPECT_EQ(fixture::ValueIn(store, u"V", fixture::NumberedGuid(256)), Bytes(data));
  EXPECT_EQ(fixture::ValueIn(store, u"V", fixture::NumberedGuid(255)), Bytes{});
  EXPECT_TRUE(IsStoreConsistent(&store));
}

// A damaged store whose records name more GuidTable entries than the image
// holds: the writer refuses the record without reading outside the image.
TEST_F(WriterTest, AGuidCountBeyondTheImageIsRefused) {
  StoreImage image(0x100);
  Bytes record = fixture::HeadRecordBytes({.name = u"X", .guid = kVendorA, .data = {1}}, 200);
  std::memcpy(image.data(), record.data(), record.size());
  StoreDescriptor store = Writable(image);
  ASSERT_EQ(store.GuidCount, 201u);
  const Bytes before = image.bytes;
  EXPECT_EQ(fixture::CreateIn(store, u"Y", kVendorB, {2}), EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(IsStoreConsistent(&store));
  EXPECT_EQ(image.bytes, before);
}

// A copy of a record that carries its GUID in full keeps the full form,
// although the target's table has room.
TEST_F(WriterTest, ACopiedFullGuidStaysFull) {
  StoreImage source(0x200);
  source.Put({.name = u"F", .guid = kVendorB, .data = {5}, .full_guid = true});
  StoreImage target(0x200);
  StoreDescriptor store = Writable(target);
  const Bytes data = {5};
  ASSERT_EQ(
      CreateVariableRecord(u"F", &kVendorB, kNvBs, 1, data.data(), &store,
                           reinterpret_cast<NvarHeader *>(source.data()), nullptr, nullptr, 0),
      EFI_SUCCESS);
  EXPECT_EQ(target.bytes[9] & RECORD_FLAG_FULL_GUID, RECORD_FLAG_FULL_GUID);
  EXPECT_EQ(store.GuidCount, 0u);
  EXPECT_EQ(fixture::ValueIn(store, u"F", kVendorB), data);
}

TEST_F(WriterTest, UpdatesAppendADataOnlyRecordAndLinkIt) {
  StoreImage image(0x400);
  StoreDescriptor store = Writable(image);
  ASSERT_EQ(fixture::CreateIn(store, u"Setup", kVendorA, {1, 0}, kNvBsRt), EFI_SUCCESS);
  ASSERT_EQ(fixture::UpdateIn(store, u"Setup", kVendorA, {2, 0}, kNvBsRt), EFI_SUCCESS);
  // The worked layout: the head's Next holds 19, the update is 12 bytes.
  EXPECT_EQ(At(image, 6, 3), (Bytes{0x13, 0x00, 0x00}));
  EXPECT_EQ(At(image, 19, 12), fixture::UpdateRecordBytes({2, 0}, std::nullopt));
  EXPECT_EQ(store.LastRecordSpan, 12u);

  // The same value again writes nothing at all.
  const Bytes before = image.bytes;
  UINT8 *cursor = store.WriteCursor;
  EXPECT_EQ(fixture::UpdateIn(store, u"Setup", kVendorA, {2, 0}, kNvBsRt), EFI_SUCCESS);
  EXPECT_EQ(image.bytes, before);
  EXPECT_EQ(store.WriteCursor, cursor);

  // An append of n bytes to m bytes holds m + n, and links from the tail.
  ASSERT_EQ(
      fixture::UpdateIn(store, u"Setup", kVendorA, {3, 4, 5}, kNvBsRt | EFI_VARIABLE_APPEND_WRITE),
      EFI_SUCCESS);
  EXPECT_EQ(fixture::ValueIn(store, u"Setup", kVendorA), (Bytes{2, 0, 3, 4, 5}));
  EXPECT_EQ(At(image, 19 + 6, 3), (Bytes{12, 0, 0}));
  // Appending nothing still writes: an append is never "the same value".
  ASSERT_EQ(fixture::UpdateIn(store, u"Setup", kVendorA, {}, kNvBsRt | EFI_VARIABLE_APPEND_WRITE),
            EFI_SUCCESS);
  EXPECT_EQ(fixture::ValueIn(store, u"Setup", kVendorA), (Bytes{2, 0, 3, 4, 5}));
  EXPECT_TRUE(IsStoreConsistent(&store));
}

TEST_F(WriterTest, UpdatesThatChangeTheAttributesAreRefused) {
  StoreImage image(0x400);
  StoreDescriptor store = Writable(image);
  ASSERT_EQ(fixture::CreateIn(store, u"Setup", kVendorA, {1}, kNvBsRt), EFI_SUCCESS);
  const UINT32 changed[] = {
      kNvBs,                                         // runtime access dropped
      kNvBsRt & ~EFI_VARIABLE_NON_VOLATILE,          // another store's attributes
      kNvBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD,  // hardware error record
      kNvBsRt | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS,
  };
  TrailerInfo info{};
  UINTN length = 0;
  NvarHeader *head = LookupVariableInStore(u"Setup", &kVendorA, &length, &store);
  const Bytes before = image.bytes;
  for (UINT32 attributes : changed) {
    const Bytes data = {2};
    EXPECT_EQ(UpdateVariableData(head, length, attributes, 1, data.data(), head, &info, &store,
                                 store.AccessOps),
              EFI_INVALID_PARAMETER)
        << std::hex << attributes;
  }
  EXPECT_EQ(image.bytes, before);
}

TEST_F(WriterTest, DeletionClearsOnlyTheValidBit) {
  StoreImage image(0x400);
  StoreDescriptor store = Writable(image);
  ASSERT_EQ(fixture::CreateIn(store, u"Setup", kVendorA, {1}, kNvBsRt), EFI_SUCCESS);
  ASSERT_EQ(fixture::UpdateIn(store, u"Setup", kVendorA, {2}, kNvBsRt), EFI_SUCCESS);
  const StoreDescriptor view = store;
  ASSERT_EQ(fixture::DeleteIn(store, u"Setup", kVendorA), EFI_SUCCESS);
  EXPECT_EQ(image.bytes[9], RECORD_FLAG_RUNTIME | RECORD_FLAG_ASCII_NAME);
  EXPECT_EQ(fixture::ValueIn(store, u"Setup", kVendorA), std::nullopt);
  EXPECT_EQ(0, std::memcmp(&store, &view, sizeof(store)));

  StoreDescriptor read_only = image.View(STORE_FLAGS_DEFAULTS);
  ASSERT_EQ(fixture::CreateIn(store, u"Other", kVendorA, {1}), EFI_SUCCESS);
  NvarHeader *other = LookupVariableInStore(u"Other", &kVendorA, nullptr, &store);
  EXPECT_EQ(DeleteVariableRecord(other, &read_only), EFI_UNSUPPORTED);
  EXPECT_EQ(fixture::CreateIn(read_only, u"New", kVendorA, {1}), EFI_UNSUPPORTED);
}

// An access table over the image whose Nth Write programs only a prefix
// of its (erased) range and fails, as a flash program that stopped part-way
// and reported it; the image then shows what the backing holds.
struct PartialWrite {
  static inline int calls = 0;
  static inline int fail_at = 0;
  static inline size_t prefix = 0;
  static BOOLEAN Bracket(StoreAccessOps *, VOID *, UINTN) { return TRUE; }
  static BOOLEAN Write(StoreAccessOps *, VOID *address, UINTN length, const VOID *source) {
    std::memmove(address, source, length);
    if (++calls != fail_at) return TRUE;
    const size_t kept = std::min(prefix, size_t(length));
    std::memset(static_cast<uint8_t *>(address) + kept, 0xFF, length - kept);
    return FALSE;
  }
  static StoreAccessOps *Ops() {
    static StoreAccessOps ops = MemoryStoreAccess;
    ops.BeginWrite = Bracket;
    ops.EndWrite = Bracket;
    ops.Write = Write;
    return &ops;
  }
};

// After a failed write the cursor follows what reached the store: nothing,
// a record begun (stepped over), or bytes that cannot be stepped over (the
// store must be compacted).
TEST_F(WriterTest, RollBackFollowsWhatReachedTheStore) {
  struct Case {
    const char *what;
    int fail_at;  // 1: the record body, 2: the signature
    size_t prefix;
    size_t cursor;  // expected cursor offset after the failure, from the record
    bool consistent;
  };
  const size_t size = 10 + 1 + 2 + 1;  // "B" with one byte
  const Case cases[] = {
      {"body: nothing programmed", 1, 0, 0, true},
      {"body: only the erased signature bytes", 1, 4, 0, true},
      {"body: Size half programmed", 1, 5, 4, false},
      {"body: up to the Size", 1, 6, size, true},
      {"signature: none of it", 2, 0, size, true},
      {"signature: half of it", 2, 2, size, true},
  };
  for (const Case &c : cases) {
    StoreImage image(0x200);
    StoreDescriptor store = image.View(STORE_FLAG_NON_VOLATILE, PartialWrite::Ops());
    ASSERT_EQ(fixture::CreateIn(store, u"A", kVendorA, {1}), EFI_SUCCESS);
    const size_t record = store.WriteCursor - store.StoreBase;
    PartialWrite::calls = 0;
    PartialWrite::fail_at = c.fail_at;
    PartialWrite::prefix = c.prefix;
    EXPECT_EQ(fixture::CreateIn(store, u"B", kVendorA, {2}), EFI_DEVICE_ERROR) << c.what;
    EXPECT_EQ(size_t(store.WriteCursor - store.StoreBase), record + c.cursor) << c.what;
    EXPECT_EQ(IsStoreConsistent(&store), c.consistent) << c.what;
    EXPECT_EQ(fixture::ValueIn(store, u"B", kVendorA), std::nullopt) << c.what;
    EXPECT_EQ(fixture::ValueIn(store, u"A", kVendorA), Bytes{1}) << c.what;
    PartialWrite::fail_at = 0;
  }
}

// What makes a store unfit for the next append.
TEST_F(WriterTest, ConsistencyTest) {
  struct Case {
    const char *what;
    void (*spoil)(StoreImage &image, StoreDescriptor &store);
    bool consistent;
  };
  const Case cases[] = {
      {"as written", [](StoreImage &, StoreDescriptor &) {}, true},
      {"a byte programmed at the cursor",
       [](StoreImage &, StoreDescriptor &s) { s.WriteCursor[2] = 0x00; }, false},
      {"a Size programmed at the cursor",
       [](StoreImage &, StoreDescriptor &s) { s.WriteCursor[5] = 0x00; }, false},
      {"the last record's span reaches no valid record",
       [](StoreImage &, StoreDescriptor &s) { s.LastRecordSpan = 3; }, false},
      {"the next GuidTable entry begun (first four bytes)",
       [](StoreImage &i, StoreDescriptor &s) { i.bytes[i.size() - 16 * (s.GuidCount + 1)] = 0; },
       false},
      {"the next GuidTable entry begun past its first four bytes",
       [](StoreImage &i, StoreDescriptor &s) {
         i.bytes[i.size() - 16 * (s.GuidCount + 1) + 9] = 0;
       },
       false},
      {"a link reaching beyond the cursor",
       [](StoreImage &i, StoreDescriptor &) { i.bytes[6 + 2] = 0x01; }, false},
      {"a cursor with no room for a header",
       [](StoreImage &i, StoreDescriptor &s) { s.WriteCursor = i.data() + i.size() - 5; }, false},
  };
  for (const Case &c : cases) {
    StoreImage image(0x200);
    StoreDescriptor store = Writable(image);
    ASSERT_EQ(fixture::CreateIn(store, u"A", kVendorA, {1}), EFI_SUCCESS);
    c.spoil(image, store);
    EXPECT_EQ(IsStoreConsistent(&store), c.consistent) << c.what;
  }
}

}  // namespace
