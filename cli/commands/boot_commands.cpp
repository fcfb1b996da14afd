// The steps of a boot that a shell session takes one by one: a lock
// request, ready-to-lock, the arming of the setup write guard, the exit of
// boot services, ENTER_RUNTIME and a power cycle.
#include "cli/commands/handlers.h"
#include "cli/service/reasons.h"
#include "cli/tool/status.h"
#include "cli/tool/tool.h"

namespace cli {
namespace {

int Step(Tool &tool, const std::string &command, EFI_STATUS status) {
  if (EFI_ERROR(status)) return tool.Fail(command, command, status);
  tool.Result({{"command", command}, {"status", StatusName(status)}}, command + ": done\n");
  return kExitOk;
}

}  // namespace

int LockCommand(Tool &tool, const VariableArgs &) {
  Session &session = tool.session();
  const VariableId *id = &tool.request().id;
  EFI_STATUS status = session.RequestLock(id->name, id->guid);
  if (EFI_ERROR(status))
    return tool.Fail("lock", "lock " + VariableText(*id), status,
                     LockRefusal(session, *id, status));
  tool.locks().push_back(*id);
  json object = ResultJson("lock", StatusName(status), *id);
  if (std::string note = LockNote(session, *id); !note.empty()) {
    object["notes"] = json::array({note});
    tool.Note(note);
  }
  tool.Result(object, "locked " + VariableText(*id) + "\n");
  return kExitOk;
}

int ReadyToLockCommand(Tool &tool) {
  return Step(tool, "ready-to-lock", tool.session().ReadyToLock());
}

int ReadyToBootCommand(Tool &tool) {
  return Step(tool, "ready-to-boot", tool.session().ReadyToBoot());
}

int ExitBootServicesCommand(Tool &tool) {
  return Step(tool, "exit-boot-services", tool.session().ExitBootServices());
}

int ArmWriteGuardCommand(Tool &tool) {
  return Step(tool, "arm-write-guard", tool.session().ArmWriteGuard());
}

int EnterRuntimeCommand(Tool &tool) {
  return Step(tool, "enter-runtime", tool.session().EnterRuntime());
}

int RebootCommand(Tool &tool) {
  tool.locks().clear();  // lock policies last for one boot
  return Step(tool, "reboot", tool.session().Reboot());
}

}  // namespace cli
