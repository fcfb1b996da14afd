// The variables of a running service as an efivarfs file system: a file
// "Name-guid" per variable (GUID in lower case) holding the 4 attribute
// bytes, little-endian, then the data. Each write() is one SetVariable of
// the attributes and data it carries, whatever the file offset; a write of
// an empty value (without EFI_VARIABLE_APPEND_WRITE) deletes the variable;
// a created file holds no variable until its first write, and a refused
// first write leaves no file behind; unlink deletes at once, open or not.
// A file unlinked while open goes on as efivarfs keeps it: it reads as
// empty, truncates as any file does, and refuses writes with EIO (it names
// no variable any more). The view knows it by the empty path.
// The immutable flag (chattr +i) is kept per file for the life of the
// mount; while it is set the file is neither written, truncated, opened
// for writing nor removed (EPERM). Files start without it.
// A file's times are those of its last write through the mount, else of
// the mount.
// Service statuses come back as the errno values Linux's efivarfs gives.
//
// The operations answer 0 or a negative errno, as FUSE callbacks do;
// mount_command.cpp hands them to libfuse. After every accepted change the
// flash is synced before the operation answers, so an acknowledged write
// is in the image file.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/service/session.h"

namespace cli {

// The errno Linux's efivarfs answers for a failed service call.
int ErrnoOfStatus(EFI_STATUS status);

class EfivarfsView {
 public:
  // Every request the view sends, with its status, when Trace is set.
  EfivarfsView(Session &session, std::function<void(const std::string &)> trace = {});

  int GetAttr(const std::string &path, struct stat *info);
  // The names in the root directory (without "." and "..").
  int ReadDir(const std::string &path, std::vector<std::string> *names);
  // ForWrite: the open may write or truncate.
  int Open(const std::string &path, bool for_write = false);
  int Create(const std::string &path);
  // Bytes read, or a negative errno.
  long Read(const std::string &path, char *buffer, size_t size, uint64_t offset);
  // Size, or a negative errno. The offset plays no part.
  long Write(const std::string &path, const char *buffer, size_t size);
  int Unlink(const std::string &path);
  // A truncation changes no variable (O_TRUNC opens succeed).
  int Truncate(const std::string &path);
  // The inode flags chattr and lsattr use (FS_IOC_GETFLAGS): only
  // FS_IMMUTABLE_FL; setting any other answers EOPNOTSUPP, as efivarfs does.
  int GetFlags(const std::string &path, uint32_t *flags);
  int SetFlags(const std::string &path, uint32_t flags);

  bool PowerLost() const { return session_.PowerLost(); }
  // Told one line for every refused write or deletion, with its reason,
  // and for every variable a compaction left out.
  void SetLog(std::function<void(const std::string &)> log) { log_ = std::move(log); }

 private:
  // The variable a path names, or false.
  bool Parse(const std::string &path, VariableId *id, std::string *file_name) const;
  EFI_STATUS Fetch(const VariableId &id, uint32_t *attributes, std::vector<uint8_t> *data);
  // After a change: the flash reaches the file.
  void Durable();
  // Why the service refused a write or a deletion, as `set` and `delete`
  // say it; empty when the tool cannot tell.
  std::string Reason(const VariableId &id, uint32_t attributes, const std::vector<uint8_t> &data,
                     EFI_STATUS status);
  void Trace(const std::string &request, EFI_STATUS status, const std::string &reason);
  bool Immutable(const std::string &file_name) const { return immutable_.count(file_name) != 0; }

  Session &session_;
  std::function<void(const std::string &)> trace_;
  std::function<void(const std::string &)> log_;
  // Logs what the last request refused or left out.
  void LogOutcome(const std::string &what, const VariableId &id, uint32_t attributes,
                  size_t size, EFI_STATUS status);
  // Files created and not yet written (no variable yet).
  std::set<std::string> pending_;
  // Files chattr made immutable, by file name.
  std::set<std::string> immutable_;
  struct timespec mounted_ {};
  std::map<std::string, struct timespec> written_;  // by file name
};

}  // namespace cli
