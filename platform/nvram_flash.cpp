#include "platform/nvram_flash.h"

#include <cstring>
#include <stdexcept>

#include "uefi/guids.h"

namespace platform {
namespace {

// The NVRAM file's name.
constexpr EFI_GUID kNvramFileName = {
    0xCEF5B9A3, 0x476D, 0x497F, {0x9F, 0xDC, 0xE9, 0x81, 0x43, 0xE0, 0x42, 0x2C}};

constexpr size_t kFvLength = 0x20;
constexpr size_t kFvSignature = 0x28;
constexpr size_t kFvHeaderLengthField = 0x30;
constexpr size_t kFvChecksum = 0x32;
constexpr size_t kFvExtHeaderOffset = 0x34;
constexpr size_t kFvRevision = 0x37;
constexpr size_t kFvBlockMap = 0x38;
constexpr size_t kExtHeaderSizeField = 0x10;

uint16_t Le16(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}
uint32_t Le32(std::span<const uint8_t> bytes, size_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}
template <typename T>
void Put(std::vector<uint8_t> &bytes, size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

// The area state as the load rule sees it: the complement of the stored
// byte, 0x20 for an area without a file.
uint8_t StateOf(std::span<const uint8_t> image) {
  const uint8_t stored = AreaStoredState(image);
  return stored == 0xFF ? 0x20 : static_cast<uint8_t>(~stored);
}
bool Usable(uint8_t state) { return (state & 0x04) != 0 && (state & 0xE0) == 0; }

}  // namespace

size_t AreaFirstFileOffset(std::span<const uint8_t> image) {
  if (image.size() < kAreaFvHeaderLength) return 0;
  if (std::memcmp(image.data() + kFvSignature, "_FVH", 4) != 0) return 0;
  if (Le16(image, kFvHeaderLengthField) != kAreaFvHeaderLength) return 0;
  const size_t ext_offset = Le16(image, kFvExtHeaderOffset);
  if (ext_offset == 0) return kAreaFvHeaderLength;
  if (ext_offset < 72 || ext_offset > 212) return 0;
  if (image.size() < ext_offset + kExtHeaderSizeField + 4) return 0;
  const uint32_t ext_size = Le32(image, ext_offset + kExtHeaderSizeField);
  if (ext_size < 20 || ext_size > 160) return 0;
  return (ext_offset + ext_size + 7) & ~size_t{7};
}

size_t AreaHeaderLength(std::span<const uint8_t> image) {
  const size_t first_file = AreaFirstFileOffset(image);
  return first_file == 0 ? 0 : first_file + 24;
}

uint8_t AreaStoredState(std::span<const uint8_t> image) {
  const size_t first_file = AreaFirstFileOffset(image);
  if (first_file == 0 || first_file + 24 > image.size()) return 0xFF;
  return image[first_file + 0x17];
}

bool PreferMainArea(std::span<const uint8_t> main, std::span<const uint8_t> spare) {
  const uint8_t a = StateOf(main);
  const uint8_t b = spare.empty() ? 0x20 : StateOf(spare);
  if (Usable(a) && Usable(b)) {
    if (b & 0x10) return true;
    if (a & 0x10) return false;
    if (a & 0x08) return (b & 0x08) != 0;
    return true;
  }
  // The spare is taken only when it is usable; otherwise the main area is
  // read even when it is not (start-up then re-creates the store).
  return !Usable(b) || Usable(a);
}

std::vector<uint8_t> AreaHeaderBytes(size_t area_size, uint8_t state) {
  std::vector<uint8_t> bytes(kAreaRecordsOffset, 0xFF);
  // Firmware-volume header: zero vector, file system, length, signature,
  // attributes, header length, checksum, no extension, revision 2, one
  // block-map entry of 4 KiB blocks and its terminator.
  std::memset(bytes.data(), 0, kAreaFvHeaderLength);
  std::memcpy(bytes.data() + 0x10, &gEfiFirmwareFileSystem2Guid, sizeof(EFI_GUID));
  Put<uint64_t>(bytes, kFvLength, area_size);
  std::memcpy(bytes.data() + kFvSignature, "_FVH", 4);
  Put<uint32_t>(bytes, 0x2C, 0x0004FEFF);
  Put<uint16_t>(bytes, kFvHeaderLengthField, kAreaFvHeaderLength);
  Put<uint16_t>(bytes, kFvExtHeaderOffset, 0);
  bytes[kFvRevision] = 2;
  Put<uint32_t>(bytes, kFvBlockMap, static_cast<uint32_t>(area_size / FlashDevice::kBlockSize));
  Put<uint32_t>(bytes, kFvBlockMap + 4, static_cast<uint32_t>(FlashDevice::kBlockSize));
  uint16_t sum = 0;
  for (size_t i = 0; i < kAreaFvHeaderLength; i += 2) sum = static_cast<uint16_t>(sum + Le16(bytes, i));
  Put<uint16_t>(bytes, kFvChecksum, static_cast<uint16_t>(0x10000 - sum));

  // The NVRAM file: a raw file filling the rest of the area.
  const size_t file = kAreaFvHeaderLength;
  std::memcpy(bytes.data() + file, &kNvramFileName, sizeof(EFI_GUID));
  Put<uint16_t>(bytes, file + 0x10, 0xAA55);
  bytes[file + 0x12] = 0x01;
  bytes[file + 0x13] = 0x00;
  const uint32_t file_size = static_cast<uint32_t>(area_size - file);
  bytes[file + 0x14] = static_cast<uint8_t>(file_size);
  bytes[file + 0x15] = static_cast<uint8_t>(file_size >> 8);
  bytes[file + 0x16] = static_cast<uint8_t>(file_size >> 16);
  bytes[file + 0x17] = state;
  return bytes;
}

NvramFlash::NvramFlash(size_t area_size, bool with_spare)
    : NvramFlash(FlashDevice::InMemory(with_spare ? 2 * area_size : area_size), area_size,
                 with_spare) {}

NvramFlash::NvramFlash(std::unique_ptr<FlashDevice> part, size_t area_size, bool with_spare)
    : part_(std::move(part)), area_size_(area_size), with_spare_(with_spare) {
  if (part_ == nullptr) throw std::invalid_argument("no flash part");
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
  if (offset != MainOffset() && !(with_spare_ && offset == SpareOffset()))
    throw std::out_of_range("not an area start");
  std::vector<uint8_t> erased(area_size_, 0xFF);
  const std::vector<uint8_t> header = AreaHeaderBytes(area_size_, state);
  std::memcpy(erased.data(), header.data(), header.size());
  part_->Load(offset, erased);
}

std::span<const uint8_t> NvramFlash::Area(size_t offset) const {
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
