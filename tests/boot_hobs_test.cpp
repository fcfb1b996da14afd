// The hand-off blocks a host boot leaves for the driver, read back from the
// HOB list at the offsets the driver reads them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/guid.h"
#include "platform/host_boot.h"
#include "uefi/guids.h"

namespace {

using platform::Bytes;

constexpr EFI_GUID kVendor = {0x5A5A5A5A, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

// The data of every GUID HOB named `name`, in list order.
std::vector<Bytes> GuidHobs(platform::Machine &machine, const EFI_GUID &name) {
  // Walks the list by adding each block's own length until the end marker, so it relies on a
  // terminated list. A match yields the bytes after the 8-byte header and the 16-byte GUID, copied
  // out so they don't depend on the list.
  std::vector<Bytes> found;
  auto *hob = static_cast<const uint8_t *>(machine.Hobs().Start());
  for (;;) {
    EFI_HOB_GENERIC_HEADER header;
    std::memcpy(&header, hob, sizeof(header));
    if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    if (header.HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        platform::SameGuid(*reinterpret_cast<const EFI_GUID *>(hob + 8), name))
      found.emplace_back(hob + 24, hob + header.HobLength);
    hob += header.HobLength;
  }
  return found;
}

// Copies the value out because fields may be unaligned, such as the GUID at offset 2 of a name
// record. The caller must keep offset plus size within the bytes.
template <typename T>
T At(const Bytes &bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

TEST(HostBootHobs, HandoffRecordAndNameRecords) {
  platform::Machine machine;
  platform::NvramFlash flash(0x10000, true);
  platform::HostBootOptions options;
  options.nvram_mode_flags = 0x4;
  // One record with data and one without, to cover both ways a name record can end.
  options.name_records = {{u"Boot", kVendor, {0xEE}}, {u"X", gEfiGlobalVariableGuid, {}}};
  platform::HostBoot boot(machine, &flash, options);
  boot.BuildHobs();

  const auto handoff = GuidHobs(machine, platform::kNvramHandoffHobGuid);
  // Stops the test before an empty result is indexed.
  ASSERT_EQ(handoff.size(), 1u);
  EXPECT_EQ(At<UINT64>(handoff[0], 0), flash.MainArea());
  EXPECT_EQ(At<UINT64>(handoff[0], 8), flash.SpareArea());
  EXPECT_EQ(At<UINT32>(handoff[0], 16), 0x10000u);
  EXPECT_EQ(At<UINT32>(handoff[0], 24), 0x4u);

  const auto names = GuidHobs(machine, platform::kVariableNameHobGuid);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(At<UINT16>(names[0], 0), 11u);  // "Boot" and its terminator, then one byte
  EXPECT_TRUE(platform::SameGuid(At<EFI_GUID>(names[0], 2), kVendor));
  // The name starts at 18, after a 2-byte size and a 16-byte GUID. Its four characters end at 26,
  // the terminator at 28, and the data byte follows.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(names[0].data() + 18), 4), u"Boot");
  EXPECT_EQ(At<UINT16>(names[0], 18 + 8), 0u);
  EXPECT_EQ(names[0][18 + 10], 0xEE);
  // "X" and its terminator, with no data: (1 + 1) * 2 = 4.
  EXPECT_EQ(At<UINT16>(names[1], 0), 4u);
}

TEST(HostBootHobs, WithoutFlashOrWhenSwitchedOffThereIsNoHandoffRecord) {
  platform::Machine machine;
  {
    // In its own scope, so this boot is gone before the second one uses the same machine.
    platform::HostBoot boot(machine, nullptr);
    boot.BuildHobs();
    EXPECT_TRUE(GuidHobs(machine, platform::kNvramHandoffHobGuid).empty());
    EXPECT_FALSE(boot.Record().has_value());
  }
  platform::NvramFlash flash(0x10000, false);
  platform::HostBootOptions options;
  options.handoff_hob = false;
  platform::HostBoot boot(machine, &flash, options);
  // The flash is present this time, but without the hand-off record the half falls back to the
  // memory-only size.
  boot.StartBootHalf();
  EXPECT_TRUE(GuidHobs(machine, platform::kNvramHandoffHobGuid).empty());
  EXPECT_EQ(boot.Half().MainDescriptor().StoreSize, platform::kMemoryOnlyStoreSize);
}

// Both hand-off store formats, at the offsets of their own headers.
TEST(HostBootHobs, HandoffStoreInBothFormats) {
  // The four numbers are offsets within a variable's header. The authenticated header has 28 more
  // bytes ahead of the name size, which moves 8 to 36, 12 to 40, 16 to 44 and 32 to 60.
  struct Case {
    platform::HandoffStoreFormat format;
    const EFI_GUID *guid;
    size_t name_size, data_size, vendor, name;
  } cases[] = {
      {platform::HandoffStoreFormat::kPlain, &gEfiVariableGuid, 8, 12, 16, 32},
      {platform::HandoffStoreFormat::kAuthenticated, &gEfiAuthenticatedVariableGuid, 36, 40, 44,
       60},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.format == platform::HandoffStoreFormat::kPlain ? "plain" : "authenticated");
    platform::Machine machine;
    platform::HostBootOptions options;
    platform::HandoffVariable first{u"Ab", kVendor, 0x3, {1, 2, 3}};
    first.monotonic_count = 0x1122334455667788ull;
    platform::HandoffVariable second{u"C", kVendor, 0x7, {9}};
    // Set by hand to show that the builder passes a variable's state through.
    second.state = 0x3C;
    options.handoff_store = platform::HandoffStore{c.format, {first, second}};
    platform::HostBoot boot(machine, nullptr, options);
    boot.BuildHobs();

    const auto stores = GuidHobs(machine, *c.guid);
    ASSERT_EQ(stores.size(), 1u);
    const Bytes &s = stores[0];
    EXPECT_TRUE(platform::SameGuid(At<EFI_GUID>(s, 0), *c.guid));
    // The store header holds its format byte at 20 and its state byte at 21, and the variables
    // begin at 28.
    EXPECT_EQ(s[20], 0x5A);
    EXPECT_EQ(s[21], 0xFE);
    size_t at = 28;
    for (const platform::HandoffVariable *v : {&first, &second}) {
      EXPECT_EQ(at % 4, 0u);
      EXPECT_EQ(At<UINT16>(s, at), 0x55AA);
      EXPECT_EQ(s[at + 2], v->state);
      EXPECT_EQ(At<UINT32>(s, at + 4), v->attributes);
      // Both sizes are read from the store itself and then drive the walk, so a wrong one also
      // misplaces the variable after it.
      const UINT32 name_size = At<UINT32>(s, at + c.name_size);
      const UINT32 data_size = At<UINT32>(s, at + c.data_size);
      EXPECT_EQ(name_size, (v->name.size() + 1) * 2);
      EXPECT_EQ(data_size, v->data.size());
      EXPECT_TRUE(platform::SameGuid(At<EFI_GUID>(s, at + c.vendor), kVendor));
      EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(s.data() + at + c.name),
                               v->name.size()),
                v->name);
      EXPECT_EQ(Bytes(s.begin() + at + c.name + name_size,
                      s.begin() + at + c.name + name_size + data_size),
                v->data);
      // Rounds up to the next multiple of 4. In the plain format the first variable ends at 28 +
      // 32 + 6 + 3 = 69, so the second starts at 72. That one ends at 109 and the walk stops at
      // 112.
      at = (at + c.name + name_size + data_size + 3) & ~size_t{3};
    }
    EXPECT_EQ(At<UINT32>(s, 16), at);  // the store's size ends the walk
    if (c.format == platform::HandoffStoreFormat::kAuthenticated) {
      // The count is a field of the authenticated header alone, 8 bytes into the first variable.
      EXPECT_EQ(At<UINT64>(s, 28 + 8), first.monotonic_count);
    }
  }
}

}  // namespace
