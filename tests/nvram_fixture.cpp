#include "tests/nvram_fixture.h"

#include <algorithm>
#include <cstring>

#include "platform/driver_image.h"
#include "platform/status_code.h"
#include "services/shared_flags.h"
#include "board/board_composition.h"
#include "store/scratch_pool.h"
#include "support/library_setup.h"

namespace nvram_test {
namespace {

platform::StatusCodeRecorder &Recorder() {
  static platform::StatusCodeRecorder recorder;
  return recorder;
}

void Put16(std::vector<uint8_t> &bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<uint8_t>(value);
  bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}
// Little-endian, low half first: 0xE88 is stored as 88 0E 00 00.
void Put32(std::vector<uint8_t> &bytes, size_t at, uint32_t value) {
  Put16(bytes, at, static_cast<uint16_t>(value));
  Put16(bytes, at + 2, static_cast<uint16_t>(value >> 16));
}
void Put64(std::vector<uint8_t> &bytes, size_t at, uint64_t value) {
  Put32(bytes, at, static_cast<uint32_t>(value));
  Put32(bytes, at + 4, static_cast<uint32_t>(value >> 32));
}

}  // namespace

std::vector<StatusReport> Reports() {
  std::vector<StatusReport> reports;
  for (const platform::StatusCodeRecord &record : Recorder().Records())
    reports.emplace_back(record.type, record.value);
  return reports;
}

void ClearReports() { Recorder().Clear(); }

// Returns only the bytes up to the end of the file header, so the caller pads the rest of the
// area. An fv_length of 0 means the volume states the true area size; another value makes it
// disagree.
std::vector<uint8_t> AreaHeader(size_t area_size, uint8_t state, HeaderForm form,
                                uint64_t fv_length) {
  const size_t first = form.FirstFile();
  std::vector<uint8_t> bytes(first + 24, 0xFF);
  std::fill(bytes.begin(), bytes.begin() + 0x10, 0x00);  // zero vector
  Put64(bytes, 0x20, fv_length == 0 ? area_size : fv_length);
  std::memcpy(&bytes[0x28], "_FVH", 4);
  Put16(bytes, 0x30, 72);
  Put16(bytes, 0x34, form.ext_offset);
  if (form.ext_offset != 0) Put32(bytes, form.ext_offset + 0x10, form.ext_size);
  std::memcpy(&bytes[first], &gNvramFileNameGuid, 16);
  bytes[first + 0x12] = EFI_FV_FILETYPE_RAW;
  bytes[first + 0x13] = 0x00;
  Put32(bytes, first + 0x14, static_cast<uint32_t>(area_size - first));  // u24 size, then State
  // Must follow the size, whose fourth byte lands here. With the file at 376 in a 4096-byte area,
  // the size is 3720 and the state byte is at 399.
  bytes[first + 0x17] = state;
  return bytes;
}

// Tests also call this inside their loops, so it resets everything. The buffers are sized before
// the binding because the driver is given their raw addresses.
void AreaFixture::SetUp() {
  platform::ReloadDriverImage();
  ClearReports();
  lent.clear();
  flash = platform::FlashDevice::InMemory(2 * kAreaSize);
  flash->MakeCurrent();
  image.assign(kAreaSize, 0xFF);
  // Three slots, each as large as an area, as start-up sizes the pool.
  scratch.assign(3 * kAreaSize, 0);
  BindDriverServices();
  WireAccess(true);
}

void AreaFixture::BindDriverServices() {
  gScratchPool = {scratch.data(), static_cast<UINT32>(scratch.size()), 0};
  ReportBindProtocol(Recorder().Protocol());
  StoreEngineConfigure(&gBoardStoreConfig);
}

void AreaFixture::Reboot(bool with_spare) {
  flash->PowerCycle();
  platform::ReloadDriverImage();
  lent.clear();
  BindDriverServices();
  WireAccess(with_spare);
  // The fill keeps the buffer's address and size, so the wiring above still holds, and old content
  // cannot pass for a freshly loaded store.
  std::fill(image.begin(), image.end(), 0x5A);
}

// The slots go back while the pool they came from is still bound.
void AreaFixture::TearDown() {
  ReleaseScratchSlots();
  // Nothing of the driver may keep pointing into this fixture's buffers.
  platform::ReloadDriverImage();
}

// Points at the main area again even if the spare was in use, so after a reboot the choice has to
// come from the states in flash.
void AreaFixture::WireAccess(bool with_spare) {
  std::memset(&gFlashStoreAccess, 0, sizeof gFlashStoreAccess);
  gFlashStoreAccess.Ops = FlashStoreAccessTable;
  gFlashStoreAccess.MainArea = MainArea();
  gFlashStoreAccess.BackupArea = with_spare ? SpareArea() : 0;
  gFlashStoreAccess.FlashService = platform::FlashDevice::Operations();
  // Added to an address in the image, this gives the matching flash address. It and ImageSize are
  // taken once; resizing the image later does not update them.
  gFlashStoreAccess.AreaDelta =
      static_cast<INT64>(MainArea() - reinterpret_cast<uintptr_t>(image.data()));
  gFlashStoreAccess.ImageSize = image.size();
}

void AreaFixture::WriteArea(size_t offset, uint8_t state, HeaderForm form, uint8_t marker) {
  std::vector<uint8_t> area(kAreaSize, 0xFF);
  const std::vector<uint8_t> header = AreaHeader(kAreaSize, state, form);
  std::copy(header.begin(), header.end(), area.begin());
  std::fill_n(area.begin() + header.size(), 64, marker);
  flash->Load(offset, area);
}

std::vector<uint8_t> AreaFixture::FlashBytes(size_t offset, size_t length) const {
  auto content = flash->Content();
  return {content.begin() + offset, content.begin() + offset + length};
}

std::vector<uint8_t> AreaFixture::ImageBytes(size_t offset, size_t length) const {
  return {image.begin() + offset, image.begin() + offset + length};
}

// Follows the driver's current choice, which may be either area.
std::vector<uint8_t> AreaFixture::InUseArea() const {
  return FlashBytes(OffsetOf(gFlashStoreAccess.MainArea), kAreaSize);
}

// Drains the pool until it returns null, and remembers each slot for the release below.
void AreaFixture::TakeAllScratchSlots() {
  for (void *slot; (slot = ScratchTake(1)) != nullptr;) lent.push_back(slot);
}

void AreaFixture::ReleaseScratchSlots() {
  for (void *slot : lent) ScratchRelease(slot);
  lent.clear();
}

}  // namespace nvram_test
