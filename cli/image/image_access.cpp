#include "cli/image/image_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace cli {

std::optional<std::string> WhyNotWritable(const std::string &path) {
  char resolved[PATH_MAX];
  // The content is made beside the link's target, as the rewrite makes it.
  const std::string target = ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
  if (::access(target.c_str(), W_OK) != 0) {
    const int why = errno;
    if (why == EACCES || why == EPERM || why == EROFS)
      return path + ": read-only (" +
             (why == EROFS ? std::string("a read-only file system")
                           : "this user may not write it") +
             "); nothing was changed";
  }
  std::string directory = std::filesystem::path(target).parent_path().string();
  if (directory.empty()) directory = ".";
  if (::access(directory.c_str(), W_OK | X_OK) != 0)
    return directory + ": " + std::strerror(errno) + " (the directory of " + path +
           ", where its new content is made); nothing was changed";
  return std::nullopt;
}

}  // namespace cli
