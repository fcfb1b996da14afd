#include "cli/image/area_ranges.h"

#include <algorithm>
#include <cstring>

#include "cli/image/areas.h"
#include "cli/tool/numbers.h"
#include "flash/nvram_layout.h"

namespace cli {
namespace {

// The NVRAM file's header lies after the volume header and its extension
// header, within the first bytes of the area.
constexpr uint64_t kFirstFileFrom = FV_HEADER_SIZE;

bool NvramFileAt(std::span<const uint8_t> bytes, uint64_t at) {
  return at + sizeof(EFI_GUID) <= bytes.size() &&
         std::memcmp(bytes.data() + at, &gNvramFileNameGuid, sizeof(EFI_GUID)) == 0;
}

// True when the range starts as an NVRAM area does: a volume header whose
// first file is the NVRAM file, or, with the header damaged, the NVRAM
// file where a first file can lie.
bool StartsAsNvramArea(std::span<const uint8_t> range) {
  if (const UINT32 first = FvFirstFileOffset(range.data(), range.size()); first != 0)
    return NvramFileAt(range, first);
  for (uint64_t at = kFirstFileFrom; at < AREA_HEADER_PROBE; at += 8)
    if (NvramFileAt(range, at)) return true;
  return false;
}

// The files of a volume and of the volumes nested in it.
size_t FileCount(const platform::FirmwareImage &image, size_t index) {
  size_t count = image.volumes[index].files.size();
  for (size_t inner = index + 1; inner < image.volumes.size(); ++inner) {
    int parent = image.volumes[inner].parent;
    while (parent > static_cast<int>(index))
      parent = image.volumes[static_cast<size_t>(parent)].parent;
    if (parent == static_cast<int>(index)) count += image.volumes[inner].files.size();
  }
  return count;
}

std::string VolumeText(const platform::FirmwareImage &image, size_t index) {
  const platform::ImageVolume &volume = image.volumes[index];
  if (!volume.variable_store.empty())
    return "an " + volume.variable_store + " at " + Hex(volume.place.offset) +
           " (smmvar serves NVAR stores)";
  const bool nvram = !volume.files.empty() && volume.files[0].readable &&
                     std::memcmp(&volume.files[0].name, &gNvramFileNameGuid, sizeof(EFI_GUID)) == 0;
  const size_t files = FileCount(image, index);
  return std::string(nvram ? "an NVRAM volume" : "a firmware volume") + " with " +
         std::to_string(files) + (files == 1 ? " file" : " files") + " at " +
         Hex(volume.place.offset) + " (" + Hex(volume.length) + " bytes)";
}

}  // namespace

std::optional<std::string> RangeContent(const platform::FirmwareImage &image, uint64_t offset,
                                        uint64_t size) {
  std::span<const uint8_t> range = image.image.subspan(offset, size);
  // Another region of the descriptor (the descriptor itself, the ME's, ...).
  for (const platform::FlashRegion &region : image.regions)
    if (region.name != "BIOS" && region.offset < offset + size &&
        offset < region.offset + region.size)
      return "the " + region.name + " region " + Hex(region.offset) + "-" +
             Hex(region.offset + region.size - 1);
  // An NVRAM area, or one whose rewrite a power cut stopped while its
  // headers were programmed again (what is programmed of them is theirs).
  const bool nvram = StartsAsNvramArea(range) || HeaderOfCutRewrite(range, false);
  // A volume of the flash inside the range (the area's own volume aside).
  for (size_t index = 0; index < image.volumes.size(); ++index) {
    const platform::ImageVolume &volume = image.volumes[index];
    if (volume.depth != 0 || volume.place.buffer != 0) continue;
    if (volume.place.offset >= offset + size || offset >= volume.place.offset + volume.length)
      continue;
    if (nvram && volume.place.offset == offset) continue;
    if (volume.place.offset < offset) return "part of " + VolumeText(image, index);
    return VolumeText(image, index);
  }
  if (nvram) return std::nullopt;  // an NVRAM area, its header damaged or not
  // Erased flash outside every volume (free space inside one is the
  // volume's, refused above).
  const auto data =
      std::find_if(range.begin(), range.end(), [](uint8_t byte) { return byte != 0xFF; });
  if (data == range.end()) return std::nullopt;
  return "data that is no NVRAM volume (its first byte that is not erased at " +
         Hex(offset + static_cast<uint64_t>(data - range.begin())) + ")";
}

std::optional<std::string> ForeignAreaContent(const platform::FirmwareImage &image,
                                              const AreaLayout &layout, const char *option) {
  auto check = [&](const char *which, uint64_t at) -> std::optional<std::string> {
    std::optional<std::string> held = RangeContent(image, at, layout.size);
    if (!held) return std::nullopt;
    return std::string("the ") + which + " area " + Hex(at) + "-" + Hex(at + layout.size - 1) +
           " holds " + *held + ", neither an NVRAM volume nor erased flash; nothing was written (" +
           option + " re-initialises the range)";
  };
  if (std::optional<std::string> why = check("main", layout.offset)) return why;
  if (layout.spare_offset) return check("spare", *layout.spare_offset);
  return std::nullopt;
}

std::string OtherVariableStore(const platform::FirmwareImage &image) {
  for (size_t index = 0; index < image.volumes.size(); ++index)
    if (!image.volumes[index].variable_store.empty()) return VolumeText(image, index);
  return "";
}

}  // namespace cli
