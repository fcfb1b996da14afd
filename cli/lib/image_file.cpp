#include "cli/lib/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cli {
namespace {

std::string Reason(const std::string &path) { return path + ": " + std::strerror(errno); }

// A write may take fewer bytes than offered, so each round goes on from done. A return of 0 counts
// as failure, which keeps the loop from spinning.
bool WriteAll(int fd, std::span<const uint8_t> content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

}  // namespace

bool FileExists(const std::string &path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

std::optional<std::vector<uint8_t>> ReadWholeFile(const std::string &path, FileError *error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error->missing = errno == ENOENT;
    error->message = Reason(path);
    return std::nullopt;
  }
  std::vector<uint8_t> bytes;
  uint8_t chunk[1 << 16];
  while (true) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error->message = Reason(path);
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  ::close(fd);
  return bytes;
}

bool ReplaceFile(const std::string &path, std::span<const uint8_t> content, bool exclusive,
                 FileError *error) {
  struct stat info;
  bool exists = ::stat(path.c_str(), &info) == 0;
  if (exists && exclusive) {
    errno = EEXIST;
    error->message = Reason(path);
    return false;
  }
  mode_t mask = ::umask(0);
  ::umask(mask);
  mode_t mode = exists ? (info.st_mode & 07777) : (0666 & ~mask);
  std::string temporary = path + ".XXXXXX";
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    error->message = Reason(temporary);
    return false;
  }
  bool ok = WriteAll(fd, content) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok && exclusive) {
    // link() fails when the name was taken meanwhile; the rename cannot.
    ok = ::link(temporary.c_str(), path.c_str()) == 0;
    if (!ok) error->message = Reason(path);
    ::unlink(temporary.c_str());
    return ok;
  }
  if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    error->message = Reason(path);
    ::unlink(temporary.c_str());
  }
  return ok;
}

}  // namespace cli
