// The board's NVRAM flash: a NOR part holding the main store's area and,
// optionally, its spare right after it, attached to a Machine as a Device.
// At every power-on it installs the FlashService into the new boot's SMM
// database and registers its address range with the DXE services as
// runtime memory-mapped I/O; at power-off the part loses power (it works
// again with write access closed) and keeps its content and armed faults.
//
//   platform::NvramFlash flash(0x40000, /*with_spare=*/true);
//   flash.FormatArea(flash.MainOffset());   // an empty store in use
//   machine.Attach(flash);
//   NVRAM_HANDOFF_RECORD record = flash.HandoffRecord(0);
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/flash.h"
#include "platform/machine.h"
#include "smm/startup.h"

namespace platform {

// The outer layout of an area as the firmware frames it: a 72-byte
// firmware-volume header without extension header, then the NVRAM file's
// 24-byte FFS header; records start at 96.
inline constexpr size_t kAreaFvHeaderLength = 72;
inline constexpr size_t kAreaRecordsOffset = kAreaFvHeaderLength + 24;
inline constexpr size_t kAreaStateOffset = kAreaFvHeaderLength + 0x17;
inline constexpr uint8_t kAreaStateInUse = 0xF0;
inline constexpr uint8_t kAreaStateRetired = 0xE0;

// The first-file offset F of an area image (72, or past a valid extension
// header), or 0 when its firmware-volume header is not valid. `image` may be
// shorter than the area; fields beyond it make the header invalid.
size_t AreaFirstFileOffset(std::span<const uint8_t> image);
// The header length of the store in an area: F + 24, or 0 without a valid
// firmware-volume header.
size_t AreaHeaderLength(std::span<const uint8_t> image);
// The stored state byte of an area image: the FFS file's State, or 0xFF
// (no file) without a valid header.
uint8_t AreaStoredState(std::span<const uint8_t> image);
// The load rule between the main area and the spare (null: none): true when
// the main area is the one to use.
bool PreferMainArea(std::span<const uint8_t> main, std::span<const uint8_t> spare);

class NvramFlash : public Device {
 public:
  // An erased part in anonymous memory: one area of `area_size` bytes (a
  // non-zero multiple of 4 KiB), and a spare of the same size after it.
  NvramFlash(size_t area_size, bool with_spare);
  // Over a file-backed or otherwise prepared part; the areas are at offset 0
  // and, with a spare, at `area_size`. Throws std::invalid_argument when
  // they do not fit.
  NvramFlash(std::unique_ptr<FlashDevice> part, size_t area_size, bool with_spare);

  FlashDevice &Part() { return *part_; }
  const FlashDevice &Part() const { return *part_; }
  size_t AreaSize() const { return area_size_; }
  bool HasSpare() const { return with_spare_; }
  size_t MainOffset() const { return 0; }
  size_t SpareOffset() const { return area_size_; }
  EFI_PHYSICAL_ADDRESS MainArea() const { return part_->AddressOf(MainOffset()); }
  EFI_PHYSICAL_ADDRESS SpareArea() const {
    return with_spare_ ? part_->AddressOf(SpareOffset()) : 0;
  }

  // The hand-off record the pre-memory phase gives for these areas.
  NVRAM_HANDOFF_RECORD HandoffRecord(uint32_t nvram_mode_flags) const;

  // Lays out an empty store at `offset` (an area start) as an outside
  // programmer would: the area erased, then the headers with `state`.
  void FormatArea(size_t offset, uint8_t state = kAreaStateInUse);
  // The bytes of the area at `offset`, as memory-mapped reads see them.
  std::span<const uint8_t> Area(size_t offset) const;
  // The stored state byte of the area at `offset`, or 0xFF without a valid
  // header.
  uint8_t AreaState(size_t offset) const;

  void PowerOn(Boot &boot) override;
  void PowerOff() override;

 private:
  std::unique_ptr<FlashDevice> part_;
  size_t area_size_;
  bool with_spare_;
};

}  // namespace platform
