#include <algorithm>
#include <cstring>
#include <vector>

#include "support/report.h"
#include "support/tables.h"
#include "tests/support/support_fixture.h"
#include "uefi/guids.h"

namespace {

constexpr EFI_GUID kSought =
    EFI_GUID_INIT(0x11111111, 0x2222, 0x3333, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB);
constexpr EFI_GUID kOther =
    EFI_GUID_INIT(0x11111111, 0x2222, 0x3333, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBC);

using TablesTest = SupportTest;

TEST_F(TablesTest, SystemConfigTableFirstMatchWins) {
  int First = 0, Second = 0;
  EFI_CONFIGURATION_TABLE Entries[] = {{kOther, &Second}, {kSought, &First}, {kSought, &Second}};
  Fake().SystemTable.NumberOfTableEntries = 3;
  Fake().SystemTable.ConfigurationTable = Entries;
  Start();

  void *Table = nullptr;
  EXPECT_EQ(FindSystemConfigTable(&kSought, &Table), EFI_SUCCESS);
  EXPECT_EQ(Table, &First);
  Table = &First;
  EXPECT_EQ(FindSystemConfigTable(&gEfiHobListGuid, &Table), EFI_NOT_FOUND);
  EXPECT_EQ(Table, nullptr);
  EXPECT_EQ(FindSystemConfigTable(&kSought, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(TablesTest, HobListIsKeptOnceFound) {
  int FirstList = 0, SecondList = 0;
  EFI_CONFIGURATION_TABLE Entries[] = {{gEfiHobListGuid, &FirstList}};
  Start();
  EXPECT_EQ(GetHobList(), nullptr);

  // The miss above must not be remembered: a table installed after start-up is still found by the
  // next call.
  Fake().SystemTable.NumberOfTableEntries = 1;
  Fake().SystemTable.ConfigurationTable = Entries;
  EXPECT_EQ(GetHobList(), &FirstList);
  // Redirecting the entry after a hit shows that later calls return the kept pointer without
  // reading the table again.
  Entries[0].VendorTable = &SecondList;
  EXPECT_EQ(GetHobList(), &FirstList);
}

TEST_F(TablesTest, SmmConfigTableLookup) {
  int Table = 0;
  EFI_CONFIGURATION_TABLE Entries[] = {{kOther, nullptr}, {kSought, &Table}};
  Fake().Smst.NumberOfTableEntries = 2;
  Fake().Smst.SmmConfigurationTable = Entries;
  EXPECT_EQ(FindSmmConfigTable(&kSought), nullptr);  // not started: no SMM table yet
  Start();
  EXPECT_EQ(FindSmmConfigTable(&kSought), &Table);
  EXPECT_EQ(FindSmmConfigTable(&gEfiHobListGuid), nullptr);
}

// A HOB list assembled in 8-byte aligned memory.
class HobList {
 public:
  // Returns a byte offset, not a pointer, because a later Add may move the storage. Space is
  // rounded up to whole 8-byte words: a named HOB with Length 16 still takes 24 bytes, while its
  // header goes on claiming 16.
  size_t Add(UINT16 Type, UINT16 Length, const EFI_GUID *Name = nullptr) {
    size_t Offset = Bytes.size() * 8;
    // Room for what is written even when Length claims less.
    size_t Written = sizeof(EFI_HOB_GENERIC_HEADER) + (Name != nullptr ? sizeof(*Name) : 0);
    Bytes.resize(Bytes.size() + (std::max<size_t>(Length, Written) + 7) / 8);
    EFI_HOB_GENERIC_HEADER Header = {Type, Length, 0};
    std::memcpy(Base() + Offset, &Header, sizeof(Header));
    if (Name != nullptr) std::memcpy(Base() + Offset + sizeof(Header), Name, sizeof(*Name));
    return Offset;
  }
  size_t End() { return Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8); }
  uint8_t *Base() { return reinterpret_cast<uint8_t *>(Bytes.data()); }
  void *At(size_t Offset) { return Base() + Offset; }

 private:
  std::vector<uint64_t> Bytes;
};

TEST(GuidHob, WalkNeverReturnsItsStartingHob) {
  HobList List;
  size_t First = List.Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &kSought);
  List.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 48);
  List.Add(EFI_HOB_TYPE_GUID_EXTENSION, 24, &kOther);
  // Lands at offset 104, that is 32 + 48 + 24, so the walk must step over an unrelated type and a
  // near-miss name to reach it.
  size_t Second = List.Add(EFI_HOB_TYPE_GUID_EXTENSION, 40, &kSought);
  List.Add(EFI_HOB_TYPE_MEMORY_ALLOCATION, 24, &kSought);  // not a GUID HOB
  List.End();

  void *Hob = List.At(First);
  ASSERT_EQ(FindNextGuidHob(&kSought, &Hob), EFI_SUCCESS);
  EXPECT_EQ(Hob, List.At(Second));
  // The search resumes after the HOB at 104, and on failure leaves the caller's position there.
  EXPECT_EQ(FindNextGuidHob(&kSought, &Hob), EFI_NOT_FOUND);
  EXPECT_EQ(Hob, List.At(Second));

  Hob = List.At(First);
  ASSERT_EQ(FindNextGuidHob(&kOther, &Hob), EFI_SUCCESS);
  EXPECT_NE(Hob, List.At(First));

  EXPECT_EQ(FindNextGuidHob(nullptr, &Hob), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FindNextGuidHob(&kSought, nullptr), EFI_INVALID_PARAMETER);
  void *NoHob = nullptr;
  EXPECT_EQ(FindNextGuidHob(&kSought, &NoHob), EFI_INVALID_PARAMETER);
}

TEST(GuidHob, MalformedLengthsEndTheWalk) {
  // A zero length would make the walk circle on one HOB; a GUID HOB too
  // short for its name is no match.
  HobList Circular;
  size_t Start = Circular.Add(EFI_HOB_TYPE_HANDOFF, 16);
  Circular.Add(EFI_HOB_TYPE_CPU, 0);
  Circular.Add(EFI_HOB_TYPE_GUID_EXTENSION, 24, &kSought);
  Circular.End();
  void *Hob = Circular.At(Start);
  EXPECT_EQ(FindNextGuidHob(&kSought, &Hob), EFI_NOT_FOUND);
  EXPECT_EQ(Hob, Circular.At(Start));

  // A name whose last eight bytes read as the end of the list: with a GUID
  // HOB of 16 bytes they are the next HOB's header.
  constexpr EFI_GUID kShortName =
      EFI_GUID_INIT(0x12345678, 0x9ABC, 0xDEF0, 0xFF, 0xFF, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00);
  HobList Short;
  Start = Short.Add(EFI_HOB_TYPE_HANDOFF, 8);
  Short.Add(EFI_HOB_TYPE_GUID_EXTENSION, 16, &kShortName);
  Hob = Short.At(Start);
  EXPECT_EQ(FindNextGuidHob(&kShortName, &Hob), EFI_NOT_FOUND);
}

TEST_F(TablesTest, ReportsGoToTheStatusCodeProtocol) {
  // An error answer shows that ReportStatus passes on the protocol's own result.
  Fake().StatusCodeAnswer = EFI_DEVICE_ERROR;
  Start();
  EXPECT_EQ(ReportStatus(STATUS_CODE_TYPE_PROGRESS, STATUS_CODE_STORE_ERASED), EFI_DEVICE_ERROR);
  ASSERT_EQ(Fake().Reports.size(), 1u);
  const fake::StatusReport &Report = Fake().Reports[0];
  EXPECT_EQ(Report.Type, STATUS_CODE_TYPE_PROGRESS);
  EXPECT_EQ(Report.Value, STATUS_CODE_STORE_ERASED);
  EXPECT_EQ(Report.Instance, 0u);
  EXPECT_EQ(Report.CallerId, nullptr);
  EXPECT_EQ(Report.Data, nullptr);
}

TEST_F(TablesTest, ReportsAreDroppedWithoutStatusCodeProtocol) {
  // Before Start() no protocol has been looked up, so the report fails even though the fake offers
  // one by default.
  EXPECT_EQ(ReportStatus(STATUS_CODE_TYPE_ERROR_MAJOR, STATUS_CODE_FLASH_FAILED), EFI_NOT_FOUND);
  Fake().HasStatusCode = false;
  Start();
  // Installed later: not seen, the lookup was made once at start-up.
  Fake().HasStatusCode = true;
  EXPECT_EQ(ReportStatus(STATUS_CODE_TYPE_ERROR_MAJOR, STATUS_CODE_FLASH_FAILED), EFI_NOT_FOUND);
  EXPECT_TRUE(Fake().Reports.empty());
}

}  // namespace
