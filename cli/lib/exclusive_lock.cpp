/*
 * Holds the lock through an open descriptor: it lasts until Release or the destructor closes fd_.
 * fd_ is set only once flock has succeeded, so a failed Acquire leaves nothing held.
 */
#include "cli/lib/exclusive_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cli {

bool ExclusiveLock::Acquire(const std::string &path, std::string *error) {
  // A lock held before is given up first, even if the new one then fails.
  Release();
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    *error = path + (errno == EWOULDBLOCK ? std::string(": in use by another smmvar run (locked)")
                                          : ": " + std::string(std::strerror(errno)));
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void ExclusiveLock::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace cli
