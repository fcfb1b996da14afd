// The main store's two flash areas: which area a load picks for every pair
// of area states, what verification answers after outside changes, and
// that a rewrite through the spare leaves, at every point where the power
// can fail, an area pair that loads as the old or the new store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/driver_image.h"
#include "services/shared_flags.h"
#include "tests/nvram_fixture.h"

namespace {

using nvram_test::AreaFixture;
using nvram_test::HeaderForm;
using nvram_test::kExtHeader;
using nvram_test::kFarHeader;
using nvram_test::kFlashFailed;
using nvram_test::kPlainHeader;
using nvram_test::kStoreErased;
using nvram_test::Reports;

constexpr int kErased = -1;   // the whole area erased: no header at all
constexpr int kNoSpare = -2;  // the platform has no spare area
constexpr uint8_t kMainMarker = 0xA1;
constexpr uint8_t kSpareMarker = 0xB2;

TEST(NvramLayout, FirstFileOffsetFollowsTheExtensionHeader) {
  struct Case {
    const char *what;
    uint16_t header_length, ext_offset;
    uint32_t ext_size;
    bool signature;
    uint32_t first_file;
  } const cases[] = {
      {"plain", 72, 0, 0, true, 72},
      {"extension at 72 of 20", 72, 72, 20, true, 96},
      {"extension size rounded up", 72, 72, 21, true, 96},
      {"largest extension", 72, 212, 160, true, 376},
      {"extension offset 213", 72, 213, 20, true, 0},
      {"extension offset 71", 72, 71, 20, true, 0},
      {"extension size 161", 72, 72, 161, true, 0},
      {"extension size 19", 72, 72, 19, true, 0},
      {"header length 80", 80, 0, 0, true, 0},
      {"no signature", 72, 0, 0, false, 0},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> header(256, 0xFF);
    std::memcpy(&header[0x28], c.signature ? "_FVH" : "_FVX", 4);
    header[0x30] = static_cast<uint8_t>(c.header_length);
    header[0x31] = 0;
    header[0x34] = static_cast<uint8_t>(c.ext_offset);
    header[0x35] = static_cast<uint8_t>(c.ext_offset >> 8);
    if (c.ext_offset != 0 && c.ext_offset + 0x14u <= header.size()) {
      std::memcpy(&header[c.ext_offset + 0x10], &c.ext_size, 4);
    }
    EXPECT_EQ(FvFirstFileOffset(header.data(), header.size()), c.first_file) << c.what;
  }
  // A header cut short before its extension header's size field.
  std::vector<uint8_t> header = nvram_test::AreaHeader(4096, 0xF0, kFarHeader);
  EXPECT_EQ(FvFirstFileOffset(header.data(), 212 + 0x13), 0u);
  EXPECT_EQ(FvFirstFileOffset(header.data(), 212 + 0x14), 376u);
}

class NvramAreaTest : public AreaFixture {
 public:
  // Lays an area out by its stored State byte, or erases it.
  void Lay(size_t offset, int stored, HeaderForm form, uint8_t marker) {
    if (stored == kErased) {
      flash->Load(offset, std::vector<uint8_t>(kAreaSize, 0xFF));
    } else {
      WriteArea(offset, static_cast<uint8_t>(stored), form, marker);
    }
  }
  EFI_STATUS Reload(UINT32 *header_length = nullptr, BOOLEAN no_repair = FALSE) {
    UINT32 length = 0;
    EFI_STATUS status = Ops()->ReloadStore(Ops(), Image(), image.size(), no_repair, &length);
    if (header_length != nullptr) *header_length = length;
    return status;
  }
  int StoredState(size_t area_offset, HeaderForm form) const {
    auto bytes = FlashBytes(area_offset, kAreaSize);
    if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; }))
      return kErased;
    return bytes[form.StateOffset()];
  }
};

