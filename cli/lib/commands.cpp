#include "cli/lib/commands.h"

#include <CLI/CLI.hpp>

#include "cli/lib/guids.h"
#include "cli/lib/handlers.h"
#include "cli/lib/tool.h"

namespace cli {
namespace {

// Gives a Tool member call the free-function form that the check column takes. LockCommand, whose
// row names this check, ignores its Args and takes the variable from tool.request(), so a handler
// written that way needs a check in its row.
std::optional<int> CheckVariable(Tool &tool, const Args &args) { return tool.PrepareVariable(args); }
// The counterpart for "set", which carries a value as well as a name. "delete" writes too but has
// no value, so its row uses CheckVariable instead.
std::optional<int> CheckWrite(Tool &tool, const Args &args) { return tool.PrepareWrite(args); }

const Command kCommands[] = {
    {"list", "List every visible variable with its attributes, size and store",
     Scope::kEverywhere, false, true, nullptr, nullptr, ListCommand},
    {"get", "Show a variable's value (hex dump) and attributes", Scope::kEverywhere, false, true,
     GetOptions, CheckVariable, GetCommand},
    {"set", "Write a variable through SetVariable", Scope::kEverywhere, true, true, SetOptions,
     CheckWrite, SetCommand},
    {"delete", "Delete a variable", Scope::kEverywhere, true, true, VariableOptions, CheckVariable,
     DeleteCommand},
    {"info", "QueryVariableInfo of both stores, area states, record and free space",
     Scope::kEverywhere, false, true, nullptr, nullptr, InfoCommand},
    {"compact", "Compact the main store now", Scope::kEverywhere, true, true, nullptr, nullptr,
     CompactCommand},
    {"check", "Check the image's health; exit status 0 only when consistent", Scope::kEverywhere,
     false, true, nullptr, nullptr, CheckCommand},
    {"export", "Write the variables into DIR as efivarfs files", Scope::kEverywhere, false, true,
     ExportOptions, nullptr, ExportCommand},
    {"import", "Make the store match an efivarfs directory", Scope::kEverywhere, true, true,
     ImportOptions, nullptr, ImportCommand},
    {"keys", "The Secure Boot mode and the key databases PK, KEK, db, dbx, dbt and dbr",
     Scope::kEverywhere, false, true, nullptr, nullptr, KeysCommand},
    {"enroll",
     "Write Secure Boot keys as authenticated writes: databases, then KEK, then PK; "
     "signed with --sign-key/--sign-cert",
     Scope::kEverywhere, true, true, EnrollOptions, nullptr, EnrollCommand},
    {"init", "Write a fresh image with the factory defaults", Scope::kCommandLine, true, false,
     InitOptions, nullptr, InitCommand},
    {"mount",
     "Mount the variables as an efivarfs file system on DIR (one boot; every write reaches the "
     "image before it returns)",
     Scope::kCommandLine, true, false, MountOptions, nullptr, MountCommand},
    {"diff", "Compare the variables of two images; exit status 0 equal, 1 different",
     Scope::kCommandLine, false, false, DiffOptions, nullptr, DiffCommand},
    {"shell",
     "Run commands from standard input, one a line, in one boot: the commands above, lock NAME "
     "[--guid G] (a lock policy for the rest of the boot), ready-to-lock, ready-to-boot, "
     "exit-boot-services, "
     "enter-runtime, reboot, quit",
     Scope::kCommandLine, true, true, nullptr, nullptr, ShellCommand},
    {"lock", "Lock a variable for the rest of the boot", Scope::kShell, true, true,
     VariableOptions, CheckVariable, LockCommand},
    {"ready-to-lock", "A boot step", Scope::kShell, true, true, nullptr, nullptr,
     ReadyToLockCommand},
    {"ready-to-boot", "A boot step", Scope::kShell, true, true, nullptr, nullptr,
     ReadyToBootCommand},
    {"exit-boot-services", "A boot step", Scope::kShell, true, true, nullptr, nullptr,
     ExitBootServicesCommand},
    {"enter-runtime", "A boot step", Scope::kShell, true, true, nullptr, nullptr,
     EnterRuntimeCommand},
    {"reboot", "A boot step", Scope::kShell, true, true, nullptr, nullptr, RebootCommand},
};

// A row for both scopes matches whichever is asked for, any other row only its own. "lock" is a
// shell row, so asking for kCommandLine gives false and "smmvar lock" gets no subcommand, while
// "list" passes in both.
bool GivenIn(const Command &command, Scope scope) {
  return command.scope == Scope::kEverywhere || command.scope == scope;
}

}  // namespace

// Shared by the rows of "delete" and "lock". NAME has no leading dashes, which makes it
// positional, and CLI11 rejects a line without it. ResetArgs does not mark guid as unset, so a
// missing --guid and an empty one both leave an empty string. The empty type name keeps CLI11 from
// printing a type label after NAME.
void VariableOptions(CLI::App *command, Args &args) {
  command->add_option("NAME", args.name, "Variable name")->required()->type_name("");
  command->add_option("--guid", args.guid,
                      "Vendor GUID: registry form or a name (" + GuidNames() +
                          "); default global (EFI_GLOBAL_VARIABLE)")
      ->type_name("GUID");
}

// Matches the exact name, case included, and answers null when there is none. Scope is not
// considered: "lock" is found from the command line too, which is why HelpCommand asks GivenIn as
// well before it prints anything.
const Command *FindCommand(std::string_view name) {
  for (const Command &command : kCommands)
    if (name == command.name) return &command;
  return nullptr;
}

void AddCommands(CLI::App &app, Args &args, Scope scope) {
  for (const Command &command : kCommands) {
    if (!GivenIn(command, scope)) continue;
    CLI::App *sub = app.add_subcommand(command.name, command.help);
    if (command.options != nullptr) command.options(sub, args);
  }
}

std::string CommandNames(Scope scope) {
  std::string names;
  for (const Command &command : kCommands) {
    if (!GivenIn(command, scope)) continue;
    if (!names.empty()) names += ' ';
    names += command.name;
  }
  return names;
}

}  // namespace cli
