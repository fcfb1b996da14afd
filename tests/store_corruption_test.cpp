// Malformed and randomly corrupted images: every read stays inside the
// image. The images sit between inaccessible guard pages, so a read past
// either end faults in every build; the sanitizer build catches the rest.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "services/read_services.h"
#include "store/name_cache.h"
#include "tests/fixture/guarded_buffer.h"
#include "tests/fixture/powered.h"
#include "tests/fixture/store_image.h"

using fixture::Bytes;
using fixture::GuardedBuffer;
using fixture::Head;
using fixture::StoreImage;

namespace {

// Builds sample stores, damages copies of them with seeded random edits or replaces them with
// hand-made records, and reads the result back. SampleStore supplies an image and the record
// offsets at which Corrupt strikes. The corruption tests copy the bytes into a guarded buffer,
// describe it with a StoreDescriptor and pass that to ReadEverything. The first test also fills
// the global gStoreSet, which has to be in place before ReadThroughTheServices runs. Lookup
// results are ignored, since a damaged store may answer anything; what counts is that pointers
// stay in bounds and no read faults.
class CorruptionTest : public fixture::PoweredTest {
 protected:
  // Checks the view's bounds and reads everything the reader offers.
  void ReadEverything(StoreDescriptor *store, const std::vector<std::u16string> &names) {
    // A failed ASSERT returns from this helper only, so the view's own bounds are settled before
    // the walks below use them.
    UINTN base = (UINTN)store->StoreBase, end = base + store->StoreSize;
    ASSERT_LE(base, (UINTN)store->FirstRecord);
    ASSERT_LE((UINTN)store->FirstRecord, (UINTN)store->WriteCursor);
    ASSERT_LE((UINTN)store->WriteCursor, end);
    for (NvarHeader *r = FirstLiveVariable(store); r; r = NextLiveVariable(r, store)) {
      ASSERT_LE((UINTN)r + RecordSize(r), (UINTN)store->WriteCursor);
      UINTN length = 0, size = 0;
      // Damage can leave a live record without a readable name. That is an accepted outcome, and
      // without a name length its data cannot be located either.
      if (RecordName(r, &length, nullptr) == nullptr) continue;
      UINT8 *data = LatestDataOf(r, length, store, &size);
      if (data) {
        // The limit is the image end, not the cursor, and size is what LatestDataOf reported, so a
        // damaged length shows up here even before anything reads the data.
        ASSERT_LE((UINTN)data + size, end);
      }
      UINT32 attributes = 0;
      RecordAttributes(r, store, &attributes);
    }
    UINT8 buffer[0x4000];
    for (const std::u16string &name : names) {
      for (const EFI_GUID *guid : {&fixture::kVendorA, &fixture::kVendorB}) {
        // Size is both input and output, so it is restored to the full capacity before each
        // lookup.
        UINTN size = sizeof(buffer);
        UINT32 attributes = 0;
        LookupAndReadVariable(name.c_str(), guid, &attributes, &size, buffer, store, nullptr);
      }
    }
    CHAR16 name[0x800] = {0};
    EFI_GUID guid{};
    // The name and GUID found in one step are the position for the next. The step limit ends the
    // walk if damaged records make the listing go round in circles.
    for (int step = 0; step < 300; step++) {
      UINTN size = sizeof(name);
      if (NextNameInStore(&size, name, &guid, store) != EFI_SUCCESS) break;
    }
  }

  void ReadThroughTheServices(const std::vector<std::u16string> &names) {
    UINT8 buffer[0x4000];
    // The first pass runs before CacheInitialize and the second after it, so lookups and listings
    // are tried both ways. CacheDisable at the end lets the next seed start without the cache
    // again.
    for (int cached = 0; cached < 2; cached++) {
      if (cached) {
        ASSERT_EQ(CacheInitialize(), EFI_SUCCESS);
      }
      for (const std::u16string &name : names) {
        std::u16string copy = name;
        EFI_GUID guid = fixture::kVendorA;
        UINTN size = sizeof(buffer);
        UINT32 attributes = 0;
        GetVariable(copy.data(), &guid, &attributes, &size, buffer);
      }
      CHAR16 name[0x800] = {0};
      EFI_GUID guid{};
      for (int step = 0; step < 300; step++) {
        UINTN size = sizeof(name);
        if (GetNextVariableName(&size, name, &guid) != EFI_SUCCESS) break;
      }
    }
    CacheDisable();
  }
};

// A store of every record shape, and the offsets of its records.
struct SampleStore {
  StoreImage image;
  std::vector<size_t> records;
  std::vector<std::u16string> names;

