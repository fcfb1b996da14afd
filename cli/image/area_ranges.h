// Whether a range an explicit --area (or migrate's --new-area) names may
// take an NVRAM area: it must hold an NVRAM volume (its header, even a
// damaged one, recognised by the NVRAM file) or erased flash, and nothing
// else. Anything else there (another firmware volume, another firmware's
// variable store, a descriptor region) would be erased and rewritten by the
// first write, so the tool names it and refuses, unless the user asks for
// the range to be re-initialised.
//
//   if (std::optional<std::string> why = ForeignAreaContent(image, layout))
//     return Error(path + ": " + *why);   // "the main area 0x0-0x83FFF holds ..."
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/image/areas.h"
#include "platform/firmware_image.h"

namespace cli {

// What [Offset, Offset + Size) of the flash holds when it is neither an
// NVRAM area nor erased: "an EDK2 VSS2 variable store at 0x0 (smmvar serves
// NVAR stores)", "a firmware volume with 139 files at 0x20000", "the ME
// region 0x1000-0xFFFFF", ... Nullopt when an area may lie there.
std::optional<std::string> RangeContent(const platform::FirmwareImage &image, uint64_t offset,
                                        uint64_t size);

// The first area of Layout whose range holds something else, as one line
// ending with the option that overrides it. Nullopt when both may be
// written.
std::optional<std::string> ForeignAreaContent(const platform::FirmwareImage &image,
                                              const AreaLayout &layout, const char *option);

// The name of the variable store of another firmware the image holds
// ("an EDK2 VSS2 variable store at 0x0 (smmvar serves NVAR stores)"), for
// the refusal of an image without NVRAM volumes; empty without one.
std::string OtherVariableStore(const platform::FirmwareImage &image);

}  // namespace cli
