// Stores that flash damage or an outside writer left in a state the writer
// must not trust: bytes programmed in the free space, and a record whose
// data cannot be located. Each runs the whole service over a flash with
// spare area, and checks what a write and a reboot leave.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/host_boot.h"
#include "store/store.h"
#include "support/report.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kArea = 0x4000;
constexpr EFI_GUID kVendor = {0x5A1E0001, 0x0BAD, 0x4F00, {1, 2, 3, 4, 5, 6, 7, 8}};
const Bytes kCoffee = {0xC0, 0xFF, 0xEE};

class DamagedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stray bytes make programs that would need to set bits.
    flash.Part().Permit(platform::FlashRule::kProgramSetsBit);
    flash.FormatArea(flash.MainOffset());
    Boot();
    ASSERT_EQ(Set(u"Before", {1, 2}), EFI_SUCCESS);
  }

  void Boot() {
    boot.reset();
    boot = std::make_unique<platform::HostBoot>(machine, &flash);
    ASSERT_EQ(boot->StartDriver(), EFI_SUCCESS);
  }

  EFI_STATUS Set(const std::u16string &name, const Bytes &data) {
    return boot->Client().SetVariable(name, kVendor, 0x7, data.size(), data.data());
  }
  platform::VariableClient::Value Get(const std::u16string &name) {
    return boot->Client().Read(name, kVendor);
  }
  // The flash offset of a byte of the main store's image.
  size_t FlashOffset(const UINT8 *in_image) {
    const StoreDescriptor *main = gStoreSet.MainStore;
    const size_t area = flash.AreaState(flash.MainOffset()) == platform::kAreaStateInUse
                            ? flash.MainOffset()
                            : flash.SpareOffset();
    return area + static_cast<size_t>(in_image - main->StoreBase);
  }
  // Status codes of the current boot with this value.
  std::vector<platform::StatusCodeRecord> Reports(EFI_STATUS_CODE_VALUE value) {
    std::vector<platform::StatusCodeRecord> found;
    for (const platform::StatusCodeRecord &record : machine.StatusCodes().Records())
      if (record.value == value) found.push_back(record);
    return found;
  }

  platform::Machine machine;
  platform::NvramFlash flash{kArea, true};
  std::unique_ptr<platform::HostBoot> boot;
};

// A byte of 0x00 a few bytes past the write cursor lands in the next
// record's signature, size, link, flags, GUID index, name or data.
constexpr size_t kStrayAt[] = {1, 5, 7, 9, 10, 12, 17, 19};

TEST_F(DamagedStoreTest, AByteProgrammedBehindTheDriversBackFailsTheWriteOrIsCompactedAway) {
  for (size_t at : kStrayAt) {
    SCOPED_TRACE(at);
    const UINT8 *cursor = gStoreSet.MainStore->WriteCursor;
    flash.Part().Load(FlashOffset(cursor) + at, Bytes{0x00});
    const EFI_STATUS status = Set(u"Coffee", kCoffee);
    platform::VariableClient::Value value = Get(u"Coffee");
    if (status == EFI_SUCCESS) {
      EXPECT_EQ(value.data, kCoffee);
    } else {
      EXPECT_EQ(value.status, EFI_NOT_FOUND);
    }
    Boot();
    value = Get(u"Coffee");
    if (status == EFI_SUCCESS)
      EXPECT_EQ(value.data, kCoffee);
    else
      EXPECT_EQ(value.status, EFI_NOT_FOUND);
    EXPECT_EQ(Get(u"Before").data, (Bytes{1, 2}));
    EXPECT_TRUE(Reports(STATUS_CODE_FREE_SPACE_NOT_ERASED).empty());
    // The next write lands in erased space and is read back as written.
    ASSERT_EQ(Set(u"Coffee", {}), status == EFI_SUCCESS ? EFI_SUCCESS : EFI_NOT_FOUND);
    ASSERT_EQ(Set(u"Coffee", kCoffee), EFI_SUCCESS);
    EXPECT_EQ(Get(u"Coffee").data, kCoffee);
    ASSERT_EQ(Set(u"Coffee", {}), EFI_SUCCESS);
  }
}

TEST_F(DamagedStoreTest, StartUpFindsFreeSpaceThatIsNotErasedAndSaysWhere) {
  for (size_t at : kStrayAt) {
    SCOPED_TRACE(at);
    const UINT8 *cursor = gStoreSet.MainStore->WriteCursor;
    const size_t offset = static_cast<size_t>(cursor - gStoreSet.MainStore->StoreBase) + 40 + at;
    flash.Part().Load(FlashOffset(cursor) + 40 + at, Bytes{0x00});
    Boot();
    std::vector<platform::StatusCodeRecord> reports = Reports(STATUS_CODE_FREE_SPACE_NOT_ERASED);
    ASSERT_EQ(reports.size(), 1u);
    UINT64 reported = 0;
    ASSERT_EQ(reports[0].extended.size(), sizeof(reported));
    std::memcpy(&reported, reports[0].extended.data(), sizeof(reported));
    EXPECT_EQ(reported, offset);
    ASSERT_EQ(Set(u"Coffee", kCoffee), EFI_SUCCESS);
    EXPECT_EQ(Get(u"Coffee").data, kCoffee);
    EXPECT_EQ(Get(u"Before").data, (Bytes{1, 2}));
    Boot();
    EXPECT_TRUE(Reports(STATUS_CODE_FREE_SPACE_NOT_ERASED).empty());
    EXPECT_EQ(Get(u"Coffee").data, kCoffee);
    ASSERT_EQ(Set(u"Coffee", {}), EFI_SUCCESS);
  }
}

