#include "cli/image/image_layout.h"

#include <algorithm>

#include "cli/image/area_ranges.h"
#include "cli/tool/numbers.h"
#include "flash/nvram_layout.h"
#include "platform/guid.h"

namespace cli {
namespace {

bool Erased(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte == 0xFF; });
}

// True when no volume of the flash lies in [Offset, Offset + Size), except
// one that starts at Offset with Size bytes: the header of an area being
// rewritten, whatever it holds yet.
bool OpenForArea(const platform::FirmwareImage &image, uint64_t offset, uint64_t size) {
  for (const platform::ImageVolume &volume : image.volumes) {
    if (volume.depth != 0 || volume.place.offset >= offset + size ||
        offset >= volume.place.offset + volume.length)
      continue;
    if (volume.place.offset != offset || volume.length != size) return false;
  }
  return true;
}

// True when Other, an area's worth of bytes beside the NVRAM area Area,
// is its partner on the way through a rewrite: erased, or with the area's
// own headers part erased (a cut in the erase, which starts at the
// header) or part programmed (a cut before the NVRAM file header was
// whole). Erasing only sets bits and programming only clears them, so
// every bit that is 1 in the headers the writer copies from the area in
// use is 1 in Other too: the file-system GUID, the length, the signature,
// the attributes, and the NVRAM file's name, type and size. The State byte
// and the volume's extension header may differ and are not compared. Data
// of another kind fails this at once, and only a range that passes is
// taken for a spare (which the next compaction erases).
bool PartnerInRewrite(std::span<const uint8_t> area, std::span<const uint8_t> other) {
  const UINT32 first = FvFirstFileOffset(area.data(), area.size());
  if (first == 0 || other.size() != area.size() || first + FFS_FILE_HEADER_SIZE > area.size())
    return false;
  auto covers = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      if ((other[i] & area[i]) != area[i]) return false;
    return true;
  };
  return covers(0x10, 0x30) && covers(first, first + FFS_STATE_OFFSET);
}

}  // namespace

bool IsNvramVolume(const platform::ImageVolume &volume) {
  return volume.depth == 0 && volume.place.buffer == 0 && !volume.files.empty() &&
         platform::SameGuid(volume.files[0].name, gNvramFileNameGuid);
}

std::vector<AreaLayout> NvramAreaCandidates(const platform::FirmwareImage &image) {
  std::vector<const platform::ImageVolume *> volumes;
  for (const platform::ImageVolume &volume : image.volumes)
    if (IsNvramVolume(volume)) volumes.push_back(&volume);
  std::sort(volumes.begin(), volumes.end(),
            [](auto *a, auto *b) { return a->place.offset < b->place.offset; });
  const uint64_t region_end = image.bios_offset + image.bios_size;
  std::vector<AreaLayout> candidates;
  uint64_t claimed = image.bios_offset;  // below this, a range belongs to an earlier candidate
  for (size_t i = 0; i < volumes.size(); ++i) {
    const uint64_t at = volumes[i]->place.offset, size = volumes[i]->length;
    AreaLayout layout;
    layout.offset = at;
    layout.size = size;
    if (i + 1 < volumes.size() && volumes[i + 1]->place.offset == at + size &&
        volumes[i + 1]->length == size) {
      layout.spare_offset = at + size;
      ++i;
    } else {
      // A lone NVRAM volume: its partner beside it may be erased or on its
      // way through a rewrite that a cut stopped. One that shows the
      // rewrite wins over an erased one; else the range after it.
      const std::span<const uint8_t> area = image.image.subspan(at, size);
      auto partner = [&](bool after) -> std::optional<bool> {  // erased?
        if (after ? at + 2 * size > region_end : at < claimed + size) return std::nullopt;
        const uint64_t other = after ? at + size : at - size;
        const std::span<const uint8_t> bytes = image.image.subspan(other, size);
        if (!OpenForArea(image, other, size) || !PartnerInRewrite(area, bytes))
          return std::nullopt;
        return Erased(bytes);
      };
      const std::optional<bool> after = partner(true), before = partner(false);
      if (after && (!*after || !before || *before))
        layout.spare_offset = at + size;
      else if (before)
        layout.spare_offset = at - size;
    }
    candidates.push_back(layout);
    claimed = std::max(at, layout.spare_offset.value_or(0)) + size;
  }
  return candidates;
}

std::optional<AreaLayout> LocateAreas(const platform::FirmwareImage &image, std::string *error) {
  const uint64_t size = image.image.size();
  // A file that is only its NVRAM areas: the halves (or the whole file) as
  // before, whatever state their headers are in; a volume whose NVRAM file
  // header a power cut left part programmed is one of them too.
  bool only_areas = !image.has_descriptor;
  for (const platform::ImageVolume &volume : image.volumes)
    if (volume.depth == 0 &&
        !((IsNvramVolume(volume) ||
           HeaderOfCutRewrite(image.image.subspan(volume.place.offset, volume.length))) &&
          (volume.length == size || 2 * volume.length == size)))
      only_areas = false;
  if (only_areas) return DetectAreas(image.image);

  std::vector<AreaLayout> candidates = NvramAreaCandidates(image);
  if (candidates.size() == 1) return candidates[0];
  const std::string region = (image.has_descriptor ? "the BIOS region " : "the image ") +
                             Hex(image.bios_offset) + "-" +
                             Hex(image.bios_offset + image.bios_size - 1);
  if (candidates.empty()) {
    // Another firmware's variable store is named for what it is.
    const std::string store = OtherVariableStore(image);
    if (!store.empty()) {
      *error = "no NVRAM volume in " + region + ": it holds " + store;
      return std::nullopt;
    }
    *error = "no NVRAM volume in " + region +
             " (no firmware volume there starts with the NVRAM file); use --area "
             "OFFSET:SIZE[:SPARE_OFFSET] to say where the areas are";
    return std::nullopt;
  }
  std::string list;
  for (const AreaLayout &candidate : candidates) {
    if (!list.empty()) list += "; ";
    list += DescribeLayout(candidate) + " (--area " + Hex(candidate.offset) + ":" +
            Hex(candidate.size) +
            (candidate.spare_offset ? ":" + Hex(*candidate.spare_offset) : "") + ")";
  }
  *error = std::to_string(candidates.size()) + " candidate NVRAM areas in " + region + ": " + list +
           "; pick one with --area";
  return std::nullopt;
}

}  // namespace cli
