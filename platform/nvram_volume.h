// The framing of a fresh NVRAM area: a complete PI firmware volume that
// fills the area and holds one raw FFS file, the store.
//
//   0x00  EFI_FIRMWARE_VOLUME_HEADER (0x48 bytes, block map of 4 KiB blocks)
//   0x48  EFI_FFS_FILE_HEADER of the NVRAM file (state "in use")
//   0x60  records (none yet: erased), up to the GuidTable at the area's end
#pragma once

#include <cstdint>
#include <vector>

namespace platform {

inline constexpr uint64_t kVolumeBlockSize = 0x1000;
inline constexpr uint64_t kVolumeHeaderLength = 0x48;
inline constexpr uint64_t kAreaHeadersLength = kVolumeHeaderLength + 24;

// The attributes a fresh volume carries: readable and writable, sticky
// writes, memory-mapped, erase polarity 1, 16-byte alignment.
inline constexpr uint32_t kVolumeAttributes = 0x00040E36;

// The 0x60 header bytes of an empty area of AreaSize bytes (a multiple of
// 4 KiB from 0x1000 to 0x1000000) whose NVRAM file has the stored state
// byte State.
std::vector<uint8_t> AreaHeaders(uint64_t area_size, uint8_t state);

// A whole empty area: the headers with state "in use", then 0xFF.
std::vector<uint8_t> EmptyArea(uint64_t area_size);

}  // namespace platform
