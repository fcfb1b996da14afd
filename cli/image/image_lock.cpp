#include "cli/image/image_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "cli/mount/mount_record.h"

namespace cli {
namespace {

unsigned WaitSeconds() {
  const char *text = std::getenv("SMMVAR_LOCK_TIMEOUT");
  if (text == nullptr || *text == '\0') return kLockWaitSeconds;
  char *end = nullptr;
  unsigned long seconds = std::strtoul(text, &end, 10);
  return *end == '\0' ? static_cast<unsigned>(seconds) : kLockWaitSeconds;
}

}  // namespace

void ImageLock::Release() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor drops the lock
  fd_ = -1;
}

bool ImageLock::Lock(const std::string &path, bool exclusive, const std::function<void()> &waiting,
                     FileError *error) {
  Release();
  const int operation = exclusive ? LOCK_EX : LOCK_SH;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(WaitSeconds());
  bool told = false;
  while (true) {
    // O_NONBLOCK: a FIFO must not hold the open until a writer comes.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      error->missing = errno == ENOENT;
      error->message = path + ": " + std::strerror(errno);
      return false;
    }
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      // The read that follows names what the file is.
      fd_ = fd;
      return true;
    }
    while (::flock(fd, operation | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        error->message = path + ": cannot lock: " + std::strerror(errno);
        ::close(fd);
        return false;
      }
      // A mount holds the lock until it is unmounted: no use waiting.
      if (std::optional<std::string> mount = MountHolding(opened.st_dev, opened.st_ino)) {
        error->message = path + ": in use: " + *mount;
        ::close(fd);
        return false;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        error->message = path + ": in use by another run (gave up waiting for its lock after " +
                         std::to_string(WaitSeconds()) + " s)";
        ::close(fd);
        return false;
      }
      if (!told && waiting) waiting();
      told = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A writer that held the lock may have replaced the file: the lock
    // counts only while the name still leads to the file locked.
    struct stat named;
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino) {
      fd_ = fd;
      return true;
    }
    ::close(fd);
  }
}

std::optional<std::vector<uint8_t>> ImageLock::Acquire(const std::string &path, bool exclusive,
                                                       const std::function<void()> &waiting,
                                                       FileError *error) {
  if (!Lock(path, exclusive, waiting, error)) return std::nullopt;
  std::optional<std::vector<uint8_t>> bytes = ReadOpenFile(fd_, path, error, ImageFileLimits());
  if (!bytes) Release();
  return bytes;
}

bool ImageLock::Hold(const std::string &path, bool exclusive, const std::function<void()> &waiting,
                     FileError *error) {
  if (Lock(path, exclusive, waiting, error)) return true;
  return error->missing;
}

}  // namespace cli
