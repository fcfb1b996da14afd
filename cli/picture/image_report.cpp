/*
 * Turns a parsed firmware image into a report, once as JSON and once as indented text, both built
 * from the same FirmwareImage and AreaLayout. AreaRole is the judgement they share: both reports
 * mark the NVRAM areas with it, and IsWholeImage takes its empty answer as the sign of a volume
 * that is not an area. Nothing is kept between calls and the image is only read. The text report
 * ends with the notes, which can also be had alone.
 */
#include "cli/picture/image_report.h"

#include "cli/tool/guids.h"
#include "cli/tool/numbers.h"

namespace cli {
namespace {

// A volume with a variable store is described by that store and its files are not counted;
// otherwise one file gives "1 file" and none gives "0 files".
std::string FilesText(const platform::ImageVolume &volume) {
  if (!volume.variable_store.empty()) return "an " + volume.variable_store;
  return std::to_string(volume.files.size()) + (volume.files.size() == 1 ? " file" : " files");
}

}  // namespace

std::string AreaRole(const platform::ImageVolume &volume, const AreaLayout &layout) {
  // Only a top-level volume in buffer 0 can be an area: the layout's offsets count from the start
  // of the image, so an equal offset in another buffer would be a false match.
  if (layout.size == 0 || volume.depth != 0 || volume.place.buffer != 0) return "";
  if (volume.place.offset == layout.offset) return "main";
  if (layout.spare_offset && volume.place.offset == *layout.spare_offset) return "spare";
  return "";
}

bool IsWholeImage(const platform::FirmwareImage &image, const AreaLayout &layout) {
  if (image.has_descriptor) return true;
  // A nested volume has an empty role too, so the depth test keeps it from counting here. With a
  // layout size of 0 every role is empty, and one top-level volume is enough for true.
  for (const platform::ImageVolume &volume : image.volumes)
    if (volume.depth == 0 && AreaRole(volume, layout).empty()) return true;
  return false;
}

json ImageLayoutJson(const platform::FirmwareImage &image, const AreaLayout &layout) {
  json regions = json::array();
  for (const platform::FlashRegion &region : image.regions)
    regions.push_back({{"name", region.name}, {"offset", region.offset}, {"size", region.size}});
  json volumes = json::array();
  for (const platform::ImageVolume &volume : image.volumes) {
    json item{{"where", image.Where(volume.place)},
              {"size", volume.length},
              {"file_system", platform::FileSystemName(volume.file_system)},
              {"depth", volume.depth},
              {"files", volume.files.size()}};
    // The bare number is given only where it is an offset into the image itself; for the other
    // buffers "where" alone tells the place.
    if (volume.place.buffer == 0) item["offset"] = volume.place.offset;
    if (volume.name) item["name"] = FormatGuid(*volume.name);
    if (!volume.variable_store.empty()) item["variable_store"] = volume.variable_store;
    const std::string role = AreaRole(volume, layout);
    // Null rather than an empty string, so the key is there for each volume.
    item["nvram_area"] = role.empty() ? json(nullptr) : json(role);
    volumes.push_back(item);
  }
  json sealed = json::array();
  for (const platform::SealedSection &section : image.sealed)
    sealed.push_back({{"where", image.Where(section.place)}, {"algorithm", section.algorithm}});
  json notes = json::array();
  for (const platform::ImageNote &note : image.notes)
    notes.push_back({{"where", image.Where(note.place)}, {"note", note.text}});
  return {{"size", image.image.size()},
          {"descriptor", image.has_descriptor},
          {"regions", regions},
          {"bios_region", {{"offset", image.bios_offset}, {"size", image.bios_size}}},
          {"volumes", volumes},
          {"sealed_sections", sealed},
          {"notes", notes},
          {"notes_dropped", image.notes_dropped}};
}

std::string ImageNotesText(const platform::FirmwareImage &image) {
  std::string text;
  for (const platform::ImageNote &note : image.notes)
    text += "note: " + image.Where(note.place) + ": " + note.text + "\n";
  if (image.notes_dropped != 0)
    text += "note: " + std::to_string(image.notes_dropped) + " more notes not shown\n";
  return text;
}

std::string ImageLayoutText(const platform::FirmwareImage &image, const AreaLayout &layout) {
  std::string text =
      "image: " + Hex(image.image.size()) + " bytes, " +
      (image.has_descriptor ? "a flash descriptor" : "no flash descriptor (a BIOS region)") + "\n";
  for (const platform::FlashRegion &region : image.regions)
    text += "  region " + region.name + " at " + Hex(region.offset) + ", " + Hex(region.size) +
            " bytes\n";
  for (const platform::ImageVolume &volume : image.volumes) {
    // Two spaces for each level of nesting after the first two: depth 2 starts six columns in.
    text += "  " + std::string(2 * volume.depth, ' ') + "volume at " + image.Where(volume.place) +
            ", " + Hex(volume.length) + " bytes, " + platform::FileSystemName(volume.file_system) +
            ", " + FilesText(volume);
    if (volume.name) text += ", name " + FormatGuid(*volume.name);
    const std::string role = AreaRole(volume, layout);
    if (!role.empty()) text += ": the NVRAM " + role + " area";
    text += "\n";
  }
  for (const platform::SealedSection &section : image.sealed)
    text +=
        "  section at " + image.Where(section.place) + " not opened: " + section.algorithm + "\n";
  return text + ImageNotesText(image);
}

}  // namespace cli
