// smmvar mount: the efivarfs view of one boot of the service over libfuse,
// holding the image's exclusive lock for as long as it is mounted.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <CLI/CLI.hpp>

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/commands/handlers.h"
#include "cli/image/image_file.h"
#include "cli/mount/mount.h"
#include "cli/mount/mount_record.h"
#include "cli/tool/tool.h"

namespace cli {
namespace {

EfivarfsView &View() { return *static_cast<EfivarfsView *>(fuse_get_context()->private_data); }

// The path libfuse hands over; a file unlinked while open comes without
// one (hard_remove), and the view knows it by the empty path.
std::string PathOf(const char *path) { return path == nullptr ? std::string() : path; }

// Runs one request; whatever throws answers EIO, and the mount goes on
// serving the next.
template <typename Function>
auto Guarded(Function function) -> decltype(function()) {
  try {
    return function();
  } catch (const std::exception &) {
    return -EIO;
  }
}

void *Init(struct fuse_conn_info *, struct fuse_config *config) {
  // Nothing is cached: every stat, lookup and read asks the service, and
  // each write() reaches it as one request.
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  config->direct_io = 1;
  config->kernel_cache = 0;
  // An unlink of an open file deletes the variable at once, as efivarfs
  // does, rather than hiding the file under another name until it closes.
  config->hard_remove = 1;
  return fuse_get_context()->private_data;
}

int GetAttr(const char *path, struct stat *info, struct fuse_file_info *) {
  return Guarded([&] { return View().GetAttr(PathOf(path), info); });
}

int ReadDir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
            enum fuse_readdir_flags) {
  return Guarded([&] {
    std::vector<std::string> names;
    if (int error = View().ReadDir(PathOf(path), &names)) return error;
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const std::string &name : names)
      fill(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
  });
}

bool ForWrite(const struct fuse_file_info *file) {
  return (file->flags & O_ACCMODE) != O_RDONLY || (file->flags & O_TRUNC) != 0;
}

int Open(const char *path, struct fuse_file_info *file) {
  file->direct_io = 1;
  return Guarded([&] { return View().Open(PathOf(path), ForWrite(file)); });
}

int Create(const char *path, mode_t, struct fuse_file_info *file) {
  file->direct_io = 1;
  return Guarded([&] { return View().Create(PathOf(path)); });
}

int Read(const char *path, char *buffer, size_t size, off_t offset, struct fuse_file_info *) {
  return Guarded([&] {
    return static_cast<int>(View().Read(PathOf(path), buffer, size, static_cast<uint64_t>(offset)));
  });
}

int Write(const char *path, const char *buffer, size_t size, off_t, struct fuse_file_info *) {
  int result = Guarded([&] { return static_cast<int>(View().Write(PathOf(path), buffer, size)); });
  // After a power cut (--cut-after) the flash takes nothing more: the
  // mount ends with the image as the cut left it.
  if (View().PowerLost()) fuse_exit(fuse_get_context()->fuse);
  return result;
}

int Unlink(const char *path) {
  return Guarded([&] { return View().Unlink(PathOf(path)); });
}

int Truncate(const char *path, off_t, struct fuse_file_info *) {
  return Guarded([&] { return View().Truncate(PathOf(path)); });
}

// Owners and modes are fixed; changing them is accepted and does nothing,
// so that tools which restore a file's mode after writing go on.
int Chmod(const char *path, mode_t, struct fuse_file_info *) {
  return Guarded([&] { return View().Open(PathOf(path)); });
}
int Chown(const char *path, uid_t, gid_t, struct fuse_file_info *) {
  return Guarded([&] { return View().Open(PathOf(path)); });
}
int Utimens(const char *path, const struct timespec[2], struct fuse_file_info *) {
  return Guarded([&] { return View().Open(PathOf(path)); });
}

// The inode flags chattr, lsattr and libefivar read and set. The kernel
// asks FS_IOC_FSGETXATTR before every change of flags (and xfs_io uses
// the FSXATTR pair): both forms carry the one flag the mount keeps,
// immutable.
int Ioctl(const char *path, int command, void *, struct fuse_file_info *, unsigned int,
          void *data) {
  return Guarded([&] {
    EfivarfsView &view = View();
    const std::string name = PathOf(path);
    uint32_t flags = 0;
    switch (static_cast<unsigned int>(command)) {
      case FS_IOC_GETFLAGS: {
        if (int error = view.GetFlags(name, &flags)) return error;
        // The kernel asks with room for an int, whatever the ioctl's
        // declared size (a long): an int's worth is written.
        std::memcpy(data, &flags, sizeof flags);
        return 0;
      }
      case FS_IOC_SETFLAGS:
        std::memcpy(&flags, data, sizeof flags);
        return view.SetFlags(name, flags);
      case FS_IOC_FSGETXATTR: {
        if (int error = view.GetFlags(name, &flags)) return error;
        struct fsxattr attributes;
        std::memset(&attributes, 0, sizeof attributes);
        if ((flags & FS_IMMUTABLE_FL) != 0) attributes.fsx_xflags = FS_XFLAG_IMMUTABLE;
        std::memcpy(data, &attributes, sizeof attributes);
        return 0;
      }
      case FS_IOC_FSSETXATTR: {
        struct fsxattr attributes;
        std::memcpy(&attributes, data, sizeof attributes);
        if ((attributes.fsx_xflags & ~static_cast<uint32_t>(FS_XFLAG_IMMUTABLE)) != 0 ||
            attributes.fsx_projid != 0 || attributes.fsx_extsize != 0 ||
            attributes.fsx_cowextsize != 0)
          return -EOPNOTSUPP;
        return view.SetFlags(name, (attributes.fsx_xflags & FS_XFLAG_IMMUTABLE) != 0
                                       ? static_cast<uint32_t>(FS_IMMUTABLE_FL)
                                       : 0u);
      }
    }
    return -ENOTTY;
  });
}

struct fuse_operations Operations() {
  struct fuse_operations operations;
  std::memset(&operations, 0, sizeof operations);
  operations.init = Init;
  operations.getattr = GetAttr;
  operations.readdir = ReadDir;
  operations.open = Open;
  operations.create = Create;
  operations.read = Read;
  operations.write = Write;
  operations.unlink = Unlink;
  operations.truncate = Truncate;
  operations.chmod = Chmod;
  operations.chown = Chown;
  operations.utimens = Utimens;
  operations.ioctl = Ioctl;
  return operations;
}

}  // namespace