// Every pair of area states, as the load rule and the interrupted-update
// pictures describe them, with the file after a plain volume header, after
// an extension header, and far up behind the largest extension header.
TEST_F(NvramAreaTest, LoadPicksTheAreaTheStatesSay) {
  enum InUse { kMain, kSpare };
  struct Case {
    int main, spare;
    InUse in_use;
    bool fresh;  // re-created empty
    EFI_STATUS result;
    int main_after, spare_after;
  };
  constexpr EFI_STATUS kOk = EFI_SUCCESS;
  constexpr EFI_STATUS kNew = STORE_STATUS_RELOADED;
  constexpr EFI_STATUS kTaken = STORE_STATUS_MEDIA_CHANGED;
  const Case cases[] = {
      // Neither usable: re-created, 0xF0 in the area in use, 0xE0 in the other.
      {kErased, kErased, kSpare, true, kNew, 0xE0, 0xF0},
      {kErased, 0xFF, kSpare, true, kNew, 0xE0, 0xF0},
      {kErased, 0xFC, kSpare, true, kNew, 0xE0, 0xF0},
      {0xFF, kErased, kSpare, true, kNew, 0xE0, 0xF0},
      {0xFF, 0xFC, kSpare, true, kNew, 0xE0, 0xF0},
      {0xFC, kErased, kSpare, true, kNew, 0xE0, 0xF0},
      {0xFC, 0xFF, kSpare, true, kNew, 0xE0, 0xF0},
      {0xFC, 0xFC, kSpare, true, kNew, 0xE0, 0xF0},
      // Damaged states in both: the old area is retired by clearing bits
      // of what its byte holds, never by setting any.
      {0x00, 0x00, kSpare, true, kNew, 0x00, 0xF0},
      {0x01, 0x7F, kSpare, true, kNew, 0x00, 0xF0},
      {0x7F, 0x00, kSpare, true, kNew, 0x60, 0xF0},
      {0x08, kErased, kSpare, true, kNew, 0x00, 0xF0},
      // Only the spare usable.
      {kErased, 0xF0, kSpare, false, kOk, kErased, 0xF0},
      {kErased, 0xF8, kSpare, false, kTaken, kErased, 0xF0},
      {0xFF, 0xE0, kSpare, false, kOk, 0xFF, 0xE0},
      {0xFC, 0xF0, kSpare, false, kOk, 0xFC, 0xF0},
      {0xFC, 0xE0, kSpare, false, kOk, 0xFC, 0xE0},  // retired old area, new one unfinished
      {0xFC, 0xF8, kSpare, false, kTaken, 0xFC, 0xF0},
      // Only the main area usable.
      {0xF0, kErased, kMain, false, kOk, 0xF0, kErased},
      {0xF0, 0xFC, kMain, false, kOk, 0xF0, 0xFC},  // interrupted compaction
      {0xE0, 0xFC, kMain, false, kOk, 0xE0, 0xFC},
      {0xE0, 0xFF, kMain, false, kOk, 0xE0, 0xFF},
      {0xF8, kErased, kMain, false, kTaken, 0xF0, kErased},
      {0xF8, 0xFC, kMain, false, kTaken, 0xF0, 0xFC},
      // Both usable.
      {0xF0, 0xE0, kMain, false, kOk, 0xF0, 0xE0},
      {0xE0, 0xF0, kSpare, false, kOk, 0xE0, 0xF0},
      {0xF0, 0xF0, kMain, false, kOk, 0xF0, 0xF0},
      {0xE0, 0xE0, kMain, false, kOk, 0xE0, 0xE0},
      // A complete area wins over the one in use, which is retired for good.
      {0xF0, 0xF8, kSpare, false, kTaken, 0xE0, 0xF0},
      {0xF8, 0xF0, kMain, false, kTaken, 0xF0, 0xE0},
      {0xF8, 0xF8, kMain, false, kTaken, 0xF0, 0xE0},
      {0xF8, 0xE0, kMain, false, kTaken, 0xF0, 0xE0},
      {0xE0, 0xF8, kSpare, false, kTaken, 0xE0, 0xF0},
      // No spare: an unusable area is re-created in place and in use.
      {kErased, kNoSpare, kMain, true, kNew, 0xF0, kNoSpare},
      {0xFF, kNoSpare, kMain, true, kNew, 0xF0, kNoSpare},
      {0xFC, kNoSpare, kMain, true, kNew, 0xF0, kNoSpare},
      {0xF8, kNoSpare, kMain, false, kTaken, 0xF0, kNoSpare},
      {0xF0, kNoSpare, kMain, false, kOk, 0xF0, kNoSpare},
      {0xE0, kNoSpare, kMain, false, kOk, 0xE0, kNoSpare},
  };
  for (const HeaderForm form : {kPlainHeader, kExtHeader, kFarHeader}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << "file at " << form.FirstFile() << " main "
                                      << c.main << " spare " << c.spare);
      const bool with_spare = c.spare != kNoSpare;
      SetUp();
      WireAccess(with_spare);
      Lay(0, c.main, form, kMainMarker);
      if (with_spare) Lay(kAreaSize, c.spare, form, kSpareMarker);

      UINT32 header_length = 0;
      ASSERT_EQ(Reload(&header_length), c.result);
      const EFI_PHYSICAL_ADDRESS in_use = c.in_use == kMain ? MainArea() : SpareArea();
      EXPECT_EQ(gFlashStoreAccess.MainArea, in_use);
      EXPECT_EQ(gFlashStoreAccess.BackupArea,
                with_spare ? (c.in_use == kMain ? SpareArea() : MainArea()) : 0);
      EXPECT_EQ(image, InUseArea());

      // A re-created store from an erased main area gets a plain header.
      const HeaderForm final_form = c.fresh && c.main == kErased ? kPlainHeader : form;
      EXPECT_EQ(header_length, final_form.HeaderLength());
      const std::vector<uint8_t> records = ImageBytes(header_length, 64);
      const uint8_t marker = c.fresh ? 0xFF : (c.in_use == kMain ? kMainMarker : kSpareMarker);
      EXPECT_EQ(records, std::vector<uint8_t>(64, marker));

      EXPECT_EQ(StoredState(0, final_form), c.main_after);
      if (with_spare) {
        EXPECT_EQ(StoredState(kAreaSize, final_form), c.spare_after);
      }

      // The next boot finds the same store, with nothing left to repair.
      const std::vector<uint8_t> loaded = image;
      Reboot(with_spare);
      ASSERT_EQ(Reload(), EFI_SUCCESS);
      EXPECT_EQ(gFlashStoreAccess.MainArea, in_use);
      EXPECT_EQ(image, loaded);
    }
  }
}

