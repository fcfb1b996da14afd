// Image files: read whole, written whole and never half: a new content goes
// to a temporary file next to the image (next to the link's target when
// the name is a symlink), which then replaces it with the old file's owner,
// group and mode.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cli {

// The largest image file the tool reads: a 64 MiB (512 Mbit) flash part,
// the largest that holds a board's firmware with its NVRAM areas.
inline constexpr uint64_t kMaximumImageSize = uint64_t{64} << 20;

struct FileError {
  bool missing = false;  // the file does not exist
  std::string message;   // "nvram.img: No such file or directory"
};

// What a read accepts; a file outside it is refused before it is read.
struct FileLimits {
  uint64_t max_size = UINT64_MAX;
  // What a larger file is said to exceed: "the largest ... (0x4000000 bytes)".
  std::string too_large;
  // Refuse FIFOs, devices and directories (without blocking on a FIFO).
  bool regular_only = false;
};

// The limits of an image file: regular, at most kMaximumImageSize bytes.
FileLimits ImageFileLimits();

// The file's bytes, or nullopt and the reason.
std::optional<std::vector<uint8_t>> ReadWholeFile(const std::string &path, FileError *error,
                                                  const FileLimits &limits = {});
// The same for a file open for reading at its start (the file stays open).
std::optional<std::vector<uint8_t>> ReadOpenFile(int fd, const std::string &path, FileError *error,
                                                 const FileLimits &limits);

// Replaces (or, with Exclusive, creates: an existing file is an error) Path
// by Content through a temporary file in the same directory, flushed before
// the rename; an existing file's permissions are kept. A symlink is written
// through: its target is replaced and the link stays. False and the reason
// on failure; the old file is then unchanged.
bool ReplaceFile(const std::string &path, std::span<const uint8_t> content, bool exclusive,
                 FileError *error);

bool FileExists(const std::string &path);

}  // namespace cli