void MountOptions(CLI::App *command, MountArgs &args) {
  command->add_option("DIR", args.dir, "The mount point (an existing directory)")
      ->required()
      ->type_name("");
  command->add_flag("--foreground", args.foreground,
                    "Stay in the foreground until unmounted (fusermount3 -u DIR, or a signal)");
  command->add_flag("--allow-other", args.allow_other,
                    "Let other users see the files, as efivarfs does (FUSE's allow_other; "
                    "the files' owner and modes are enforced; a user other than root needs "
                    "user_allow_other in /etc/fuse.conf)");
}

int MountCommand(Tool &tool, const MountArgs &args) {
  struct stat info;
  if (::stat(args.dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return tool.Error("mount", args.dir + ": not a directory", kExitFailure);
  if (std::optional<int> code = tool.OpenInPlace("mount")) return *code;
  Session &session = tool.session();
  if (session.PowerLost()) {
    tool.NotePowerCut(true);
    return kExitPowerCut;
  }
  std::function<void(const std::string &)> trace;
  if (tool.globals().verbose) trace = [&tool](const std::string &line) { tool.Note(line); };
  EfivarfsView view(session, trace);
  // Every refused request and every variable a compaction leaves out: on
  // standard error in the foreground, to syslog once in the background.
  bool background = !args.foreground;
  view.SetLog([&tool, &background](const std::string &line) {
    if (background) {
      ::syslog(LOG_WARNING, "%s", line.c_str());
    } else {
      tool.Note(line);
    }
  });

  std::vector<std::string> words = {"smmvar", "-o", "fsname=smmvar,subtype=efivarfs"};
  // Others see the files as efivarfs shows them (owned by the mount's
  // user, 0644): the kernel then checks the modes, so that another user
  // reads the variables and writes none.
  if (args.allow_other) words.insert(words.end(), {"-o", "allow_other,default_permissions"});
  std::vector<char *> argv;
  for (std::string &word : words) argv.push_back(word.data());
  struct fuse_args fuse_arguments = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  struct fuse_operations operations = Operations();
  struct fuse *fuse = fuse_new(&fuse_arguments, &operations, sizeof operations, &view);
  fuse_opt_free_args(&fuse_arguments);
  if (fuse == nullptr) return tool.Error("mount", "libfuse did not start", kExitFailure);
  // By its full name: the unmount at the end (a power cut's, too) comes
  // after the daemon moved to /.
  std::error_code code;
  const std::string mount_point =
      std::filesystem::absolute(args.dir, code).lexically_normal().string();
  if (fuse_mount(fuse, code ? args.dir.c_str() : mount_point.c_str()) != 0) {
    fuse_destroy(fuse);
    return tool.Error("mount",
                      "cannot mount " + args.dir +
                          ": FUSE is not usable here (/dev/fuse and fusermount3 are needed" +
                          (args.allow_other && ::getuid() != 0
                               ? "; --allow-other needs user_allow_other in /etc/fuse.conf)"
                               : ")"),
                      kExitFailure);
  }
  tool.Result({{"command", "mount"},
               {"status", "EFI_SUCCESS"},
               {"image", tool.globals().image},
               {"directory", args.dir},
               {"phase", PhaseName(session.CurrentPhase())}},
              "mounted " + tool.globals().image + " on " + args.dir + " (" +
                  PhaseName(session.CurrentPhase()) + " phase); unmount with fusermount3 -u " +
                  args.dir + "\n");
  tool.io().out.flush();
  MountRecord record;
  record.Prepare(tool.globals().image, args.dir);
  int status = kExitOk;
  if (fuse_daemonize(args.foreground ? 1 : 0) != 0) {
    status = tool.Error("mount", "could not go into the background", kExitFailure);
  } else {
    // Written once in the process that serves the mount (the one that
    // holds the lock after the daemon's fork).
    record.Write();
    struct fuse_session *fuse_session = fuse_get_session(fuse);
    fuse_set_signal_handlers(fuse_session);
    // One request at a time: the service runs to completion on each.
    if (fuse_loop(fuse) < 0) status = kExitFailure;
    fuse_remove_signal_handlers(fuse_session);
    record.Remove();
  }
  fuse_unmount(fuse);
  fuse_destroy(fuse);
  session.Sync();
  if (session.PowerLost()) {
    tool.NotePowerCut(true);
    return kExitPowerCut;
  }
  return status;
}

}  // namespace cli
