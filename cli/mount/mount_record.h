// The note a mount leaves while it holds an image: which process holds the
// image's lock and where the variables are mounted, so that another run
// answers at once instead of waiting for a lock that lasts until the
// unmount. The note is a small file in the temporary directory named after
// the image's device and inode; it names a process, and counts only while
// that process lives.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace cli {

class MountRecord {
 public:
  MountRecord() = default;
  ~MountRecord() { Remove(); }
  MountRecord(const MountRecord &) = delete;
  MountRecord &operator=(const MountRecord &) = delete;

  // Takes the image's identity and the directory's full name while the
  // names still mean what they meant on the command line (a daemon
  // changes its directory to /).
  void Prepare(const std::string &image, const std::string &directory);
  // Notes that this process holds the image mounted.
  void Write();
  void Remove();

 private:
  std::string path_, directory_;
  bool written_ = false;
};

// "mounted on /abs/m by process 1234", when a live mount holds the image
// file of this device and inode.
std::optional<std::string> MountHolding(dev_t device, ino_t inode);

}  // namespace cli
