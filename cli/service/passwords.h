// Setup-password requests: writes of the pseudo-variables under the
// password GUID, which the service carries out and never stores. Their
// data is a password: the tool shows neither it nor its size.
#pragma once

#include "cli/service/session.h"

namespace cli {

class Tool;

enum class PasswordRequest {
  kNone,     // not a pseudo-variable
  kCheck,    // "$SETUPPASSWD", "$SETUPPASSWDANY"
  kInstall,  // "$SETADMINPASSWD", "$SETUSERPASSWD"
};

PasswordRequest PasswordRequestOf(const VariableId &id);

// Whether a command line may carry a password: it names a pseudo-variable.
// Its parse errors then do not quote it.
bool MayHoldPassword(const std::string &line);
// Message, or a stand-in when Line may carry a password.
std::string WithoutPassword(const std::string &line, const std::string &message);

// Reports the service's answer to a password request; the exit status.
// PASSWORD_REQUEST_DONE is its success.
int PasswordResult(Tool &tool, const VariableId &id, PasswordRequest request, EFI_STATUS status);

}  // namespace cli
