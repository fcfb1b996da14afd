/*
 * Answers file operations on a flat directory by turning them into Get, Set and List calls on a
 * Session. Parse maps a path to a variable and one canonical file name, and that name keys the
 * pending, immutable and time tables. Create only marks a name as pending; the first accepted
 * Write takes the mark away, because the service then has the request. Write and Unlink send their
 * request, log the outcome, sync the session, trace, and then turn the status into an errno. File
 * contents are not cached here.
 */
#include "cli/mount/mount.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <linux/fs.h>

#include "cli/tool/attributes.h"
#include "cli/formats/efivarfs.h"
#include "cli/formats/key_lists.h"
#include "cli/service/reasons.h"
#include "cli/tool/output.h"
#include "cli/tool/status.h"

namespace cli {

// Gives positive values, which the callers negate. A status without a case of its own falls to
// EINVAL, so an unlisted failure cannot come back as 0 and pass for success.
int ErrnoOfStatus(EFI_STATUS status) {
  switch (status) {
    case EFI_SUCCESS:
      return 0;
    case EFI_INVALID_PARAMETER:
      return EINVAL;
    case EFI_OUT_OF_RESOURCES:
    case EFI_BUFFER_TOO_SMALL:
      return ENOSPC;
    case EFI_DEVICE_ERROR:
      return EIO;
    case EFI_WRITE_PROTECTED:
      return EROFS;
    case EFI_SECURITY_VIOLATION:
      return EACCES;
    case EFI_NOT_FOUND:
      return ENOENT;
    case EFI_ABORTED:
      return EINTR;
    default:
      return EINVAL;
  }
}

bool EfivarfsView::Parse(const std::string &path, VariableId *id, std::string *file_name) const {
  // The directory is flat: a name needs the leading slash and at least one character after it, and
  // a second slash is refused. "/" and the empty path therefore fail here, so a caller that
  // accepts them has to handle them itself.
  if (path.size() < 2 || path[0] != '/' || path.find('/', 1) != std::string::npos) return false;
  std::optional<VariableId> parsed = ParseEfivarfsFileName(path.substr(1));
  if (!parsed) return false;
  *id = *parsed;
  // The directory shows the GUID in lower case; any case finds the file.
  *file_name = EfivarfsFileName(*id);
  return !file_name->empty();
}

EFI_STATUS EfivarfsView::Fetch(const VariableId &id, uint32_t *attributes,
                               std::vector<uint8_t> *data) {
  return session_.Get(id.name, id.guid, attributes, data);
}

EfivarfsView::EfivarfsView(Session &session, std::function<void(const std::string &)> trace)
    : session_(session), trace_(std::move(trace)) {
  ::clock_gettime(CLOCK_REALTIME, &mounted_);
}

void EfivarfsView::Durable() { session_.Sync(); }

int EfivarfsView::GetAttr(const std::string &path, struct stat *info) {
  std::memset(info, 0, sizeof *info);
  info->st_uid = ::getuid();
  info->st_gid = ::getgid();
  info->st_atim = info->st_mtim = info->st_ctim = mounted_;
  if (path == "/") {
    info->st_mode = S_IFDIR | 0755;
    info->st_nlink = 2;
    return 0;
  }
  if (path.empty()) {  // unlinked while open
    info->st_mode = S_IFREG | 0644;
    info->st_nlink = 0;
    return 0;
  }
  VariableId id;
  std::string file_name;
  if (!Parse(path, &id, &file_name)) return -ENOENT;
  info->st_mode = S_IFREG | 0644;
  info->st_nlink = 1;
  if (auto written = written_.find(file_name); written != written_.end())
    info->st_atim = info->st_mtim = info->st_ctim = written->second;
  // A pending file is answered before Fetch, since no write has given the service its variable and
  // the lookup could turn a just created file into ENOENT. Its size stays at the 0 set by memset.
  if (pending_.count(file_name) != 0) return 0;
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  EFI_STATUS status = Fetch(id, &attributes, &data);
  if (EFI_ERROR(status)) return status == EFI_NOT_FOUND ? -ENOENT : -ErrnoOfStatus(status);
  // The 4 attribute bytes count as content: a 1-byte value gives a 5-byte file, matching what Read
  // hands out.
  info->st_size = static_cast<off_t>(4 + data.size());
  info->st_blksize = 4096;
  return 0;
}

int EfivarfsView::ReadDir(const std::string &path, std::vector<std::string> *names) {
  if (path != "/") return -ENOTDIR;
  std::vector<VariableId> variables;
  EFI_STATUS status = session_.List(&variables);
  if (EFI_ERROR(status)) return -ErrnoOfStatus(status);
  names->clear();
  for (const VariableId &id : variables) {
    std::string file_name = EfivarfsFileName(id);
    if (!file_name.empty()) names->push_back(file_name);
  }
  for (const std::string &file_name : pending_) names->push_back(file_name);
  return 0;
}

int EfivarfsView::Open(const std::string &path, bool for_write) {
  struct stat info;
  if (int error = GetAttr(path, &info)) return error;
  VariableId id;
  std::string file_name;
  if (for_write && Parse(path, &id, &file_name) && Immutable(file_name)) return -EPERM;
  return 0;
}

int EfivarfsView::Create(const std::string &path) {
  VariableId id;
  std::string file_name;
  if (!Parse(path, &id, &file_name)) return -EINVAL;
  struct stat info;
  // An existing variable must not be marked pending: Read would then show it as empty, and Unlink
  // would drop the mark without deleting anything in the service.
  if (GetAttr(path, &info) == 0) return 0;
  pending_.insert(file_name);
  ::clock_gettime(CLOCK_REALTIME, &written_[file_name]);
  return 0;
}

long EfivarfsView::Read(const std::string &path, char *buffer, size_t size, uint64_t offset) {
  if (path.empty()) return 0;  // unlinked while open: no variable, no bytes
  VariableId id;
  std::string file_name;
  if (!Parse(path, &id, &file_name)) return -ENOENT;
  if (pending_.count(file_name) != 0) return 0;
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  EFI_STATUS status = Fetch(id, &attributes, &data);
  if (EFI_ERROR(status)) return -ErrnoOfStatus(status);
  std::vector<uint8_t> bytes(4);
  // Lowest byte first: attributes 0x7 become 07 00 00 00, so offset 4 is the first data byte.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(attributes >> (8 * i));
  bytes.insert(bytes.end(), data.begin(), data.end());
  // Reading at or past the end gives 0 bytes. This must precede the subtraction below, which is
  // unsigned and would wrap.
  if (offset >= bytes.size()) return 0;
  size_t count = std::min<size_t>(size, bytes.size() - offset);
  std::memcpy(buffer, bytes.data() + offset, count);
  return static_cast<long>(count);
}

long EfivarfsView::Write(const std::string &path, const char *buffer, size_t size) {
  if (path.empty()) return -EIO;  // unlinked while open: it names no variable
  VariableId id;
  std::string file_name;
  if (!Parse(path, &id, &file_name)) return -ENOENT;
  // Answered without the refused helper, so a pending file that was made immutable stays pending.
  if (Immutable(file_name)) return -EPERM;
  // A created file whose first write is refused holds no variable: it
  // goes, as on efivarfs.
  auto refused = [&](int error) {
    // The time is dropped only together with the pending mark; a refused write to an existing
    // variable keeps the time it had.
    if (pending_.erase(file_name) != 0) written_.erase(file_name);
    return static_cast<long>(-error);
  };
  // Guards the four byte reads below and the data range starting at buffer + 4. Exactly 4 bytes
  // pass and give an empty value.
  if (size < 4) {
    Trace("write of " + VariableText(id) + " (" + Bytes(size) + ")", EFI_INVALID_PARAMETER,
          "a write starts with the 4 attribute bytes");
    return refused(EINVAL);
  }
  uint32_t attributes = 0;
  // The inner cast to uint8_t keeps a byte of 0x80 or above from being sign-extended into the
  // higher bits where char is signed.
  for (int i = 0; i < 4; ++i)
    attributes |= static_cast<uint32_t>(static_cast<uint8_t>(buffer[i])) << (8 * i);
  if ((attributes & ~kKnownAttributes) != 0) {
    Trace("write of " + VariableText(id), EFI_INVALID_PARAMETER,
          "unknown attribute bits in " + Hex(attributes));
    return refused(EINVAL);
  }
  std::vector<uint8_t> data(buffer + 4, buffer + size);
  EFI_STATUS status = session_.Set(id.name, id.guid, attributes, data);
  LogOutcome("write of", id, attributes, data.size(), status);
  // A cut leaves the flash as it struck; that too belongs in the file.
  Durable();
  if (trace_)
    Trace("SetVariable " + VariableText(id) + " " + AttributeText(attributes) + " " +
              Bytes(data.size()),
          status, EFI_ERROR(status) ? Reason(id, attributes, data, status) : "");
  if (EFI_ERROR(status)) {
    // Nothing to delete: efivarfs never answers a write with ENOENT.
    return refused(status == EFI_NOT_FOUND ? EINVAL : ErrnoOfStatus(status));
  }
  pending_.erase(file_name);
  ::clock_gettime(CLOCK_REALTIME, &written_[file_name]);
  return static_cast<long>(size);
}

int EfivarfsView::Unlink(const std::string &path) {
  VariableId id;
  std::string file_name;
  if (!Parse(path, &id, &file_name)) return -ENOENT;
  if (Immutable(file_name)) return -EPERM;
  written_.erase(file_name);
  // A pending file has no accepted write behind it, so removing the mark is the whole job and no
  // request or sync follows.
  if (pending_.erase(file_name) != 0) return 0;
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  EFI_STATUS status = Fetch(id, &attributes, &data);
  // The deletion is an empty value sent with the attributes just read. The append bit is masked
  // out because an empty append does not delete. If Fetch failed, its status goes on to the log
  // and the answer.
  if (!EFI_ERROR(status)) status = session_.Set(id.name, id.guid, attributes & ~kAppendWrite, {});
  LogOutcome("deletion of", id, attributes, 0, status);
  Durable();
  if (trace_)
    Trace("delete " + VariableText(id), status,
          EFI_ERROR(status) ? DeleteRefusal(session_, id, status, {}) : "");
  return EFI_ERROR(status) ? -ErrnoOfStatus(status) : 0;
}

void EfivarfsView::LogOutcome(const std::string &what, const VariableId &id, uint32_t attributes,
                              size_t size, EFI_STATUS status) {
  if (!log_) return;
  // Dropped variables are taken before the status is tested, so they are logged for accepted
  // requests too.
  for (const Session::DroppedVariable &dropped : session_.TakeDroppedVariables())
    log_("the compaction left out " + VariableText(dropped.id) + DropReason(dropped.for_name));
  if (!EFI_ERROR(status) || status == EFI_NOT_FOUND) return;
  std::string reason = WriteRefusal(session_, {id, attributes, size}, status, {});
  log_("refused the " + what + " " + VariableText(id) + ": " + DescribeStatus(status) +
       " (" + strerror(ErrnoOfStatus(status)) + ")" + (reason.empty() ? "" : ": " + reason));
}

int EfivarfsView::Truncate(const std::string &path) {
  if (path.empty()) return 0;
  struct stat info;
  if (int error = GetAttr(path, &info)) return error;
  VariableId id;
  std::string file_name;
  return Parse(path, &id, &file_name) && Immutable(file_name) ? -EPERM : 0;
}

int EfivarfsView::GetFlags(const std::string &path, uint32_t *flags) {
  *flags = 0;
  if (path.empty()) return 0;
  struct stat info;
  if (int error = GetAttr(path, &info)) return error;
  VariableId id;
  std::string file_name;
  if (Parse(path, &id, &file_name) && Immutable(file_name)) *flags = FS_IMMUTABLE_FL;
  return 0;
}

int EfivarfsView::SetFlags(const std::string &path, uint32_t flags) {
  // The flags are checked before the path, so an unsupported bit is refused even for an unlinked
  // file. What remains is the complete new set: 0 clears the immutable mark.
  if ((flags & ~static_cast<uint32_t>(FS_IMMUTABLE_FL)) != 0) return -EOPNOTSUPP;
  if (path.empty()) return 0;
  struct stat info;
  if (int error = GetAttr(path, &info)) return error;
  VariableId id;
  std::string file_name;
  if (!Parse(path, &id, &file_name)) return -ENOENT;
  if ((flags & FS_IMMUTABLE_FL) != 0)
    immutable_.insert(file_name);
  else
    immutable_.erase(file_name);
  return 0;
}

std::string EfivarfsView::Reason(const VariableId &id, uint32_t attributes,
                                 const std::vector<uint8_t> &data, EFI_STATUS status) {
  // After a power cut no reason is given. A security violation is explained from the full data,
  // other refusals from the size alone.
  if (session_.PowerLost()) return {};
  if (status == EFI_SECURITY_VIOLATION) return ExplainRefusal(session_, id, attributes, data);
  return WriteRefusal(session_, {id, attributes, data.size()}, status, {});
}

void EfivarfsView::Trace(const std::string &request, EFI_STATUS status,
                         const std::string &reason) {
  if (!trace_) return;
  trace_(request + ": " + DescribeStatus(status) + (reason.empty() ? "" : ": " + reason));
}

}  // namespace cli
