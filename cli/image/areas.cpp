/*
 * Works out where the NVRAM areas lie in an image and what condition they are in. A layout comes
 * from the user's text through ParseAreaOption or from the file's halves through DetectAreas;
 * neither checks alignment, bounds or overlap, which is left to CheckLayout. ReadAreaHead then
 * decodes one area's header and state, and LoadPicksSpare compares the states of two areas.
 * HeaderOfCutRewrite covers areas whose header is incomplete, judging them by the bits that are
 * still set.
 */
#include "cli/image/areas.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cli/tool/numbers.h"

#include "flash/nvram_layout.h"
#include "store/record.h"
#include "store/volume_header.h"

namespace cli {

const uint64_t kSmallestStoreImage = GUID_TABLE_ENTRY_SIZE + RECORD_MIN_SIZE;
namespace {

// True when Bytes starts with a volume header (signature and header length
// as the driver reads them) whose FvLength is Length.
bool VolumeOfLength(std::span<const uint8_t> bytes, uint64_t length) {
  if (bytes.size() < FV_HEADER_SIZE) return false;
  if (FvFirstFileOffset(bytes.data(), bytes.size()) == 0) return false;
  return FvLengthOf(bytes.data()) == length;
}

}  // namespace

bool HeaderOfCutRewrite(std::span<const uint8_t> area, bool header_erased_too) {
  if (area.size() < kMinimumAreaSize) return false;
  // The header of an NVRAM area of this size, as far as it is fixed: the
  // volume's length, signature and header length, the NVRAM file's name,
  // type and size. The file follows the volume header, or its extension
  // header when the volume header reads whole.
  UINT32 first = FvFirstFileOffset(area.data(), area.size());
  if (first == 0) first = FV_HEADER_SIZE;
  const size_t header = first + FFS_FILE_HEADER_SIZE;
  // Bytes left at zero demand nothing of the area, so fields that vary do not affect the match.
  std::vector<uint8_t> fixed(header, 0);
  // Stored low byte first: an area of 0x84000 bytes gives 00 40 08 and five zero bytes.
  for (int i = 0; i < 8; ++i) fixed[FV_LENGTH_OFFSET + i] = uint8_t(uint64_t(area.size()) >> (8 * i));
  std::memcpy(fixed.data() + FV_SIGNATURE_OFFSET, "_FVH", 4);
  fixed[FV_HEADER_LENGTH_OFFSET] = FV_HEADER_SIZE;
  std::memcpy(fixed.data() + first, &gNvramFileNameGuid, sizeof gNvramFileNameGuid);
  fixed[first + FFS_TYPE_OFFSET] = EFI_FV_FILETYPE_RAW;
  // The file runs from its own header to the end of the area, so its size is the area's less what
  // precedes it.
  const uint32_t file_size = static_cast<uint32_t>(area.size() - first);
  for (int i = 0; i < 3; ++i) fixed[first + FFS_SIZE_OFFSET + i] = uint8_t(file_size >> (8 * i));
  bool programmed = false;
  for (size_t i = 0; i < header; ++i) {
    // Programming flash only clears bits, so a half-written byte still has every 1 bit of its
    // final value. For 'H' (0x48), 0xFF and 0x6C pass, but 0x40 has lost a needed bit and fails.
    if ((area[i] & fixed[i]) != fixed[i]) return false;
    programmed |= area[i] != 0xFF;
  }
  // A fully erased header also passes the loop, so at least one programmed byte is required here.
  if (programmed) return true;
  // An erase cut off after it had wiped the header leaves the old content
  // it had not reached yet behind it.
  return header_erased_too &&
         std::any_of(area.begin(), area.end(), [](uint8_t byte) { return byte != 0xFF; });
}

std::optional<AreaLayout> ParseAreaOption(std::string_view text, std::string *error) {
  std::optional<uint64_t> fields[3];
  size_t count = 0;
  bool valid = true;
  for (std::string_view rest = text;;) {
    size_t cut = rest.find(':');
    // The count is tested first, so a fourth field is refused before it could index past the
    // array.
    if (count == 3 || !(fields[count] = ParseSize(rest.substr(0, cut)))) {
      valid = false;
      break;
    }
    ++count;
    // Without another colon this was the last field: "0x0:0x84000" ends with a count of 2 and no
    // spare.
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (!valid || count < 2) {
    *error = "--area takes OFFSET:SIZE[:SPARE_OFFSET], not '" + std::string(text) + "'";
    return std::nullopt;
  }
  AreaLayout layout;
  layout.offset = *fields[0];
  layout.size = *fields[1];
  if (count == 3) layout.spare_offset = *fields[2];
  return layout;
}

AreaLayout DetectAreas(std::span<const uint8_t> file) {
  AreaLayout layout;
  layout.size = file.size();
  uint64_t half = file.size() / 2;
  // One matching half is enough, so a damaged header in the other does not hide the pair. A file
  // of 0x108000 bytes splits if either half has a volume of 0x84000; a single volume spanning the
  // file does not match and stays one area.
  if (file.size() % 2 == 0 && half != 0 &&
      (VolumeOfLength(file.first(half), half) || VolumeOfLength(file.subspan(half), half))) {
    layout.size = half;
    layout.spare_offset = half;
  }
  return layout;
}

std::optional<std::string> CheckLayout(const AreaLayout &layout, uint64_t file_size) {
  if (layout.size < kMinimumAreaSize || layout.size > kMaximumAreaSize)
    return "area size " + Hex(layout.size) + " is outside [" + Hex(kMinimumAreaSize) + ", " +
           Hex(kMaximumAreaSize) + "]";
  // The messages spell out 4 KiB, so they must change together with kAreaAlignment.
  if (layout.size % kAreaAlignment != 0)
    return "area size " + Hex(layout.size) + " is not a multiple of 4 KiB";
  auto inside = [&](uint64_t offset, const char *what) -> std::optional<std::string> {
    if (offset % kAreaAlignment != 0)
      return std::string(what) + " offset " + Hex(offset) + " is not a multiple of 4 KiB";
    // Comparing the offset first keeps the subtraction from wrapping, and avoids a sum that a huge
    // offset could overflow.
    if (offset > file_size || layout.size > file_size - offset)
      return std::string(what) + " area at " + Hex(offset) + " of " + Hex(layout.size) +
             " bytes does not fit the " + Hex(file_size) + "-byte image";
    return std::nullopt;
  };
  if (auto reason = inside(layout.offset, "main")) return reason;
  if (layout.spare_offset) {
    if (auto reason = inside(*layout.spare_offset, "spare")) return reason;
    uint64_t a = layout.offset, b = *layout.spare_offset;
    // The offsets are unsigned, so each order has its own subtraction. With a size of 0x84000,
    // areas at 0 and 0x84000 touch and are accepted, while 0 and 0x83000 overlap.
    if ((a <= b && b - a < layout.size) || (b < a && a - b < layout.size))
      return "the main and spare areas overlap";
  }
  return std::nullopt;
}

std::string DescribeLayout(const AreaLayout &layout) {
  std::string text = Hex(layout.size) + " bytes at " + Hex(layout.offset);
  text += layout.spare_offset ? ", spare at " + Hex(*layout.spare_offset) : ", no spare";
  return text;
}

AreaHead ReadAreaHead(std::span<const uint8_t> area) {
  AreaHead head;
  UINT32 state_offset = 0;
  head.header_valid = FvHeaderValidFor(area.data(), area.size());
  head.state = ImageAreaState(area.data(), area.size(), &state_offset);
  // An offset of 0 means no state byte was located. Without one, or with an invalid header, the
  // state is forced to no file before usability is derived from it.
  if (head.header_valid && state_offset != 0)
    head.stored = area[state_offset];
  else
    head.state = AREA_STATE_NO_FILE;
  head.usable = AreaUsable(head.state);
  return head;
}

std::string StoredStateMeaning(uint8_t stored) {
  switch (stored) {
    case 0xFF:
      return "no file";
    case AREA_STORED_FILLING:
      return "being filled";
    case AREA_STORED_COMPLETE:
      return "complete, not yet in use";
    case AREA_STORED_IN_USE:
      return "in use";
    case AREA_STORED_RETIRED:
      return "retired";
  }
  // Other byte values are decoded by AreaStateFromStored and judged by AreaUsable, the same test
  // ReadAreaHead applies.
  return AreaUsable(AreaStateFromStored(stored)) ? "usable (unusual state)" : "unusable";
}

bool LoadPicksSpare(uint8_t main_state, std::optional<uint8_t> spare_state) {
  BOOLEAN spare_usable = FALSE;
  // A missing spare is passed as an area without a file.
  BOOLEAN main_preferred =
      ChooseMainArea(main_state, spare_state.value_or(AREA_STATE_NO_FILE), &spare_usable);
  // False also results when the main area is not preferred and the spare is unusable, so it does
  // not prove that the main area can be loaded.
  return !main_preferred && spare_usable;
}

}  // namespace cli
