// The HOB list builder: layout of the list and its publication.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/guid.h"
#include "platform/machine.h"
#include "uefi/guids.h"

namespace {

using platform::HobList;

const EFI_GUID kName =
    EFI_GUID_INIT(0xC0EC00FD, 0xC2F8, 0x4E47, 0x90, 0xEF, 0x9C, 0x81, 0x55, 0x28, 0x5B, 0xEC);

const EFI_HOB_GENERIC_HEADER *Next(const EFI_HOB_GENERIC_HEADER *hob) {
  return reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<const UINT8 *>(hob) +
                                                          hob->HobLength);
}

TEST(HobList, GuidHobsAre8ByteAlignedAndTheListIsAlwaysTerminated) {
  HobList list;
  const UINT8 five[5] = {1, 2, 3, 4, 5};
  const UINT8 eight[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  EFI_HOB_GUID_TYPE *first = list.AddGuidHob(kName, five, sizeof five);
  list.AddGuidHob(gEfiVariableGuid, eight, sizeof eight);

  auto *hob = static_cast<const EFI_HOB_GENERIC_HEADER *>(list.Start());
  ASSERT_EQ(hob->HobType, EFI_HOB_TYPE_HANDOFF);
  ASSERT_EQ(hob->HobLength, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  auto *phit = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(hob);
  EXPECT_EQ(phit->Version, EFI_HOB_HANDOFF_TABLE_VERSION);

  hob = Next(hob);
  ASSERT_EQ(static_cast<const void *>(hob), first);
  EXPECT_EQ(hob->HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(hob->HobLength, 32);  // 24 + 5, rounded up to 8
  EXPECT_TRUE(platform::SameGuid(first->Name, kName));
  EXPECT_EQ(std::memcmp(GetGuidHobData(first), five, sizeof five), 0);
  const UINT8 *padding = static_cast<const UINT8 *>(GetGuidHobData(first)) + sizeof five;
  EXPECT_EQ(padding[0] | padding[1] | padding[2], 0);

  hob = Next(hob);
  EXPECT_EQ(hob->HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(hob->HobLength, 32);
  EXPECT_EQ(GetGuidHobDataSize(reinterpret_cast<const EFI_HOB_GUID_TYPE *>(hob)), 8);

  hob = Next(hob);
  EXPECT_EQ(hob->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(hob->HobLength, 8);
  EXPECT_EQ(phit->EfiEndOfHobList, reinterpret_cast<UINTN>(hob));
  EXPECT_EQ(list.Size(), 56u + 32 + 32 + 8);
}

TEST(HobList, WithoutPhitTheFirstHobIsTheFirstAdded) {
  HobList list(platform::HobListOptions{.capacity = 64, .phit = false});
  auto *end = static_cast<EFI_HOB_GENERIC_HEADER *>(list.Start());
  EXPECT_EQ(end->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  list.AddGuidHob(kName, nullptr, 0);
  EXPECT_EQ(end->HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(end->HobLength, 24);
  static const UINT8 big[0x10000] = {};
  EXPECT_THROW(list.AddGuidHob(kName, big, 40), std::length_error);      // 64 bytes in all
  EXPECT_THROW(list.AddGuidHob(kName, big, 0xFFF0), std::length_error);  // past 16 bits
}

TEST(HobList, IsPublishedInTheSystemConfigurationTable) {
  platform::Machine m;
  m.PowerOn();
  const EFI_SYSTEM_TABLE *st = m.SystemTable();
  VOID *published = nullptr;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i)
    if (platform::SameGuid(st->ConfigurationTable[i].VendorGuid, gEfiHobListGuid))
      published = st->ConfigurationTable[i].VendorTable;
  EXPECT_EQ(published, m.Hobs().Start());
  EXPECT_FALSE(m.Smram().Overlaps(reinterpret_cast<uintptr_t>(published), m.Hobs().Size()));
}

}  // namespace
