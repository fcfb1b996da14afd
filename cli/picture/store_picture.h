// The picture of an image's NVRAM areas that `map` draws: the main and the
// spare area with their states, and for the area that holds the store each
// record as a span coloured by what it is, the free space and the GUID
// table growing down from the top, with the live, garbage and free figures.
// As a text strip for the terminal or as an SVG document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/picture/store_map.h"

namespace cli {

struct AreaPicture {
  std::string which;    // "main", "spare"
  uint64_t offset = 0;  // in the image
  uint64_t size = 0;
  std::string state;  // "state 0xF0 in use", "no volume", ...
  bool holds_store = false;
};

// The whole image a store lives in, drawn above the areas: the flash
// regions and the volumes of the flash, the NVRAM areas among them.
struct LayoutSpan {
  std::string label;  // "BIOS region", "volume FFS2", ...
  uint64_t offset = 0;
  uint64_t size = 0;
  std::string role;  // "region", "volume", "main", "spare"
};

struct ImagePicture {
  uint64_t size = 0;
  std::vector<LayoutSpan> regions;
  std::vector<LayoutSpan> volumes;
};

struct StorePicture {
  std::optional<ImagePicture> image;  // when the file holds more than its areas
  std::string title;                  // the image
  std::vector<AreaPicture> areas;
  std::optional<StoreMap> store;  // of the area that holds the store
};

// A one-letter legend per kind, for the strip.
char RecordKindLetter(RecordKind kind);

std::string PictureText(const StorePicture &picture);
std::string PictureSvg(const StorePicture &picture);

}  // namespace cli
