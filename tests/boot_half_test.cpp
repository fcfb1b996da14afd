// The boot-time half before the driver loads: what it reads from the
// flash, what it publishes through the mailbox, the boot context and the
// descriptors, and the completion callback.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/boot_half.h"
#include "platform/guid.h"
#include "platform/nvram_flash.h"

namespace {

using platform::BootHalf;
using platform::BootStoreDescriptor;
using platform::NvramFlash;

// One area is 64 KiB. The tests also use this as the StoreSize they expect for a main image taken
// from flash, and as the end from which the GUID table is counted down.
constexpr size_t kArea = 0x10000;

// The flash is attached before power-on and declared ahead of the machine, so it is destroyed
// after the machine it is plugged into. Each test writes its flash content first and starts the
// boot half afterwards.
class BootHalfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine.Attach(flash);
    machine.PowerOn();
  }

  NVRAM_HANDOFF_RECORD Record() const { return flash.HandoffRecord(0); }
  // The half gets a pointer to a local record that is gone once this returns, so its constructor
  // must take what it needs from it. Area contents have to be in the flash before this call.
  std::unique_ptr<BootHalf> Start(const platform::BootHalfOptions &options = {}) {
    NVRAM_HANDOFF_RECORD record = Record();
    return std::make_unique<BootHalf>(machine, &record, flash.Part().Content(), options);
  }
  // "NvramMailBox" as the driver reads it: through the system table.
  EFI_STATUS ReadMailbox(NVRAM_MAILBOX_RECORD *record, UINTN *size) {
    // GetVariable takes a non-const GUID pointer, hence the local copy. The size is in and out:
    // capacity going in, the length of the variable coming back, also when the buffer is too
    // small.
    EFI_GUID guid = platform::kVariableServiceGuid;
    UINT32 attributes = 0;
    return machine.SystemTable()->RuntimeServices->GetVariable(
        const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(platform::kNvramMailBoxName)), &guid,
        &attributes, size, record);
  }
  static const BootStoreDescriptor *DescriptorAt(const NVRAM_MAILBOX_RECORD &record,
                                                 size_t offset) {
    // The boot context is published as a plain address, with a 64-bit descriptor pointer at the
    // given offset. Copying it out with memcpy asks nothing of its alignment.
    uint64_t pointer;
    std::memcpy(&pointer, reinterpret_cast<const uint8_t *>(record.BootContext) + offset,
                sizeof(pointer));
    return reinterpret_cast<const BootStoreDescriptor *>(pointer);
  }

  NvramFlash flash{kArea, true};
  platform::Machine machine;
};

