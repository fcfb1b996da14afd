// What info and map tell of a whole firmware image: the flash regions, the
// volumes with their offsets, sizes and file systems (the nested ones
// where they were found), which volumes are the NVRAM areas, the sections
// the tool does not open, and the notes on what the parse skipped.
#pragma once

#include <string>

#include "cli/image/areas.h"
#include "cli/tool/output.h"
#include "platform/firmware_image.h"

namespace cli {

// True when the file holds more than its NVRAM areas: a descriptor, or a
// volume that is not one of the areas.
bool IsWholeImage(const platform::FirmwareImage &image, const AreaLayout &layout);

// "main", "spare" or "" for the volume ("" for every volume when the
// layout's size is 0: no areas were found).
std::string AreaRole(const platform::ImageVolume &volume, const AreaLayout &layout);

json ImageLayoutJson(const platform::FirmwareImage &image, const AreaLayout &layout);
// Lines of text: the regions, each volume, the sealed sections, the notes.
std::string ImageLayoutText(const platform::FirmwareImage &image, const AreaLayout &layout);
// The notes alone, one line each ("note: 0x2C0000: firmware volume skipped: ...").
std::string ImageNotesText(const platform::FirmwareImage &image);

}  // namespace cli
