// The tool's read-only views: the record census of a store written by the
// driver's own writer, the area report of an image, and efivarfs names.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cli/image/areas.h"
#include "cli/formats/efivarfs.h"
#include "cli/picture/store_report.h"
#include "platform/nvram_volume.h"
#include "flash/nvram_layout.h"
#include "store/store_access.h"
#include "store/store.h"
#include "store/writer.h"
#include "uefi/guids.h"

namespace {

// Checks three read-only reports against inputs built in memory, with no flash device involved.
// The fixture lays a store over a plain byte vector and fills it through the store's own create,
// update and delete calls, so the census is compared with records whose history is known. The
// later tests need no fixture: one builds pairs of area headers and checks which area is picked,
// the other converts variable names to efivarfs file names and back.
class CliCensus : public ::testing::Test {
 protected:
  void SetUp() override {
    // 0xFF is the erased state of flash, so the store starts blank. The descriptor points into
    // this vector, which must not be resized afterwards.
    image_.assign(0x2000, 0xFF);
    store_.StoreBase = image_.data();
    store_.StoreSize = image_.size();
    store_.StoreFlags = STORE_FLAG_NON_VOLATILE;
    store_.AccessOps = &MemoryStoreAccess;
    ResetStoreView(&store_);
  }
  // A failed ASSERT here leaves only this helper; the calling test runs on.
  void Create(const char16_t *name, uint8_t value) {
    ASSERT_EQ(CreateVariableRecord(reinterpret_cast<const CHAR16 *>(name), &gEfiGlobalVariableGuid,
                                   0x7, 1, &value, &store_, nullptr, nullptr, nullptr, 0),
              EFI_SUCCESS);
  }
  // The result points into image_, so a write through it changes the stored record itself.
  NvarHeader *Head(const char16_t *name, UINTN *length) {
    return LookupVariableInStore(reinterpret_cast<const CHAR16 *>(name), &gEfiGlobalVariableGuid,
                                 length, &store_);
  }
  std::vector<uint8_t> image_;
  StoreDescriptor store_{};
};

TEST_F(CliCensus, CountsEveryKindOfRecord) {
  Create(u"Kept", 1);
  Create(u"Gone", 2);
  Create(u"Changed", 3);
  UINTN length = 0;
  ASSERT_EQ(DeleteVariableRecord(Head(u"Gone", &length), &store_), EFI_SUCCESS);
  NvarHeader *changed = Head(u"Changed", &length);
  uint8_t four = 4;
  // The record has no successors yet, so it is passed both as the head and as the tail of its
  // chain. The new value becomes a second record, reached through the head's Next.
  ASSERT_EQ(UpdateVariableData(changed, length, 0x7, 1, &four, changed, nullptr, &store_,
                               &MemoryStoreAccess),
            EFI_SUCCESS);

  cli::StoreCensus census = cli::CountRecords(store_);
  // Two live heads, one deleted record and one data-only record: 2 + 1 + 1 = 4.
  EXPECT_EQ(census.valid, 4u);
  EXPECT_EQ(census.live, 2u);
  EXPECT_EQ(census.deleted, 1u);
  EXPECT_EQ(census.data_only, 1u);
  EXPECT_EQ(census.unlinked, 0u);
  EXPECT_EQ(census.uncommitted, 0u);
  EXPECT_EQ(census.corrupt, 0u);
  EXPECT_TRUE(census.consistent);
  // Deleted and superseded records still take up space, so the total spans everything up to the
  // write cursor.
  EXPECT_EQ(census.record_bytes, static_cast<uint64_t>(store_.WriteCursor - store_.FirstRecord));

  // The data-only record loses its link: it is still valid, but unlinked.
  std::memset(changed->Next, 0xFF, sizeof changed->Next);
  census = cli::CountRecords(store_);
  EXPECT_EQ(census.data_only, 1u);
  // Unlinked overlaps with data_only: the same record is counted in both.
  EXPECT_EQ(census.unlinked, 1u);

  // A record begun at the cursor (size programmed, never committed) and a
  // damaged one.
  uint8_t *begun = store_.WriteCursor;
  begun[4] = 20;
  begun[5] = 0;
  // The bytes were written behind the descriptor's back, so the tail is scanned again before
  // counting.
  ScanStoreTail(&store_);
  census = cli::CountRecords(store_);
  EXPECT_EQ(census.uncommitted, 1u);
  // This damages the first record created, "Kept", so live drops from 2 to 1.
  reinterpret_cast<NvarHeader *>(store_.FirstRecord)->Signature[0] = 'X';
  census = cli::CountRecords(store_);
  EXPECT_EQ(census.corrupt, 1u);
  EXPECT_EQ(census.live, 1u);
}

TEST(CliAreaReport, FollowsTheLoadRule) {
  const uint64_t size = 0x1000;
  struct Case {
    uint8_t main, spare;
    bool spare_picked;
    const char *main_meaning;
  } cases[] = {
      {0xF0, 0xFF, false, "in use"}, {0xE0, 0xF0, true, "retired"},
      {0xF0, 0xE0, false, "in use"}, {0xF0, 0xF8, true, "in use"},  // a complete spare wins
      {0xF0, 0xFC, false, "in use"},                                // an interrupted compaction
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> image = platform::AreaHeaders(size, c.main);
    image.resize(size, 0xFF);
    std::vector<uint8_t> spare = platform::AreaHeaders(size, c.spare);
    spare.resize(size, 0xFF);
    image.insert(image.end(), spare.begin(), spare.end());
    cli::ImageReport report = cli::InspectAreas(image, {0, size, size});
    EXPECT_EQ(report.spare_picked, c.spare_picked)
        << std::hex << int(c.main) << "/" << int(c.spare);
    EXPECT_EQ(report.main.meaning, c.main_meaning);
    EXPECT_EQ(report.main.stored, c.main);
  }
  std::vector<uint8_t> erased(2 * size, 0xFF);
  cli::ImageReport report = cli::InspectAreas(erased, {0, size, size});
  EXPECT_FALSE(report.main.header_valid);
  EXPECT_FALSE(report.any_usable);
  EXPECT_FALSE(cli::CountAreaRecords(erased, {0, size, size}));
}

TEST(CliEfivarfs, FileNamesRoundTrip) {
  cli::VariableId boot{u"Boot0001", gEfiGlobalVariableGuid};
  std::string file = cli::EfivarfsFileName(boot);
  EXPECT_EQ(file, "Boot0001-8be4df61-93ca-11d2-aa0d-00e098032b8c");
  auto parsed = cli::ParseEfivarfsFileName(file);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name, boot.name);
  EXPECT_EQ(std::memcmp(&parsed->guid, &boot.guid, sizeof(EFI_GUID)), 0);
  // A name may itself hold dashes; the GUID is the last 36 characters.
  auto dashed = cli::ParseEfivarfsFileName("a-b-8be4df61-93ca-11d2-aa0d-00e098032b8c");
  ASSERT_TRUE(dashed);
  EXPECT_EQ(dashed->name, u"a-b");
  for (const char *bad :
       {"", "Boot0001", "-8be4df61-93ca-11d2-aa0d-00e098032b8c",
        "Boot00018be4df61-93ca-11d2-aa0d-00e098032b8c", "X-8be4df61-93ca-11d2-aa0d-00e098032b8g"})
    EXPECT_FALSE(cli::ParseEfivarfsFileName(bad)) << bad;
  EXPECT_EQ(cli::EfivarfsFileName({u"a/b", gEfiGlobalVariableGuid}), "");
}

}  // namespace
