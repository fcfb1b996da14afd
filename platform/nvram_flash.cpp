/*
 * Puts the NVRAM store's areas on a flash part and reads their state back from the header bytes.
 * The free functions work on plain byte images and yield a first-file offset, from which the
 * header length and state byte follow. NvramFlash owns the part, with the main area at offset 0
 * and the spare directly after it, and offers the part to each new boot.
 */
#include "platform/nvram_flash.h"

#include <cstring>
#include <stdexcept>

#include "flash/nvram_layout.h"
#include "platform/nvram_volume.h"

namespace platform {

// The header rules are the driver's own (flash/nvram_layout.h): the
// boot-time half reads an area the way the driver loads it.
size_t AreaFirstFileOffset(std::span<const uint8_t> image) {
  return FvFirstFileOffset(image.data(), image.size());
}

size_t AreaHeaderLength(std::span<const uint8_t> image) {
  const size_t first_file = AreaFirstFileOffset(image);
  // With the first file at 72 the result is 72 + 24 = 96, where the records start. Zero stays
  // zero, so callers can tell an invalid header apart.
  return first_file == 0 ? 0 : first_file + FFS_FILE_HEADER_SIZE;
}

uint8_t AreaStoredState(std::span<const uint8_t> image) {
  const size_t first_file = AreaFirstFileOffset(image);
  // The whole file header must lie inside the image before its state byte is read: a first file at
  // 72 needs at least 96 bytes.
  if (first_file == 0 || first_file + FFS_FILE_HEADER_SIZE > image.size()) return 0xFF;
  return image[first_file + FFS_STATE_OFFSET];
}

bool PreferMainArea(std::span<const uint8_t> main, std::span<const uint8_t> spare) {
  const uint8_t a = AreaStateFromStored(AreaStoredState(main));
  // A missing spare is given the same stored byte, 0xFF, that AreaStoredState returns for an area
  // without a valid header.
  const uint8_t b =
      spare.empty() ? AreaStateFromStored(0xFF) : AreaStateFromStored(AreaStoredState(spare));
  // As the load does: the spare is taken only when it is usable; otherwise
  // the main area is read even when it is not (start-up then re-creates it).
  BOOLEAN spare_usable = FALSE;
  return ChooseMainArea(a, b, &spare_usable) || !spare_usable;
}

NvramFlash::NvramFlash(size_t area_size, bool with_spare)
    : NvramFlash(FlashDevice::InMemory(with_spare ? 2 * area_size : area_size), area_size,
                 with_spare) {}

NvramFlash::NvramFlash(std::unique_ptr<FlashDevice> part, size_t area_size, bool with_spare)
    : part_(std::move(part)), area_size_(area_size), with_spare_(with_spare) {
  if (part_ == nullptr) throw std::invalid_argument("no flash part");
  // The largest size that passes is 0xFFF000. This bound also keeps the doubling in the next check
  // from overflowing.
  if (area_size == 0 || area_size % FlashDevice::kBlockSize != 0 || area_size > 0xFFFFFF)
    throw std::invalid_argument("an area is a non-zero multiple of 4 KiB below 16 MiB");
  if ((with_spare ? 2 * area_size : area_size) > part_->Size())
    throw std::invalid_argument("the areas do not fit in the part");
}

NVRAM_HANDOFF_RECORD NvramFlash::HandoffRecord(uint32_t nvram_mode_flags) const {
  NVRAM_HANDOFF_RECORD record{};
  record.MainArea = MainArea();
  record.BackupArea = SpareArea();
  record.StoreSize = static_cast<UINT32>(area_size_);
  record.NvramModeFlags = nvram_mode_flags;
  return record;
}

void NvramFlash::FormatArea(size_t offset, uint8_t state) {
  // Without a spare, the offset area_size_ is refused even if the part is large enough to hold it.
  if (offset != MainOffset() && !(with_spare_ && offset == SpareOffset()))
    throw std::out_of_range("not an area start");
  std::vector<uint8_t> area = AreaHeaders(area_size_, state);
  area.resize(area_size_, 0xFF);
  part_->Load(offset, area);
}

std::span<const uint8_t> NvramFlash::Area(size_t offset) const {
  // subspan does not check its range, so the offset must be an area start, or at least leave
  // area_size_ bytes behind it.
  return part_->Content().subspan(offset, area_size_);
}

uint8_t NvramFlash::AreaState(size_t offset) const { return AreaStoredState(Area(offset)); }

void NvramFlash::PowerOn(Boot &boot) {
  if (EFI_ERROR(part_->Install(boot.Smst())))
    throw std::runtime_error("installing the flash service");
  boot.Services().AddMemoryRange(MemoryRange{part_->Base(), part_->Size(),
                                             EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_RUNTIME});
}

void NvramFlash::PowerOff() { part_->PowerCycle(); }

}  // namespace platform
