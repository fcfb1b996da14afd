// The lock on an image file for the length of a run: exclusive for a
// command that may write the image, shared for one that only reads, so
// that two writers never both read the same content and each replace the
// file with their own copy of it. The lock is an advisory flock(2) on the
// image (the link's target for a symlink); a writer replaces the file by a
// rename, so a run that waited checks that the name still leads to the
// file it locked, and locks the new one when it does not.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/image/image_file.h"

namespace cli {

// How long a run waits for another run's lock before it gives up, unless
// $SMMVAR_LOCK_TIMEOUT gives another number of seconds.
inline constexpr unsigned kLockWaitSeconds = 30;

class ImageLock {
 public:
  ImageLock() = default;
  ~ImageLock() { Release(); }
  ImageLock(const ImageLock &) = delete;
  ImageLock &operator=(const ImageLock &) = delete;

  // Opens Path as an image file (a regular file of at most kMaximumImageSize
  // bytes, checked before anything is read), takes the lock and reads the
  // content. Waiting tells once that the lock is held by another run.
  // Nullopt and the reason when the file cannot be opened, is refused, or
  // the lock is not granted in time.
  std::optional<std::vector<uint8_t>> Acquire(const std::string &path, bool exclusive,
                                              const std::function<void()> &waiting,
                                              FileError *error);
  // Takes the lock on Path without reading it; true when Path does not exist.
  bool Hold(const std::string &path, bool exclusive, const std::function<void()> &waiting,
            FileError *error);
  void Release();

 private:
  bool Lock(const std::string &path, bool exclusive, const std::function<void()> &waiting,
            FileError *error);
  int fd_ = -1;
};

}  // namespace cli
