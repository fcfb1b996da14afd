// The exclusive lock a long-lived writer (a mount) holds on an image file:
// an advisory flock(2) on the file, taken without waiting, so that a second
// writer is told at once that the image is in use.
#pragma once

#include <string>

namespace cli {

class ExclusiveLock {
 public:
  ExclusiveLock() = default;
  ~ExclusiveLock() { Release(); }
  ExclusiveLock(const ExclusiveLock &) = delete;
  ExclusiveLock &operator=(const ExclusiveLock &) = delete;

  // Opens Path and locks it. False and the reason ("nvram.img: in use by
  // another smmvar run (locked)") when it cannot be opened or is locked.
  bool Acquire(const std::string &path, std::string *error);
  void Release();

 private:
  int fd_ = -1;
};

}  // namespace cli