  SampleStore(size_t size, size_t header, int variables, const StoreImage *defaults)
      : image(size, header) {
    for (int i = 0; i < variables; i++) {
      // Letters repeat after 26 variables, so a large store also holds duplicates: with 60
      // variables, i = 7 and i = 59 both give VarH under kVendorA.
      std::u16string name = u"Var" + std::u16string(1, char16_t(u'A' + i % 26));
      if (i % 5 == 1) name += u"\u0153";  // UTF-16
      if (i % 7 == 2) name += u"\u00E9";
      Head head{.name = name,
                .guid = i % 3 ? fixture::kVendorA : fixture::kVendorB,
                .data = Bytes(1 + i % 9, uint8_t(i)),
                .flags = uint8_t(RECORD_FLAG_VALID | (i & 1)),
                .full_guid = i % 4 == 3};
      if (i % 6 == 0) {
        head.flags |= RECORD_FLAG_AUTH_WRITE;
        head.trailer =
            fixture::Trailer{.flags = uint8_t(0x10 | (i % 12 == 0 ? TRAILER_FLAG_CHECKSUM : 0))};
      }
      size_t at = image.Put(head);
      records.push_back(at);
      names.push_back(name);
      // Each update is appended to the one before it, not to the head, so i = 5 yields a chain of
      // head, update, update, whose head is then deleted.
      size_t tail = at;
      for (int u = 0; u < i % 3; u++)
        records.push_back(tail = image.PutUpdate(tail, Bytes(2, uint8_t(u))));
      if (i % 8 == 5) image.Delete(at);
    }
    if (defaults) {
      records.push_back(image.Put(fixture::DefaultsVariable(u"StdDefaults", *defaults)));
      names.push_back(u"StdDefaults");
    }
    // Written without being committed, so the store ends in a half-made record, which Corrupt may
    // also pick.
    records.push_back(image.Put({.name = u"Begun", .guid = fixture::kVendorA, .data = {1}}, false));
  }
};

// Applies one to four edits, which may hit the same record twice. No edit writes at or beyond end,
// and the same rng seed gives the same damage.
void Corrupt(Bytes &bytes, const std::vector<size_t> &records, size_t end, std::mt19937 &rng) {
  auto pick = [&](size_t n) { return size_t(rng() % n); };
  for (int n = 1 + int(pick(4)); n > 0; n--) {
    size_t r = records[pick(records.size())];
    switch (pick(8)) {
      case 0:  // Size: past the cursor, tiny, or anything
        bytes[r + 4] = uint8_t(rng());
        // Keeping the true high byte of the remaining distance puts the size close to the limit on
        // either side: a distance of 0x1234 gives sizes from 0x1200 to 0x12FF.
        bytes[r + 5] = pick(2) ? uint8_t(rng()) : uint8_t((end - r) >> 8);
        break;
      case 1: {  // Next out of range or anywhere
        uint32_t next = pick(2) ? uint32_t(end - r + pick(64)) : uint32_t(rng() & 0xFFFFFF);
        bytes[r + 6] = uint8_t(next), bytes[r + 7] = uint8_t(next >> 8),
                  bytes[r + 8] = uint8_t(next >> 16);
        break;
      }
      case 2:  // Flags
        bytes[r + 9] = uint8_t(rng());
        break;
      case 3:  // GuidIndex beyond the table
        bytes[r + 10] = uint8_t(0xF0 | rng());
        break;
      case 4: {  // no terminator inside the record
        uint16_t size = uint16_t(bytes[r + 4] | bytes[r + 5] << 8);
        // OR with 0x41 leaves no byte zero. The size may already be corrupted by an earlier edit,
        // hence the second bound on end.
        for (size_t i = r + 11; i < r + size && i < end; i++) bytes[i] |= 0x41;
        break;
      }
      case 5: {  // TrailerSize
        uint16_t size = uint16_t(bytes[r + 4] | bytes[r + 5] << 8);
        // The trailer size sits in the record's last two bytes; the condition keeps both inside
        // the image before one is overwritten.
        if (r + size <= end && size >= 2) bytes[r + size - 1 - pick(2)] = uint8_t(rng());
        break;
      }
      default:  // any bytes near the record
        for (int k = 0; k < 4; k++) bytes[std::min(end - 1, r + pick(48))] = uint8_t(rng());
        break;
    }
  }
}

TEST_F(CorruptionTest, RandomlyCorruptedSetsAreReadInsideTheirImages) {
  SampleStore defaults(0x1000, 0, 20, nullptr);
  SampleStore main(0x4000, 0x48, 60, &defaults.image);
  std::vector<std::u16string> names = main.names;
  names.insert(names.end(), defaults.names.begin(), defaults.names.end());
  GuardedBuffer main_buffer(main.image.size());
  GuardedBuffer volatile_buffer(0x1000);
  for (uint32_t seed = 1; seed <= 100; seed++) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    // Starts from the intact image for each seed, so damage does not pile up and a failing seed
    // can be rerun alone.
    Bytes bytes = main.image.bytes;
    Corrupt(bytes, main.records, main.image.cursor, rng);
    std::memcpy(main_buffer.data(), bytes.data(), bytes.size());
    std::memset(volatile_buffer.data(), 0xFF, 0x1000);
    // Taken from the damaged bytes, and cut at 0x800 wherever that falls, possibly in the middle
    // of a record.
    std::memcpy(volatile_buffer.data(), bytes.data() + 0x48, 0x800);  // records of the main image

    StoreDescriptor view{};
    view.StoreBase = main_buffer.data();
    view.StoreSize = bytes.size();
    view.HeaderLength = 0x48;
    view.StoreFlags = STORE_FLAG_NON_VOLATILE;
    ResetStoreView(&view);
    ScanStoreTail(&view);
    NvramModeFlags = seed % 2 ? NVRAM_MODE_DEFAULTS_FIRST : 0;
    BuildStoreSet(&view);
    // The volatile store is appended after BuildStoreSet has filled the set, so the loop over
    // Count below reads it as well.
    StoreDescriptor *vol = &gStoreSet.Stores[gStoreSet.Count++];
    *vol = StoreDescriptor{};
    vol->StoreBase = volatile_buffer.data();
    vol->StoreSize = 0x1000;
    ResetStoreView(vol);
    ScanStoreTail(vol);
    gStoreSet.VolatileStore = vol;
    for (UINT32 i = 0; i < gStoreSet.Count; i++) ReadEverything(&gStoreSet.Stores[i], names);
    ReadThroughTheServices(names);
    // Called while the set still lies over this seed's damaged image, so whatever it reads is held
    // to the guard pages too.
    RepointDefaultsStores();
  }
}