TEST_F(NvramAreaTest, LoadWithoutRepairWritesNothing) {
  struct Case {
    int main, spare;
    EFI_STATUS result;
    bool spare_in_use;
  } const cases[] = {
      {kErased, kErased, EFI_VOLUME_CORRUPTED, false},
      {0xFC, kNoSpare, EFI_VOLUME_CORRUPTED, false},
      {0xF0, 0xF8, EFI_SUCCESS, true},  // picked, but left as it is
      {0xF8, kNoSpare, EFI_SUCCESS, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "main " << c.main << " spare " << c.spare);
    SetUp();
    WireAccess(c.spare != kNoSpare);
    Lay(0, c.main, kPlainHeader, kMainMarker);
    if (c.spare != kNoSpare) Lay(kAreaSize, c.spare, kPlainHeader, kSpareMarker);
    const std::vector<uint8_t> before = FlashBytes(0, 2 * kAreaSize);
    flash->ResetCounters();
    EXPECT_EQ(Reload(nullptr, TRUE), c.result);
    EXPECT_EQ(gFlashStoreAccess.MainArea, c.spare_in_use ? SpareArea() : MainArea());
    EXPECT_EQ(flash->Counters().enable_calls, 0u);
    EXPECT_EQ(FlashBytes(0, 2 * kAreaSize), before);
  }
}

TEST_F(NvramAreaTest, LoadRefusesSizesItCannotHold) {
  WriteArea(0, 0xF0);
  WriteArea(kAreaSize, 0xE0);
  image.resize(511);
  EXPECT_EQ(Reload(), EFI_OUT_OF_RESOURCES);  // two headers need 512 bytes
  WireAccess(false);
  image.resize(255);
  EXPECT_EQ(Reload(), EFI_OUT_OF_RESOURCES);

  // An area whose volume says it has another size.
  image.resize(kAreaSize);
  WireAccess(true);
  flash->Load(0, nvram_test::AreaHeader(kAreaSize, 0xF0, kPlainHeader, kAreaSize + kBlock));
  EXPECT_EQ(Reload(), EFI_INVALID_PARAMETER);
}

