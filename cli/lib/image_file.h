// Image files: read whole, written whole and never half: a new content goes
// to a temporary file next to the image, which then replaces it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cli {

struct FileError {
  bool missing = false;  // the file does not exist
  std::string message;   // "nvram.img: No such file or directory"
};

// The file's bytes, or nullopt and the reason.
std::optional<std::vector<uint8_t>> ReadWholeFile(const std::string &path, FileError *error);

// Replaces (or, with Exclusive, creates: an existing file is an error) Path
// by Content through a temporary file in the same directory, flushed before
// the rename; an existing file's permissions are kept. False and the
// reason on failure; the old file is then unchanged.
bool ReplaceFile(const std::string &path, std::span<const uint8_t> content, bool exclusive,
                 FileError *error);

bool FileExists(const std::string &path);

}  // namespace cli