// At 16 bytes per GUID, 0xC00 bytes have room for 192 entries, while Corrupt sets indexes from
// 0xF0 (240) upwards.
TEST_F(CorruptionTest, CorruptedDefaultsImageIsReadInsideItself) {
  // Smaller than a full GuidTable: indexes can point below the image.
  SampleStore defaults(0xC00, 0, 30, nullptr);
  GuardedBuffer buffer(defaults.image.size());
  for (uint32_t seed = 1; seed <= 200; seed++) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    Bytes bytes = defaults.image.bytes;
    // A read-only store is walked up to its very end.
    Corrupt(bytes, defaults.records, bytes.size(), rng);
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    StoreDescriptor store{};
    store.StoreBase = buffer.data();
    store.StoreSize = bytes.size();
    store.StoreFlags = STORE_FLAGS_DEFAULTS;
    ResetStoreView(&store);
    ReadEverything(&store, defaults.names);
  }
}

TEST_F(CorruptionTest, RecordsThatReachTheImageEnd) {
  // The last bytes of a read-only image hold a record whose fields claim
  // more than is there; deleted variables lead the walk up to it.
  GuardedBuffer buffer(0x1000);
  // Lengths are explicit because the records contain zero bytes. The literals are split before
  // "AB" because A and B are hex digits and would otherwise be absorbed into the \x00 escape.
  const std::string shapes[] = {
      std::string("NVAR\x20\x00", 6),                       // header cut by the end
      std::string("NVAR\x0B\x00\xFF\xFF\xFF\x86\x00", 11),  // full GUID past the end
      std::string("NVAR\x0E\x00\xFF\xFF\xFF\x92\x00"
                  "AB\x7F",
                  14),  // trailer larger than the record
      std::string("NVAR\x0D\x00\xFF\xFF\xFF\x82\x00"
                  "AB",
                  13),  // 8-bit name without terminator
      std::string("NVAR\x0F\x00\xFF\xFF\xFF\x80\x00"
                  "A\0B\0",
                  15),  // UTF-16 name without terminator
  };
  for (const std::string &shape : shapes) {
    std::memset(buffer.data(), 0xFF, 0x1000);
    size_t start = 0x1000 - shape.size();
    // Makes exactly two filler records that end where the shape begins. For the 6-byte shape,
    // start is 4090, so they cover 0 to 2044 and 2045 to 4089; then size becomes 0 and at equals
    // start.
    for (size_t at = 0, size = start / 2; at < start; at += size, size = start - at) {
      uint8_t header[] = {'N',  'V',  'A',  'R',  uint8_t(size), uint8_t(size >> 8),
                          0xFF, 0xFF, 0xFF, 0x02, 0x00};
      std::memcpy(buffer.data() + at, header, sizeof(header));
    }
    std::memcpy(buffer.data() + start, shape.data(), shape.size());
    StoreDescriptor store{};
    store.StoreBase = buffer.data();
    store.StoreSize = 0x1000;
    store.StoreFlags = STORE_FLAGS_DEFAULTS;
    ResetStoreView(&store);
    // Starting from the second filler, the walk must reach the last record if its 11 header bytes
    // are all there, even when its other fields overrun the image. The 6-byte shape must end the
    // walk instead.
    ASSERT_EQ(NextValidRecord(reinterpret_cast<NvarHeader *>(buffer.data() + start / 2), &store),
              shape.size() >= 11 ? reinterpret_cast<NvarHeader *>(buffer.data() + start) : nullptr);
    ReadEverything(&store, {u"A", u"AB", u"AB\x7F", u"ABC", u"X"});
  }
}

}  // namespace

