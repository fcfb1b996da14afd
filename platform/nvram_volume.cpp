/*
 * Builds the header bytes that make an erased flash area a valid firmware volume with a single
 * file in it. The volume header is written first and then the file header behind it, both into one
 * zeroed buffer. Each checksum is computed once the fields it covers are in place, so a new field
 * must be set before its sum is taken. EmptyArea extends the result to the full area.
 */
#include "platform/nvram_volume.h"

#include <cstring>
#include <stdexcept>

#include "flash/nvram_layout.h"
#include "uefi/guids.h"

namespace platform {
namespace {

// Stores the low byte first whatever the host's byte order, and needs no alignment: 0x1234 becomes
// 34 12. Put32 and Put64 are built on this.
void Put16(uint8_t *at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}
void Put32(uint8_t *at, uint32_t value) {
  Put16(at, static_cast<uint16_t>(value));
  Put16(at + 2, static_cast<uint16_t>(value >> 16));
}
void Put64(uint8_t *at, uint64_t value) {
  Put32(at, static_cast<uint32_t>(value));
  Put32(at + 4, static_cast<uint32_t>(value >> 32));
}

// EFI_FIRMWARE_VOLUME_HEADER fields the driver does not read.
constexpr size_t kFileSystemGuidOffset = 0x10;
constexpr size_t kAttributesOffset = 0x2C;
constexpr size_t kChecksumOffset = 0x32;
constexpr size_t kRevisionOffset = 0x37;
constexpr size_t kBlockMapOffset = 0x38;
constexpr uint8_t kVolumeRevision = 2;

// EFI_FFS_FILE_HEADER fields, from the file header's start.
constexpr size_t kHeaderChecksumOffset = 0x10;
constexpr size_t kFileChecksumOffset = 0x11;
constexpr size_t kFileAttributesOffset = 0x13;
// The file checksum of a file without FFS_ATTRIB_CHECKSUM.
constexpr uint8_t kFixedFileChecksum = 0xAA;

}  // namespace

std::vector<uint8_t> AreaHeaders(uint64_t area_size, uint8_t state) {
  // The first test also protects the subtraction, which would wrap for an area smaller than the
  // header. An area of 0x1000000 still passes, since 0x1000000 - 0x48 = 0xFFFFB8 fits in 24 bits.
  if (area_size < kVolumeBlockSize || area_size % kVolumeBlockSize != 0 ||
      area_size - kVolumeHeaderLength > 0xFFFFFF)
    throw std::invalid_argument("area size is not a multiple of 4 KiB that the file size fits");
  std::vector<uint8_t> bytes(kAreaHeadersLength, 0);
  uint8_t *fv = bytes.data();
  // ZeroVector stays zero.
  std::memcpy(fv + kFileSystemGuidOffset, &gEfiFirmwareFileSystem2Guid, sizeof(EFI_GUID));
  Put64(fv + FV_LENGTH_OFFSET, area_size);
  Put32(fv + FV_SIGNATURE_OFFSET, FV_SIGNATURE);
  Put32(fv + kAttributesOffset, kVolumeAttributes);
  Put16(fv + FV_HEADER_LENGTH_OFFSET, kVolumeHeaderLength);
  Put16(fv + FV_EXT_HEADER_OFFSET_OFFSET, 0);
  fv[kRevisionOffset] = kVolumeRevision;
  // One block-map entry is a block count followed by the block length: an area of 0x40000 bytes
  // gives 0x40 blocks of 0x1000.
  Put32(fv + kBlockMapOffset, static_cast<uint32_t>(area_size / kVolumeBlockSize));
  Put32(fv + kBlockMapOffset + 4, static_cast<uint32_t>(kVolumeBlockSize));
  // The terminating block-map entry (8 zero bytes) ends the header at 0x48.
  uint16_t sum = 0;
  for (size_t i = 0; i < kVolumeHeaderLength; i += 2)
    sum += static_cast<uint16_t>(fv[i] | fv[i + 1] << 8);
  // The checksum field was still zero while summing, so adding this value brings the 16-bit total
  // to zero: a sum of 0x1234 gives 0xEDCC. A sum of 0 gives 0 after the cast.
  Put16(fv + kChecksumOffset, static_cast<uint16_t>(0x10000 - sum));

  uint8_t *file = fv + kVolumeHeaderLength;
  std::memcpy(file, &gNvramFileNameGuid, sizeof(EFI_GUID));
  file[FFS_TYPE_OFFSET] = EFI_FV_FILETYPE_RAW;
  file[kFileAttributesOffset] = 0;
  uint32_t file_size = static_cast<uint32_t>(area_size - kVolumeHeaderLength);
  // The size is a 24-bit field and counts the file header too. An area of 0x40000 gives 0x3FFB8,
  // stored as B8 FF 03.
  file[FFS_SIZE_OFFSET] = static_cast<uint8_t>(file_size);
  file[FFS_SIZE_OFFSET + 1] = static_cast<uint8_t>(file_size >> 8);
  file[FFS_SIZE_OFFSET + 2] = static_cast<uint8_t>(file_size >> 16);
  // The header checksum makes the 24 header bytes sum to zero, counted with
  // the file checksum and the state as zero.
  uint8_t header_sum = 0;
  for (size_t i = 0; i < FFS_FILE_HEADER_SIZE; ++i) header_sum += file[i];
  file[kHeaderChecksumOffset] = static_cast<uint8_t>(0x100 - header_sum);
  // This byte and the state are written only after the sum, which must see both as zero.
  file[kFileChecksumOffset] = kFixedFileChecksum;
  file[FFS_STATE_OFFSET] = state;
  return bytes;
}

std::vector<uint8_t> EmptyArea(uint64_t area_size) {
  std::vector<uint8_t> area = AreaHeaders(area_size, AREA_STORED_IN_USE);
  area.resize(area_size, 0xFF);
  return area;
}

}  // namespace platform
