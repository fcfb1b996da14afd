#include "cli/tool/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "cli/image/image_file.h"
#include "cli/tool/tool.h"

namespace cli {
namespace {

std::string Reason(const std::string &path) { return path + ": " + std::strerror(errno); }

// A device or FIFO takes the bytes as they are: it cannot be replaced by a
// temporary file (and must not be, under /dev).
bool WriteInPlace(const std::string &path, std::span<const uint8_t> content, std::string *error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = Reason(path);
    return false;
  }
  size_t done = 0;
  while (done < content.size()) {
    ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      if (wrote == 0) errno = EIO;
      *error = Reason(path);
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  if (::close(fd) != 0) {
    *error = Reason(path);
    return false;
  }
  return true;
}

}  // namespace

bool SameFile(const std::string &a, const std::string &b) {
  struct stat first, second;
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::optional<int> WriteOutput(Tool &tool, const std::string &command, const std::string &path,
                               std::span<const uint8_t> content) {
  if (path == "-") {
    std::ostream &out = tool.io().out;
    out.write(reinterpret_cast<const char *>(content.data()),
              static_cast<std::streamsize>(content.size()));
    out.flush();
    if (out) return std::nullopt;
    out.clear();
    return tool.Error(command, "standard output: the write failed", kExitFailure);
  }
  if (SameFile(path, tool.globals().image))
    return tool.Error(command,
                      path + " is the image " + tool.globals().image +
                          ": the output would overwrite it; name another file",
                      kExitFailure);
  struct stat info;
  std::string error;
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    if (!WriteInPlace(path, content, &error)) return tool.Error(command, error, kExitFailure);
    return std::nullopt;
  }
  FileError file_error;
  if (!ReplaceFile(path, content, false, &file_error))
    return tool.Error(command, file_error.message, kExitFailure);
  return std::nullopt;
}

std::optional<int> WriteOutput(Tool &tool, const std::string &command, const std::string &path,
                               const std::string &text) {
  return WriteOutput(
      tool, command, path,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
}

}  // namespace cli
