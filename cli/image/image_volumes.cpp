#include "cli/image/image_volumes.h"

#include "cli/image/areas.h"
#include "cli/tool/guids.h"
#include "platform/guid.h"
#include "platform/variable_ids.h"

namespace cli {
namespace {

bool HoldsSections(const platform::ImageVolume &volume) {
  for (const platform::ImageFile &file : volume.files)
    if (file.readable && !file.sections.empty()) return true;
  return false;
}

bool HoldsDefaults(const platform::ImageVolume &volume) {
  for (const platform::ImageFile &file : volume.files) {
    if (!file.readable || !platform::SameGuid(file.name, platform::kBuiltInDefaultsFileGuid))
      continue;
    for (const platform::ImageSection &section : file.sections)
      if (section.type == platform::kSectionRaw) return true;
    return false;  // the first file of the name answers for the volume
  }
  return false;
}

// The body size of the first RAW section of the volume's defaults file.
std::optional<uint64_t> DefaultsSectionSize(const platform::ImageVolume &volume) {
  for (const platform::ImageFile &file : volume.files) {
    if (!file.readable || !platform::SameGuid(file.name, platform::kBuiltInDefaultsFileGuid))
      continue;
    for (const platform::ImageSection &section : file.sections)
      if (section.type == platform::kSectionRaw) return section.size - section.header_size;
    return std::nullopt;
  }
  return std::nullopt;
}

// True when the boot read the image's defaults file but found too little
// in it to take.
bool ReadButRefused(const platform::FirmwareImage &image, const BootVolumes &volumes,
                    std::optional<int> read) {
  if (!read || *read < 0 || static_cast<size_t>(*read) >= volumes.volumes.size()) return false;
  std::optional<uint64_t> size = DefaultsSectionSize(image.volumes[volumes.volumes[*read]]);
  return size && *size < kSmallestStoreImage;
}

std::string VolumeText(const platform::FirmwareImage &image, size_t index) {
  return "the volume at " + image.Where(image.volumes[index].place);
}

}  // namespace

BootVolumes VolumesForBoot(const platform::FirmwareImage &image) {
  BootVolumes boot;
  for (size_t index = 0; index < image.volumes.size(); ++index) {
    if (!HoldsSections(image.volumes[index])) continue;
    if (!boot.defaults_volume && HoldsDefaults(image.volumes[index])) boot.defaults_volume = index;
    boot.volumes.push_back(index);
  }
  return boot;
}

void OfferVolumes(const platform::FirmwareImage &image, const BootVolumes &volumes,
                  SessionSettings *settings) {
  settings->image_volumes.clear();
  for (size_t index : volumes.volumes)
    settings->image_volumes.push_back(platform::FilesOfVolume(image, index));
  if (volumes.defaults_volume) settings->builtin_defaults.clear();
}

std::string DefaultsSourceName(const platform::FirmwareImage &image, const BootVolumes &volumes,
                               std::optional<int> read) {
  if (ReadButRefused(image, volumes, read)) return "none";
  if (!read) return "store";
  return *read >= 0 ? "image" : "built-in";
}

std::string DefaultsSourceText(const platform::FirmwareImage &image, const BootVolumes &volumes,
                               std::optional<int> read) {
  const std::string file = "the defaults file " + FormatGuid(platform::kBuiltInDefaultsFileGuid);
  if (ReadButRefused(image, volumes, read)) {
    const uint64_t size = *DefaultsSectionSize(image.volumes[volumes.volumes[*read]]);
    return "none: " + file + " in " + VolumeText(image, volumes.volumes[*read]) +
           " holds a RAW section of " + std::to_string(size) + (size == 1 ? " byte" : " bytes") +
           ", too small for a defaults image, and the boot "
           "took nothing from it";
  }
  if (read && *read >= 0 && static_cast<size_t>(*read) < volumes.volumes.size())
    return "the image's own: " + file + " in " + VolumeText(image, volumes.volumes[*read]);
  if (read) return "the tool's built-in defaults (the image holds no " + file.substr(4) + ")";
  std::string text = "the store's own \"StdDefaults\" (the boot read no defaults file)";
  if (volumes.defaults_volume)
    text += "; the image's is in " + VolumeText(image, *volumes.defaults_volume);
  return text;
}

}  // namespace cli
