// A flash part with the main store's two areas (main at offset 0, spare at
// offset kAreaSize), an SMRAM-less image of one area, the flash-backed
// access object wired to them, a scratch pool and a status-code recorder.
// Used by the access-operation and area tests; the areas can be laid out
// byte by byte, independently of the driver's own formatting.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "flash/nvram_area.h"
#include "flash/nvram_layout.h"
#include "flash/flash_access.h"
#include "platform/flash.h"

namespace nvram_test {

// Where an area's FFS file header lies: after the 72-byte volume header, or
// after an extension header at Offset of Size bytes (rounded up to 8).
struct HeaderForm {
  uint16_t ext_offset;
  uint32_t ext_size;
  size_t FirstFile() const {
    return ext_offset == 0 ? 72 : (static_cast<size_t>(ext_offset) + ext_size + 7) & ~size_t{7};
  }
  size_t HeaderLength() const { return FirstFile() + 24; }
  size_t StateOffset() const { return FirstFile() + 0x17; }
};
inline constexpr HeaderForm kPlainHeader{0, 0};
// The file right after a 20-byte extension header at 72: F = 96.
inline constexpr HeaderForm kExtHeader{72, 20};
// The largest extension header: F = 376, its State byte past the first 256
// bytes of the area.
inline constexpr HeaderForm kFarHeader{212, 160};

// The header bytes (volume header, extension header, FFS file header) of an
// area of AreaSize bytes whose file has State byte State. FvLength of 0
// means AreaSize.
std::vector<uint8_t> AreaHeader(size_t area_size, uint8_t state, HeaderForm form = kPlainHeader,
                                uint64_t fv_length = 0);

// Status codes the driver reported (type, value), in order, as the
// platform's recorder bound to the driver got them.
using StatusReport = std::pair<uint32_t, uint32_t>;
std::vector<StatusReport> Reports();
void ClearReports();
inline constexpr StatusReport kFlashFailed{0x80000002u, 0x51008u};
inline constexpr StatusReport kStoreErased{0x1u, 0x3108001u};

class AreaFixture : public ::testing::Test {
 public:
  static constexpr size_t kBlock = platform::FlashDevice::kBlockSize;
  static constexpr size_t kAreaSize = 4 * kBlock;

  void SetUp() override;
  void TearDown() override;

  // Binds the scratch pool and the status-code recorder to the driver (after
  // every reload of the driver image).
  void BindDriverServices();
  // A power cycle: the part works again, the driver image is reloaded and
  // wired to the areas afresh; the image holds garbage until a reload.
  void Reboot(bool with_spare);

  // Points the flash-backed object at the areas (spare or none), as start-up
  // does, with the image as its image.
  void WireAccess(bool with_spare);
  StoreAccessOps *Ops() { return &gFlashStoreAccess.Ops; }
  uint8_t *Image() { return image.data(); }

  EFI_PHYSICAL_ADDRESS MainArea() const { return flash->AddressOf(0); }
  EFI_PHYSICAL_ADDRESS SpareArea() const { return flash->AddressOf(kAreaSize); }
  // Offset of an area in the part.
  size_t OffsetOf(EFI_PHYSICAL_ADDRESS area) const { return area - flash->Base(); }

  // Lays out an area as an outside writer would: header, then Marker over
  // the first 64 record bytes; the rest erased.
  void WriteArea(size_t offset, uint8_t state, HeaderForm form = kPlainHeader,
                 uint8_t marker = 0xA5);
  std::vector<uint8_t> FlashBytes(size_t offset, size_t length) const;
  std::vector<uint8_t> ImageBytes(size_t offset, size_t length) const;
  // The whole area that the object calls MainArea, as the flash holds it.
  std::vector<uint8_t> InUseArea() const;

  // Marks every slot of the scratch pool busy / free again.
  void TakeAllScratchSlots();
  void ReleaseScratchSlots();

  std::unique_ptr<platform::FlashDevice> flash;
  std::vector<uint8_t> image;
  std::vector<uint8_t> scratch;
  std::vector<void *> lent;
};

}  // namespace nvram_test