// A committed head record "Lost" whose trailer flag and TrailerSize put its
// trailer before the record: its name and GUID read, its data cannot be
// located.
Bytes UnlocatableRecord(uint8_t guid_index) {
  Bytes record = {
      'N',
      'V',
      'A',
      'R',
      0,
      0,
      0xFF,
      0xFF,
      0xFF,
      RECORD_FLAG_VALID | RECORD_FLAG_RUNTIME | RECORD_FLAG_ASCII_NAME | RECORD_FLAG_EXT_TRAILER,
      guid_index,
      'L',
      'o',
      's',
      't',
      0,
      1,
      2,
      3,
      0xFF,
      0x7F};
  record[4] = static_cast<uint8_t>(record.size());
  return record;
}

class LostVariableTest : public DamagedStoreTest {
 protected:
  void SetUp() override {
    DamagedStoreTest::SetUp();
    ASSERT_EQ(Set(u"Other", {7}), EFI_SUCCESS);
    const StoreDescriptor *main = gStoreSet.MainStore;
    // kVendor is the GuidTable entry of the last record ("Other", one byte).
    const uint8_t index = main->WriteCursor[-1 - 6 - 1];
    flash.Part().Load(FlashOffset(main->WriteCursor), UnlocatableRecord(index));
    Boot();
  }
};

TEST_F(LostVariableTest, WritingItAgainReplacesIt) {
  EXPECT_EQ(Set(u"Lost", {5}), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Lost").data, (Bytes{5}));
  EXPECT_EQ(Get(u"Other").data, (Bytes{7}));
  Boot();
  EXPECT_EQ(Get(u"Lost").data, (Bytes{5}));
}

// The main image holds the lost record byte for byte, under whatever
// GuidTable entry its GUID has there.
bool HoldsLostRecord(const StoreDescriptor *main) {
  const uint8_t *begin = main->FirstRecord, *end = main->WriteCursor;
  for (unsigned index = 0; index < main->GuidCount; index++) {
    if (std::memcmp(main->GuidTableTop - 16 * index, &kVendor, sizeof(EFI_GUID)) != 0) continue;
    Bytes record = UnlocatableRecord(static_cast<uint8_t>(index));
    if (std::search(begin, end, record.begin(), record.end()) != end) return true;
  }
  return false;
}

// Writes go on until the store fills and compacts, again and again: the
// lost variable goes along with every compaction as it stood, nothing is
// reported dropped, and it still reads as lost.
TEST_F(LostVariableTest, OthersAreReadAndWrittenAndEveryCompactionCarriesIt) {
  EXPECT_EQ(Get(u"Lost").status, EFI_ABORTED);
  EXPECT_EQ(Get(u"Before").data, (Bytes{1, 2}));
  EXPECT_EQ(Get(u"Other").data, (Bytes{7}));
  std::vector<platform::VariableClient::Name> names;
  EXPECT_EQ(boot->Client().List(&names), EFI_SUCCESS);
  UINT64 maximum = 0, remaining = 0, largest = 0;
  EXPECT_EQ(boot->Client().QueryVariableInfo(0x7, &maximum, &remaining, &largest), EFI_SUCCESS);

  const uint8_t *cursor = gStoreSet.MainStore->WriteCursor;
  int compactions = 0;
  for (uint8_t round = 0; round < 120; round++) {
    ASSERT_EQ(Set(u"Filler", Bytes(1000, round)), EFI_SUCCESS) << int(round);
    if (gStoreSet.MainStore->WriteCursor < cursor) compactions++;
    cursor = gStoreSet.MainStore->WriteCursor;
  }
  EXPECT_GE(compactions, 2);
  EXPECT_TRUE(Reports(STATUS_CODE_VARIABLE_DROPPED).empty());
  EXPECT_EQ(Get(u"Lost").status, EFI_ABORTED);
  EXPECT_TRUE(HoldsLostRecord(gStoreSet.MainStore));
  Boot();
  EXPECT_TRUE(HoldsLostRecord(gStoreSet.MainStore));
  EXPECT_EQ(Get(u"Lost").status, EFI_ABORTED);
  EXPECT_EQ(Get(u"Other").data, (Bytes{7}));
  EXPECT_EQ(Get(u"Filler").data, Bytes(1000, 119));
  EXPECT_EQ(Set(u"Lost", {9}), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Lost").data, (Bytes{9}));
}

}  // namespace