// Verification before a write compares the flash's area states with the
// image's: an outside updater that installed a complete area is a media
// change; any other difference is corruption.
TEST_F(NvramAreaTest, VerifyStoreTellsOutsideChangesApart) {
  struct Case {
    const char *what;
    int spare;
    void (*change)(NvramAreaTest &);
    EFI_STATUS result;
  } const cases[] = {
      {"nothing changed", kErased, [](NvramAreaTest &) {}, EFI_SUCCESS},
      {"spare left unfinished", 0xFC, [](NvramAreaTest &) {}, EFI_SUCCESS},
      {"complete spare written", kErased,
       [](NvramAreaTest &t) { t.WriteArea(kAreaSize, 0xF8, kPlainHeader, kSpareMarker); },
       EFI_MEDIA_CHANGED},
      {"complete spare written with its file far up", kErased,
       [](NvramAreaTest &t) { t.WriteArea(kAreaSize, 0xF8, kFarHeader, kSpareMarker); },
       EFI_MEDIA_CHANGED},
      {"main area rewritten complete", kErased,
       [](NvramAreaTest &t) { t.WriteArea(0, 0xF8, kPlainHeader, kSpareMarker); },
       EFI_MEDIA_CHANGED},
      {"second area in use", kErased,
       [](NvramAreaTest &t) { t.WriteArea(kAreaSize, 0xF0, kPlainHeader, kSpareMarker); },
       EFI_SUCCESS},
      {"main area retired", kErased,
       [](NvramAreaTest &t) {
         t.flash->Load(kPlainHeader.StateOffset(), std::vector<uint8_t>{0xE0});
       },
       EFI_VOLUME_CORRUPTED},
      {"main area erased", kErased,
       [](NvramAreaTest &t) { t.flash->Load(0, std::vector<uint8_t>(kAreaSize, 0xFF)); },
       EFI_VOLUME_CORRUPTED},
      {"image state not data-valid", kErased,
       [](NvramAreaTest &t) { t.image[kPlainHeader.StateOffset()] = 0xFC; }, EFI_INVALID_PARAMETER},
      {"image header gone", kErased, [](NvramAreaTest &t) { t.image[0x28] = 0; },
       EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    WriteArea(0, 0xF0, kPlainHeader, kMainMarker);
    Lay(kAreaSize, c.spare, kPlainHeader, 0x77);
    ASSERT_EQ(Reload(), EFI_SUCCESS);
    c.change(*this);
    EXPECT_EQ(Ops()->VerifyStore(Ops(), Image()), c.result);
  }
}

// After a media change the complete spare is loaded and taken into use; the
// old area is retired so that later boots keep the new one.
TEST_F(NvramAreaTest, AnOutsideUpdateIsTakenIntoUseForGood) {
  WriteArea(0, 0xF0, kPlainHeader, kMainMarker);
  ASSERT_EQ(Reload(), EFI_SUCCESS);
  WriteArea(kAreaSize, 0xF8, kPlainHeader, kSpareMarker);
  ASSERT_EQ(Ops()->VerifyStore(Ops(), Image()), EFI_MEDIA_CHANGED);

  ASSERT_EQ(Reload(), STORE_STATUS_MEDIA_CHANGED);
  EXPECT_EQ(gFlashStoreAccess.MainArea, SpareArea());
  EXPECT_EQ(Image()[kPlainHeader.HeaderLength()], kSpareMarker);
  EXPECT_EQ(StoredState(0, kPlainHeader), 0xE0);
  EXPECT_EQ(StoredState(kAreaSize, kPlainHeader), 0xF0);
  EXPECT_EQ(Ops()->VerifyStore(Ops(), Image()), EFI_SUCCESS);

  Reboot(true);
  ASSERT_EQ(Reload(), EFI_SUCCESS);
  EXPECT_EQ(gFlashStoreAccess.MainArea, SpareArea());
}

TEST_F(NvramAreaTest, RewriteThroughTheSpareNeverTouchesTheAreaInUse) {
  WriteArea(0, 0xF0, kExtHeader, kMainMarker);
  WriteArea(kAreaSize, 0xFC, kExtHeader, 0x77);  // left by an interrupted compaction
  ASSERT_EQ(Reload(), EFI_SUCCESS);
  const size_t header_length = kExtHeader.HeaderLength();
  const std::vector<uint8_t> old_area = FlashBytes(0, kAreaSize);
  flash->ResetCounters();

  ASSERT_EQ(Ops()->EraseStore(Ops(), Image(), image.size()), STORE_STATUS_MOVED_TO_SPARE);
  EXPECT_EQ(Reports(), std::vector<nvram_test::StatusReport>{kStoreErased});
  EXPECT_EQ(gFlashStoreAccess.MainArea, SpareArea());
  EXPECT_EQ(FlashBytes(0, kAreaSize), old_area);
  EXPECT_EQ(image, InUseArea());
  std::vector<uint8_t> expected(old_area.begin(), old_area.begin() + header_length);
  expected[kExtHeader.StateOffset()] = 0xFC;
  expected.resize(kAreaSize, 0xFF);
  EXPECT_EQ(image, expected);
  const auto &erases = flash->Counters().erases_per_block;
  for (size_t block = 0; block < 8; ++block) EXPECT_EQ(erases[block], block < 4 ? 0u : 1u);

  // The new content goes into the spare, then the states flip.
  const std::vector<uint8_t> records(300, 0xC3);
  StoreAccessOps *ops = Ops();
  ASSERT_TRUE(ops->BeginWrite(ops, Image(), image.size()));
  ASSERT_TRUE(ops->Write(ops, Image() + header_length, records.size(), records.data()));
  ops->EndWrite(ops, Image(), image.size());
  ASSERT_EQ(ops->CompleteStoreUpdate(ops, FALSE, Image()), EFI_SUCCESS);
  EXPECT_EQ(StoredState(0, kExtHeader), 0xE0);
  EXPECT_EQ(StoredState(kAreaSize, kExtHeader), 0xF0);
  EXPECT_EQ(image, InUseArea());
  EXPECT_EQ(ops->VerifyStore(ops, Image()), EFI_SUCCESS);

  Reboot(true);
  ASSERT_EQ(Reload(), EFI_SUCCESS);
  EXPECT_EQ(gFlashStoreAccess.MainArea, SpareArea());
  EXPECT_EQ(ImageBytes(header_length, records.size()), records);
}

TEST_F(NvramAreaTest, AFailedRewriteReturnsToTheOldArea) {
  WriteArea(0, 0xF0, kPlainHeader, kMainMarker);
  ASSERT_EQ(Reload(), EFI_SUCCESS);
  const std::vector<uint8_t> old_area = FlashBytes(0, kAreaSize);
  StoreAccessOps *ops = Ops();

  ASSERT_EQ(ops->EraseStore(ops, Image(), image.size()), STORE_STATUS_MOVED_TO_SPARE);
  ASSERT_EQ(ops->CompleteStoreUpdate(ops, TRUE, Image()), EFI_SUCCESS);
  EXPECT_EQ(gFlashStoreAccess.MainArea, MainArea());
  ASSERT_EQ(ops->CompleteStoreUpdate(ops, TRUE, Image()), EFI_SUCCESS);  // nothing left to undo
  EXPECT_EQ(gFlashStoreAccess.MainArea, MainArea());
  EXPECT_EQ(FlashBytes(0, kAreaSize), old_area);

  // A failure while the spare is prepared leaves the store where it was,
  // and the image showing it.
  for (platform::FlashOp op : {platform::FlashOp::kErase, platform::FlashOp::kProgram}) {
    SCOPED_TRACE(static_cast<int>(op));
    nvram_test::ClearReports();
    flash->InjectFault(op, 1, platform::FaultMode::kTransient);
    EXPECT_EQ(ops->EraseStore(ops, Image(), image.size()), EFI_DEVICE_ERROR);
    EXPECT_EQ(gFlashStoreAccess.MainArea, MainArea());
    EXPECT_EQ(image, old_area);
    EXPECT_EQ(FlashBytes(0, kAreaSize), old_area);
    ASSERT_FALSE(Reports().empty());
    EXPECT_EQ(Reports().front(), kStoreErased);
    EXPECT_EQ(Reports().back(), kFlashFailed);
    EXPECT_EQ(ops->VerifyStore(ops, Image()), EFI_SUCCESS);
    ASSERT_EQ(ops->CompleteStoreUpdate(ops, TRUE, Image()), EFI_SUCCESS);
    EXPECT_EQ(gFlashStoreAccess.MainArea, MainArea());
  }
}

TEST_F(NvramAreaTest, WithoutASpareTheStoreIsErasedInPlace) {
  WireAccess(false);
  WriteArea(0, 0xF0, kPlainHeader, kMainMarker);
  ASSERT_EQ(Reload(), EFI_SUCCESS);
  flash->ResetCounters();
  ASSERT_EQ(Ops()->EraseStore(Ops(), Image(), image.size()), EFI_SUCCESS);
  std::vector<uint8_t> expected = nvram_test::AreaHeader(kAreaSize, 0xF0);
  expected.resize(kAreaSize, 0xFF);
  EXPECT_EQ(FlashBytes(0, kAreaSize), expected);
  EXPECT_EQ(image, expected);
  for (size_t block = 0; block < 4; ++block)
    EXPECT_EQ(flash->Counters().erases_per_block[block], 1u);
  EXPECT_EQ(Ops()->CompleteStoreUpdate(Ops(), FALSE, Image()), EFI_SUCCESS);
}

// A whole-store rewrite (erase, write the new records, flip the states) cut
// by a power loss at every programmed byte and every block erase. After
// each cut the next boot loads exactly the old or the new store and keeps
// it, and the store can be rewritten again. Without a spare the old store
// may be lost, but the area still loads and takes the next rewrite.
TEST_F(NvramAreaTest, ARewriteCutAnywhereLoadsTheOldOrTheNewStore) {
  struct Scenario {
    const char *what;
    int main, spare;  // stored states before the rewrite; the store is in the F0 area
  } const scenarios[] = {
      {"spare erased", 0xF0, kErased},
      {"spare retired earlier", 0xF0, 0xE0},
      {"store in the spare, main retired", 0xE0, 0xF0},
      {"no spare", 0xF0, kNoSpare},
  };
  std::vector<uint8_t> old_records(1000), new_records(1400);
  for (size_t i = 0; i < old_records.size(); ++i) old_records[i] = static_cast<uint8_t>(i % 251);
  for (size_t i = 0; i < new_records.size(); ++i)
    new_records[i] = static_cast<uint8_t>(0x80 ^ (i % 241));

  uint64_t cut_points = 0;
  for (const Scenario &s : scenarios) {
    SCOPED_TRACE(s.what);
    const bool with_spare = s.spare != kNoSpare;
    const size_t header_length = kPlainHeader.HeaderLength();
    auto lay_out = [&] {
      SetUp();
      WireAccess(with_spare);
      Lay(0, s.main, kPlainHeader, 0x11);
      if (with_spare) Lay(kAreaSize, s.spare, kPlainHeader, 0x22);
      const size_t in_use = s.main == 0xF0 ? 0 : kAreaSize;
      flash->Load(in_use + header_length, old_records);
      ASSERT_EQ(Reload(), EFI_SUCCESS);
    };
    auto rewrite = [&](const std::vector<uint8_t> &records) {
      StoreAccessOps *ops = Ops();
      EFI_STATUS erased = ops->EraseStore(ops, Image(), image.size());
      BOOLEAN written = !EFI_ERROR(erased) && ops->BeginWrite(ops, Image(), image.size()) &&
                        ops->Write(ops, Image() + header_length, records.size(), records.data());
      ops->EndWrite(ops, Image(), image.size());
      if (EFI_ERROR(erased)) return erased;
      return ops->CompleteStoreUpdate(ops, !written, Image());
    };
    auto records_are = [&](const std::vector<uint8_t> &records) {
      std::vector<uint8_t> expected(records);
      expected.resize(kAreaSize - header_length, 0xFF);
      return ImageBytes(header_length, kAreaSize - header_length) == expected;
    };

    lay_out();
    flash->ResetCounters();
    ASSERT_FALSE(EFI_ERROR(rewrite(new_records)));
    const uint64_t events = flash->Counters().CutPoints();
    ASSERT_GT(events, 0u);
    cut_points += events;

    for (uint64_t cut = 1; cut <= events; ++cut) {
      SCOPED_TRACE(testing::Message() << "cut at event " << cut);
      lay_out();
      flash->ArmPowerLoss(platform::CutAt::kAnyEvent, cut, cut * 7919 + 13);
      rewrite(new_records);
      ASSERT_TRUE(flash->PowerLost());

      Reboot(with_spare);
      const EFI_STATUS loaded = Reload();
      ASSERT_FALSE(EFI_ERROR(loaded)) << loaded;
      if (with_spare) {
        ASSERT_TRUE(records_are(old_records) || records_are(new_records));
      }
      const std::vector<uint8_t> kept = image;
      Reboot(with_spare);
      ASSERT_EQ(Reload(), EFI_SUCCESS);
      ASSERT_EQ(image, kept);

      ASSERT_FALSE(EFI_ERROR(rewrite(old_records)));
      Reboot(with_spare);
      ASSERT_EQ(Reload(), EFI_SUCCESS);
      ASSERT_TRUE(records_are(old_records));
    }
  }
  std::printf("[ area rewrite ] %llu power-cut points tried\n",
              static_cast<unsigned long long>(cut_points));
}

}  // namespace
