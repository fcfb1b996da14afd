// Where the NVRAM areas lie in an image file: the main area and, when the
// board has one, the spare of the same size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cli {

// The flash erase block; areas start and end on block boundaries.
inline constexpr uint64_t kAreaAlignment = 0x1000;
// The smallest area the store can live in with its headers and a useful
// amount of records.
inline constexpr uint64_t kMinimumAreaSize = 0x1000;
// The largest area the platform's flash part maps as one NVRAM area: the
// FFS file size field is 24 bits wide.
inline constexpr uint64_t kMaximumAreaSize = 0xFFF000;

struct AreaLayout {
  uint64_t offset = 0;  // of the main area in the file
  uint64_t size = 0;    // of each area
  std::optional<uint64_t> spare_offset;
};

// "OFFSET:SIZE[:SPARE_OFFSET]", numbers as ParseSize takes them. Only the
// syntax is checked here; CheckLayout checks the values against a file.
std::optional<AreaLayout> ParseAreaOption(std::string_view text, std::string *error);

// The layout of a file without --area: two areas of half its size when
// either half starts with a firmware-volume header whose FvLength is half
// the file's size, one area of the whole file otherwise.
AreaLayout DetectAreas(std::span<const uint8_t> file);

// True when Area is an area whose rewrite in place a power cut stopped
// before its headers were whole: its header bytes part erased (the erase
// starts at the header) or part programmed, each bit that is 1 in an NVRAM
// area header of its size still 1, and not all of them erased. With
// HeaderErasedToo a wholly erased header counts too when bytes behind it
// are programmed (an erase cut off after the header): only for a file that
// is nothing but the area, where no other data can lie. The driver
// re-creates such a store empty on its next start.
bool HeaderOfCutRewrite(std::span<const uint8_t> area, bool header_erased_too = false);

// Nullopt when the layout fits a file of FileSize bytes: sizes and offsets
// block-aligned, the size within [kMinimumAreaSize, kMaximumAreaSize], both
// areas inside the file and apart. Otherwise the reason.
std::optional<std::string> CheckLayout(const AreaLayout &layout, uint64_t file_size);

// "0x40000 bytes at 0x0, spare at 0x40000".
std::string DescribeLayout(const AreaLayout &layout);

// The smallest store image a boot takes as defaults: a GUID table entry
// and one record.
extern const uint64_t kSmallestStoreImage;

// What the head of an NVRAM area says of it: whether its volume header is
// valid for the area's size, the stored State byte of its NVRAM file (when
// the header is valid and the file is there), the state the load reads
// from it, and whether the load would use the area.
struct AreaHead {
  bool header_valid = false;
  std::optional<uint8_t> stored;
  uint8_t state = 0;
  bool usable = false;
};
AreaHead ReadAreaHead(std::span<const uint8_t> area);

// What a stored State byte means ("in use", "retired", ...).
std::string StoredStateMeaning(uint8_t stored);

// Whether the load picks the spare over the main area, given the states it
// reads from them (no spare: nullopt).
bool LoadPicksSpare(uint8_t main_state, std::optional<uint8_t> spare_state);

}  // namespace cli
