// The volumes of a firmware image that its boot offers through the
// firmware-volume protocol, as the board's DXE core installs them (the
// volumes nested in files and sections, opened, included), and the
// board's defaults file among them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/service/session.h"
#include "platform/firmware_image.h"

namespace cli {

struct BootVolumes {
  std::vector<size_t> volumes;            // the image's volumes offered, in order
  std::optional<size_t> defaults_volume;  // the first that holds the defaults file
};

BootVolumes VolumesForBoot(const platform::FirmwareImage &image);

// Gives Settings the offered volumes; the built-in defaults volume stays
// only when the image holds no defaults file.
void OfferVolumes(const platform::FirmwareImage &image, const BootVolumes &volumes,
                  SessionSettings *settings);

// Where the boot took its defaults from, in words: the image's file and its
// volume, the built-in image, or the store's own "StdDefaults".
std::string DefaultsSourceText(const platform::FirmwareImage &image, const BootVolumes &volumes,
                               std::optional<int> read);
// "image", "built-in", "store", or "none" (the image's defaults file was
// read but held too little to take).
std::string DefaultsSourceName(const platform::FirmwareImage &image, const BootVolumes &volumes,
                               std::optional<int> read);

}  // namespace cli
