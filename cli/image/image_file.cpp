#include "cli/image/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cli/tool/output.h"

namespace cli {
namespace {

std::string Reason(const std::string &path) { return path + ": " + std::strerror(errno); }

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

const char *KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::string TooLarge(const std::string &path, uint64_t size, bool whole, const FileLimits &limits) {
  return path + ": " + std::to_string(size) + (whole ? " bytes" : " bytes or more") +
         ", larger than " + limits.too_large;
}

// The name a write replaces: the final target of a symlink, else Path.
std::string WriteTarget(const std::string &path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

}  // namespace

FileLimits ImageFileLimits() {
  return FileLimits{
      kMaximumImageSize,
      "the largest flash image the tool handles (" + Hex(kMaximumImageSize) + " bytes)", true};
}

bool FileExists(const std::string &path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

std::optional<std::vector<uint8_t>> ReadOpenFile(int fd, const std::string &path, FileError *error,
                                                 const FileLimits &limits) {
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    error->message = Reason(path);
    return std::nullopt;
  }
  if (limits.regular_only && !S_ISREG(info.st_mode)) {
    error->message = path + ": " + KindOf(info.st_mode) + ", not an image file";
    return std::nullopt;
  }
  if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > limits.max_size) {
    error->message = TooLarge(path, static_cast<uint64_t>(info.st_size), true, limits);
    return std::nullopt;
  }
  // A FIFO that was opened without waiting for its writer is read as it comes.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::vector<uint8_t> bytes;
  if (S_ISREG(info.st_mode)) bytes.reserve(static_cast<size_t>(info.st_size));
  uint8_t chunk[1 << 16];
  while (true) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error->message = Reason(path);
      return std::nullopt;
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
    // A file that grows while it is read, or a stream, stops at the limit.
    if (bytes.size() > limits.max_size) {
      error->message = TooLarge(path, bytes.size(), false, limits);
      return std::nullopt;
    }
  }
  return bytes;
}

std::optional<std::vector<uint8_t>> ReadWholeFile(const std::string &path, FileError *error,
                                                  const FileLimits &limits) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer: only a read that
  // accepts FIFOs may wait.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (limits.regular_only ? O_NONBLOCK : 0));
  if (fd < 0) {
    error->missing = errno == ENOENT;
    error->message = Reason(path);
    return std::nullopt;
  }
  std::optional<std::vector<uint8_t>> bytes = ReadOpenFile(fd, path, error, limits);
  ::close(fd);
  return bytes;
}

bool ReplaceFile(const std::string &name, std::span<const uint8_t> content, bool exclusive,
                 FileError *error) {
  const std::string path = WriteTarget(name);
  struct stat info;
  bool exists = ::stat(path.c_str(), &info) == 0;
  if (exists && exclusive) {
    errno = EEXIST;
    error->message = Reason(name);
    return false;
  }
  mode_t mask = ::umask(0);
  ::umask(mask);
  mode_t mode = exists ? (info.st_mode & 07777) : (0666 & ~mask);
  std::string temporary = path + ".XXXXXX";
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    const size_t slash = path.rfind('/');
    error->message = Reason(slash == std::string::npos ? "." : path.substr(0, slash + 1)) +
                     " (the directory of " + name + ")";
    return false;
  }
  // The new file keeps the old one's owner and group as well as its mode.
  if (exists && ::fchown(fd, info.st_uid, info.st_gid) != 0) {
    error->message = name + ": cannot keep its owner and group: " + std::strerror(errno);
    ::close(fd);
    ::unlink(temporary.c_str());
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