TEST(EmptyNameTest, ARecordWithAnEmptyNameIsSteppedOverByEveryListing) {
  // Giving an empty name back restarts a listing, so a listed empty name
  // would make every enumeration, and every store copy, run forever.
  StoreImage image(0x1000);
  image.Put({.name = u"First", .guid = fixture::kVendorA, .data = {1}});
  image.Put({.name = u"", .guid = fixture::kVendorA, .data = {2}});
  image.Put({.name = u"Last", .guid = fixture::kVendorA, .data = {3}});
  StoreDescriptor store = image.View(STORE_FLAG_NON_VOLATILE);
  std::vector<std::u16string> listed;
  CHAR16 name[64] = {0};
  EFI_GUID guid{};
  EFI_STATUS status = EFI_SUCCESS;
  // Three calls are enough for this store: First, Last, then the end. The limit of ten turns an
  // endless listing into a failed check on status rather than a hang.
  for (int step = 0; step < 10 && status == EFI_SUCCESS; step++) {
    UINTN size = sizeof(name);
    status = NextNameInStore(&size, name, &guid, &store);
    if (status == EFI_SUCCESS) listed.emplace_back(name);
  }
  EXPECT_EQ(status, EFI_NOT_FOUND);
  EXPECT_EQ(listed, (std::vector<std::u16string>{u"First", u"Last"}));
}
