/*
 * Publishes a live mount through a small text file whose path both sides derive from the image's
 * device and inode: Prepare fixes the path, Write fills the file, and MountHolding reads it back.
 */
#include "cli/mount/mount_record.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace cli {
namespace {

std::string RecordPath(dev_t device, ino_t inode) {
  std::error_code code;
  std::filesystem::path directory = std::filesystem::temp_directory_path(code);
  if (code) directory = "/tmp";
  return (directory / ("smmvar-mount-" + std::to_string(device) + "-" + std::to_string(inode)))
      .string();
}

// Signal 0 delivers nothing and only tests for the process; EPERM means it exists but may not be
// signalled. The pid must be positive because kill takes 0 and negative numbers as groups of
// processes.
bool Alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

void MountRecord::Prepare(const std::string &image, const std::string &directory) {
  // An earlier note goes first, while path_ still names it.
  Remove();
  struct stat info;
  if (::stat(image.c_str(), &info) != 0) return;
  std::error_code code;
  std::filesystem::path where = std::filesystem::absolute(directory, code);
  path_ = RecordPath(info.st_dev, info.st_ino);
  directory_ = code ? directory : where.lexically_normal().string();
}

void MountRecord::Write() {
  if (path_.empty()) return;
  std::ofstream(path_) << ::getpid() << "\n" << directory_ << "\n";
  written_ = true;
}

void MountRecord::Remove() {
  if (written_) ::unlink(path_.c_str());
  written_ = false;
}

std::optional<std::string> MountHolding(dev_t device, ino_t inode) {
  std::ifstream in(RecordPath(device, inode));
  pid_t pid = 0;
  std::string directory;
  // std::ws skips the newline after the pid, and getline keeps spaces in the directory. A missing,
  // incomplete or stale note counts as no mount.
  if (!(in >> pid) || !std::getline(in >> std::ws, directory) || !Alive(pid)) return std::nullopt;
  return "mounted on " + directory + " by process " + std::to_string(pid) +
         "; unmount it first (fusermount3 -u " + directory + ")";
}

}  // namespace cli
