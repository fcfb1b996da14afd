// Where the NVRAM areas lie in a whole firmware image, found without
// --area: the volumes of the BIOS region (the region the flash descriptor
// names, or the whole file without one) whose first file is the NVRAM
// file. Two of the same size one after the other are the main and the
// spare area (the load rule picks the one in use); one followed or preceded
// by a range of its size that holds no other volume and is erased, or is
// its partner part erased or part programmed by a rewrite a power cut
// stopped, has that range as its spare. A file that
// is only the areas (no descriptor, no other volume) keeps the rule of
// DetectAreas.
//
//   platform::FirmwareImage image = platform::ParseFirmwareImage(bytes);
//   std::string error;
//   std::optional<AreaLayout> layout = LocateAreas(image, &error);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/image/areas.h"
#include "platform/firmware_image.h"

namespace cli {

// Every pair (or single area) of NVRAM volumes in the image.
std::vector<AreaLayout> NvramAreaCandidates(const platform::FirmwareImage &image);

// The layout of the image's areas, or nullopt and one line saying why
// (no NVRAM volume, or more than one candidate, each named).
std::optional<AreaLayout> LocateAreas(const platform::FirmwareImage &image, std::string *error);

// True when the volume at Offset of the flash (depth 0) starts with the
// NVRAM file.
bool IsNvramVolume(const platform::ImageVolume &volume);

}  // namespace cli
