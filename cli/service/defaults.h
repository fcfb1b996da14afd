// The tool's factory defaults and its factory image.
//
// The firmware volumes of the platform offer a built-in defaults image: a
// store image whose one record is the variable "StdDefaults", whose data is
// in turn a store image with the standard variables (languages, timeout,
// consoles). The driver's first boot over an area without "StdDefaults"
// rebuilds the defaults from it, so a fresh image gets them the way a
// board's first boot does. Both images are written by the driver's own
// record writer.
#pragma once

#include <cstdint>
#include <vector>

#include "cli/image/areas.h"
#include "cli/service/session.h"

namespace cli {

// The built-in defaults image (the raw section the firmware volumes serve).
const std::vector<uint8_t> &BuiltInDefaults();

// The data of the factory's "StdDefaults" (a store image of the standard
// variables) and the attributes it is stored with.
const std::vector<uint8_t> &StandardDefaultsImage();
inline constexpr uint32_t kStdDefaultsAttributes = 0x3;  // NV|BS

// The variables of "StdDefaults", for documentation and tests.
struct DefaultVariable {
  const char16_t *name;
  uint32_t attributes;
  std::vector<uint8_t> data;
  const EFI_GUID *guid = nullptr;  // null: the global variable GUID
};
std::vector<DefaultVariable> StandardDefaults();

// A defaults image as a board's firmware volume holds it: a store image
// whose one record is "StdDefaults" holding Variables.
std::vector<uint8_t> DefaultsImage(const std::vector<DefaultVariable> &variables);

// An image of one empty area of AreaSize bytes, and an erased spare area
// after it when WithSpare; *Layout says where they are.
std::vector<uint8_t> BlankImage(uint64_t area_size, bool with_spare, AreaLayout *layout);

// A fresh image file: one area of AreaSize bytes with a complete firmware
// volume and the NVRAM file, an erased spare after it when WithSpare, and
// the store the driver's first boot (to the dxe phase, with Settings' mode,
// power cut and trace) leaves in it: the defaults rebuilt from the
// built-in image. The entry point's status is in *Status; on an error the
// image holds only the empty volume, unless the power was cut (*PowerLost,
// optional), when it is as the cut left it.
std::vector<uint8_t> FactoryImage(uint64_t area_size, bool with_spare, SessionSettings settings,
                                  EFI_STATUS *status, bool *power_lost);

}  // namespace cli