TEST_F(BootHalfTest, PublishesTheStoresThroughTheMailbox) {
  flash.FormatArea(flash.MainOffset());
  // A record start with the size 0x0010, low byte first, so 16 bytes. It makes the area differ
  // from a merely formatted one, which gives the image comparison below something to find.
  const std::vector<uint8_t> marker = {'N', 'V', 'A', 'R', 0x10, 0x00};
  flash.Part().Load(platform::kAreaRecordsOffset, marker);
  auto half = Start();

  NVRAM_MAILBOX_RECORD record{};
  // Four bytes are too few on purpose: the first call must fail and put the needed 32 into size,
  // which the second call then passes on unchanged.
  UINTN size = 4;
  EXPECT_EQ(ReadMailbox(&record, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 32u);
  ASSERT_EQ(ReadMailbox(&record, &size), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(&record, &half->Mailbox(), sizeof(record)), 0);
  EXPECT_EQ(record.WriteBackMain, 0);

  const BootStoreDescriptor *main = DescriptorAt(record, BOOT_CONTEXT_MAIN_DESCRIPTOR_OFFSET);
  const BootStoreDescriptor *vol = DescriptorAt(record, BOOT_CONTEXT_VOLATILE_DESCRIPTOR_OFFSET);
  ASSERT_EQ(main, &half->MainDescriptor());
  ASSERT_EQ(vol, &half->VolatileDescriptor());
  EXPECT_EQ(main->StoreBase, reinterpret_cast<uintptr_t>(half->MainImage().data()));
  EXPECT_EQ(main->StoreSize, kArea);
  // 96 is a plain volume header of 72 bytes plus the 24 that follow it in an area.
  EXPECT_EQ(main->HeaderLength, 96u);
  EXPECT_TRUE(std::equal(half->MainImage().begin(), half->MainImage().end(),
                         flash.Area(flash.MainOffset()).begin()));
  EXPECT_EQ(half->SourceArea(), flash.MainArea());

  // With default options the volatile store is 64 KiB of erased bytes without a volume header, so
  // its header length is 0.
  EXPECT_EQ(vol->StoreSize, 0x10000u);
  EXPECT_EQ(vol->HeaderLength, 0u);
  EXPECT_EQ(vol->StoreBase, reinterpret_cast<uintptr_t>(half->VolatileImage().data()));
  for (uint8_t byte : half->VolatileImage()) ASSERT_EQ(byte, 0xFF);

  // The published address must lead to the half's own bytes and not to a copy: what is written
  // through it has to appear in Abandoned() for byte 0 and Refreshed() for byte 1.
  uint8_t *status = reinterpret_cast<uint8_t *>(record.StatusBytes);
  EXPECT_EQ(status[0], 0);
  EXPECT_EQ(status[1], 0);
  status[0] = 1;  // as the driver writes them
  status[1] = 3;
  EXPECT_EQ(half->Abandoned(), 1);
  EXPECT_EQ(half->Refreshed(), 3);

  // Nothing the driver is pointed at lies in SMRAM.
  for (uint64_t address : {record.BootContext, record.StatusBytes, main->StoreBase, vol->StoreBase,
                           reinterpret_cast<uint64_t>(main)})
    EXPECT_FALSE(machine.Smram().Overlaps(address, 1));
}

TEST_F(BootHalfTest, CompletionCallbackIsCountedAndAnswersAsConfigured) {
  platform::BootHalfOptions options;
  options.completion_status = EFI_DEVICE_ERROR;
  auto half = Start(options);
  // The callback takes no arguments, so nothing in the call says which half is meant. It still has
  // to reach this half's configured status and raise its counter, once per call.
  auto callback = reinterpret_cast<NVRAM_COMPLETION_CALLBACK>(half->Mailbox().CompletionCallback);
  EXPECT_EQ(callback(), EFI_DEVICE_ERROR);
  EXPECT_EQ(callback(), EFI_DEVICE_ERROR);
  EXPECT_EQ(half->CompletionCalls(), 2u);
}

TEST_F(BootHalfTest, OptionsShapeWhatIsPublished) {
  // The main size wins over the area: 0x2000 bytes are described although the area holds 0x10000.
  // With publish_mailbox off the record is still filled in and readable through Mailbox(), but
  // GetVariable does not find it.
  auto half = Start({.volatile_size = 0x8000,
                     .main_size = 0x2000,
                     .write_back_main = true,
                     .publish_mailbox = false});
  EXPECT_EQ(half->VolatileDescriptor().StoreSize, 0x8000u);
  EXPECT_EQ(half->MainDescriptor().StoreSize, 0x2000u);
  EXPECT_EQ(half->Mailbox().WriteBackMain, 1);
  NVRAM_MAILBOX_RECORD record{};
  UINTN size = sizeof(record);
  EXPECT_EQ(ReadMailbox(&record, &size), EFI_NOT_FOUND);
}

TEST_F(BootHalfTest, OtherVariablesGoToTheHostMapAndTheHalfUnplugsWhenItGoes) {
  const EFI_GUID guid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  machine.Runtime().Variables().Put(u"Other", guid, 3, "ab", 2);
  {
    // The inner scope sets the half's lifetime. While it lives a second one is refused with
    // logic_error, and names other than the mailbox still reach the host's variables. After the
    // brace its destructor must have taken the mailbox away again.
    auto half = Start();
    EXPECT_THROW(Start(), std::logic_error);
    char data[2];
    UINTN size = sizeof(data);
    EFI_GUID g = guid;
    EXPECT_EQ(machine.SystemTable()->RuntimeServices->GetVariable(
                  const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(u"Other")), &g, nullptr,
                  &size, data),
              EFI_SUCCESS);
  }
  NVRAM_MAILBOX_RECORD record{};
  UINTN size = sizeof(record);
  EXPECT_EQ(ReadMailbox(&record, &size), EFI_NOT_FOUND);
}

TEST_F(BootHalfTest, WithoutARecordTheMainImageIsAnErasedMemoryOnlyStore) {
  // A null record is allowed and means that there is no area to read: the source is 0, the size
  // falls back to kMemoryOnlyStoreSize and every byte is 0xFF.
  BootHalf half(machine, nullptr, flash.Part().Content());
  EXPECT_EQ(half.MainDescriptor().StoreSize, platform::kMemoryOnlyStoreSize);
  EXPECT_EQ(half.MainDescriptor().HeaderLength, 0u);
  EXPECT_EQ(half.SourceArea(), 0u);
  for (uint8_t byte : half.MainImage()) ASSERT_EQ(byte, 0xFF);
}

TEST_F(BootHalfTest, AnAreaOutsideTheFlashIsNotRead) {
  NVRAM_HANDOFF_RECORD record = Record();
  // The area starts inside the flash but runs 0x8000 bytes past its end, so checking the start
  // alone would let it through. The backup address is cleared so that no other area can step in.
  record.MainArea = flash.Part().Base() + flash.Part().Size() - kArea / 2;
  record.BackupArea = 0;
  BootHalf half(machine, &record, flash.Part().Content());
  EXPECT_EQ(half.SourceArea(), 0u);
  EXPECT_EQ(half.MainDescriptor().HeaderLength, 0u);
}

