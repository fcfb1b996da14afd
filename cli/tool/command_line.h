// The tool's command line, built from the command table and the global
// options: the parser, the help texts, the man page and the completion
// script are all made from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/tool/options.h"

namespace CLI {
class App;
}

namespace cli {

// "smmvar 0.1.0".
std::string VersionText();
// What the tool does, and what its exit statuses mean, as the help says it.
std::string ToolDescription();
std::string ExitStatusText();

struct GlobalOption {
  const char *name;        // "--image"
  const char *value_name;  // "PATH"; null for a flag
  const char *help;
  std::string Globals::*text = nullptr;  // where an option's value goes
  bool Globals::*flag = nullptr;         // where a flag goes
  const char *env = nullptr;             // the environment variable that also sets it
};
extern const std::vector<GlobalOption> kGlobalOptions;

// The command line of Scope into App: for kCommandLine the description,
// --version, the global options (bound to Globals, which must then be
// given) and the commands; for kShell the commands a session line takes.
// Every command's help ends with the global options and its example. Each
// command's options are bound to a value of its own struct in Values.
void BuildCommandLine(CLI::App &app, Globals *globals, OptionValues &values, Scope scope);

// The help of the whole tool (empty Command) or of one command, as --help
// prints it.
std::string HelpText(Scope scope, std::string_view command);

// The known command closest to Word (a typing slip or a prefix), or empty.
std::string ClosestCommand(std::string_view word, Scope scope);
// "unknown command 'lsit': did you mean 'list'? ('smmvar help' lists the commands)".
std::string UnknownCommandMessage(std::string_view word, Scope scope);

// The first word of the command line that is neither a global option nor
// its value: the command the user meant, or nullopt when there is none.
std::optional<std::string> CommandWord(int argc, const char *const *argv);

}  // namespace cli
