// The limits of the files a command reads besides the image: each is
// refused, before it is read whole, once it is larger than any real one of
// its kind can be, so that /dev/zero or a stray huge file fails at once.
#pragma once

#include <cstdint>

#include "cli/image/areas.h"
#include "cli/image/image_file.h"

namespace cli {

// A firmware JSON file of the largest area: every byte as two hex digits,
// with room to spare for names, GUIDs and layout.
inline constexpr uint64_t kMaximumJsonFileSize = 4 * kMaximumAreaSize + (1u << 20);
// A value, certificate, key, signature list or .auth file, and a board
// file: a variable holds at most 0xFFFF bytes; a MiB is far beyond any.
inline constexpr uint64_t kMaximumSmallFileSize = 1u << 20;

inline FileLimits JsonFileLimits() {
  return {kMaximumJsonFileSize, "a firmware JSON file of the largest area can be", false};
}
inline FileLimits SmallFileLimits(const char *kind) {
  return {kMaximumSmallFileSize, std::string("the largest ") + kind + " the tool reads (1 MiB)",
          false};
}

}  // namespace cli