// The header length the driver's main store will have: F + 24 from the
// firmware-volume header, 0 without a valid one.
TEST_F(BootHalfTest, HeaderLengthFollowsTheVolumeHeader) {
  // F is 72 without an extension header, otherwise offset plus size rounded up to 8. For offset 80
  // and size 21 that is 101, rounded to 104, plus 24 gives 128. The largest case is 212 + 160 =
  // 372, rounded to 376, giving 400. The rows with 213, 161 and 19 each break one limit by one and
  // give 0.
  struct Case {
    const char *what;
    uint16_t ext_offset;
    uint32_t ext_size;
    bool signature;
    uint32_t expected;
  } cases[] = {
      {"plain header", 0, 0, true, 96},
      {"extension header of 20 at 72", 72, 20, true, 120},
      {"extension header rounded up to 8", 80, 21, true, 128},
      {"largest extension header", 212, 160, true, 400},
      {"extension offset 213", 213, 20, true, 0},
      {"extension size 161", 72, 161, true, 0},
      {"extension size 19", 72, 19, true, 0},
      {"no signature", 0, 0, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    flash.FormatArea(flash.MainOffset());
    std::vector<uint8_t> header(flash.Area(0).begin(), flash.Area(0).begin() + 0x100);
    std::memcpy(&header[0x34], &c.ext_offset, 2);
    // Offset 0 means no extension header, and a size written at 0 + 0x10 would land in the fixed
    // header. For offset 213 the valid size 20 is still written, so that only the offset can be
    // the reason for the refusal.
    if (c.ext_offset >= 72 && c.ext_offset + 0x14u <= header.size())
      std::memcpy(&header[c.ext_offset + 0x10], &c.ext_size, 4);
    if (!c.signature) header[0x28] = 'X';
    flash.Part().Load(0, header);
    // The half must go at the end of each round, because a second one cannot start while it lives.
    auto half = Start();
    EXPECT_EQ(half->MainDescriptor().HeaderLength, c.expected);
  }
  flash.Part().EraseAll();
  EXPECT_EQ(Start()->MainDescriptor().HeaderLength, 0u);
}

TEST_F(BootHalfTest, ReadsTheAreaABootTakesIntoUse) {
  // The states follow each other by clearing one more bit: 0xFC being filled, 0xF8 complete, 0xF0
  // in use, 0xE0 retired. Flash can do that without an erase. A complete spare is preferred even
  // while the main area is still marked in use.
  struct Case {
    const char *what;
    uint8_t main, spare;
    bool spare_read;
  } cases[] = {
      {"main in use, spare retired", 0xF0, 0xE0, false},
      {"main retired, spare in use", 0xE0, 0xF0, true},
      {"spare complete, not yet in use", 0xF0, 0xF8, true},
      {"spare being filled", 0xF0, 0xFC, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    flash.FormatArea(flash.MainOffset(), c.main);
    flash.FormatArea(flash.SpareOffset(), c.spare);
    auto half = Start();
    EXPECT_EQ(half->SourceArea(), c.spare_read ? flash.SpareArea() : flash.MainArea());
    EXPECT_EQ(half->MainImage()[platform::kAreaStateOffset], c.spare_read ? c.spare : c.main);
  }
}

// With WriteBackMain the driver copies the half's records and GuidTable:
// the main descriptor shows where they end.
TEST_F(BootHalfTest, MainDescriptorDelimitsRecordsAndGuidTable) {
  flash.FormatArea(flash.MainOffset());
  std::vector<uint8_t> records;
  // Both sizes fit in the low size byte, and the high one stays 0. Together the records take 20 +
  // 33 = 53 bytes.
  for (uint16_t size : {20, 33}) {
    std::vector<uint8_t> record(size, 0);
    std::memcpy(record.data(), "NVAR", 4);
    record[4] = static_cast<uint8_t>(size);
    records.insert(records.end(), record.begin(), record.end());
  }
  // A size of 0xFFFF cannot fit behind offset 149 in a 0x10000 area, so the walk stops there and
  // the write cursor stays at 96 + 53.
  records.insert(records.end(), {'N', 'V', 'A', 'R', 0xFF, 0xFF});  // implausible size
  flash.Part().Load(platform::kAreaRecordsOffset, records);
  flash.Part().Load(kArea - 32, std::vector<uint8_t>(32, 0x11));  // two GUID entries
  auto half = Start();
  const BootStoreDescriptor &main = half->MainDescriptor();
  const uint64_t base = main.StoreBase;
  EXPECT_EQ(main.FirstRecord, base + 96);
  EXPECT_EQ(main.WriteCursor, base + 96 + 53);
  EXPECT_EQ(main.GuidCount, 2);
  // The table grows downwards from the end of the store in entries of 16 bytes. GuidTableTop is
  // the address of the first, highest entry, so it stays at kArea - 16 although the second one
  // begins at kArea - 32.
  EXPECT_EQ(main.GuidTableTop, base + kArea - 16);
  EXPECT_EQ(main.StoreFlags, 1);
  const BootStoreDescriptor &vol = half->VolatileDescriptor();
  EXPECT_EQ(vol.WriteCursor, vol.StoreBase);
  EXPECT_EQ(vol.GuidCount, 0);
}

}  // namespace
