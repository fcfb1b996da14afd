#include "cli/service/passwords.h"

#include <cstring>

#include "cli/tool/board_names.h"
#include "cli/tool/output.h"
#include "cli/tool/status.h"
#include "cli/tool/tool.h"

namespace cli {
namespace {

std::string Refusal(PasswordRequest request, EFI_STATUS status) {
  switch (status) {
    case EFI_NOT_STARTED:
      return "password protection is off (byte 3208 of \"Setup\" is 0)";
    case EFI_SECURITY_VIOLATION:
      return request == PasswordRequest::kCheck
                 ? "wrong password; setup is locked"
                 : "setup is locked: a correct password check unlocks it";
    case EFI_ACCESS_DENIED:
      return "three failed checks: every check is refused until the next boot";
    case EFI_NOT_READY:
      return "no password is installed (a check of six zero bytes unlocks); setup is locked";
    case EFI_INVALID_PARAMETER:
      return request == PasswordRequest::kInstall ? "a password is 3 to 20 UTF-16 characters"
                                                  : std::string();
    case EFI_NOT_FOUND:
      return "there is no \"ZORUIBSetup\" to hold it (the setup browser creates it)";
    case EFI_WRITE_PROTECTED:
      return request == PasswordRequest::kCheck
                 ? "no password is installed: from ready-to-boot on nothing unlocks setup"
                 : "no password is installed: from ready-to-boot on none can be installed (the "
                   "setup browser installs the first)";
    case EFI_BAD_BUFFER_SIZE:
    case EFI_BUFFER_TOO_SMALL:
      return "\"ZORUIBSetup\" is not the setup browser's 81 bytes: no password is stored in it";
  }
  return {};
}

}  // namespace

PasswordRequest PasswordRequestOf(const VariableId &id) {
  if (std::memcmp(&id.guid, &kSetupPasswordGuid, sizeof id.guid) != 0)
    return PasswordRequest::kNone;
  if (id.name == u"$SETUPPASSWD" || id.name == u"$SETUPPASSWDANY") return PasswordRequest::kCheck;
  if (id.name == u"$SETADMINPASSWD" || id.name == u"$SETUSERPASSWD")
    return PasswordRequest::kInstall;
  return PasswordRequest::kNone;
}

bool MayHoldPassword(const std::string &line) {
  for (const char *name : {"$SETUPPASSWD", "$SETADMINPASSWD", "$SETUSERPASSWD"})
    if (line.find(name) != std::string::npos) return true;
  return false;
}

std::string WithoutPassword(const std::string &line, const std::string &message) {
  return MayHoldPassword(line)
             ? "the command does not parse (not shown: it names a password request)"
             : message;
}

int PasswordResult(Tool &tool, const VariableId &id, PasswordRequest request, EFI_STATUS status) {
  if (status != kPasswordRequestDone) {
    const std::string reason = tool.session().PowerLost() ? "" : Refusal(request, status);
    return tool.Fail("set", "set " + VariableText(id), status, reason);
  }
  // A stored password changed "ZORUIBSetup"; a check, the lock mailbox.
  tool.Keep();
  const std::string result =
      request == PasswordRequest::kCheck ? "password accepted" : "password stored";
  json object = ResultJson("set", StatusName(status), id);
  object["result"] = result;
  tool.Result(object, result + "\n");
  return kExitOk;
}

}  // namespace cli
