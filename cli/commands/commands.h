// The tool's commands, in one table: the command line, the shell, the help
// texts, the man page, the completion and the rule that a command which
// only reads never writes the image all read it. A new command is one row
// in commands.cpp plus its handler and its options struct (handlers.h).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/tool/options.h"

namespace CLI {
class App;
}

namespace cli {

class Tool;

// Where a command may be given.
enum class Scope {
  kEverywhere,   // on the command line and in a shell session
  kCommandLine,  // on the command line only
  kShell,        // in a shell session only (steps of the one boot it runs)
};

struct Command {
  const char *name;
  const char *help;
  // One typical use, shown in the command's help and the man page.
  const char *example;
  Scope scope;
  // False for a command that only reads: the image file is never written
  // for it, and without one it reads the built-in factory image.
  bool writes;
  // False for a command that runs without booting the image (init, help).
  bool boots;
  // Declares the command's options and arguments into a fresh value of
  // the command's own options struct, which the parser then fills. Null
  // for a command without options (its value is NoOptions).
  std::unique_ptr<CommandOptions> (*options)(CLI::App *command) = nullptr;
  // Checks the arguments before the image is opened, and may complete the
  // options with what it parsed: an exit status when they are wrong. May
  // be null.
  std::optional<int> (*check)(Tool &tool, CommandOptions &options) = nullptr;
  int (*handler)(Tool &tool, const CommandOptions &options) = nullptr;
};

// The options values of a command line, one for each of its commands.
using OptionValues = std::map<const Command *, std::unique_ptr<CommandOptions>>;

// The row of the command Name, or null.
const Command *FindCommand(std::string_view name);

// Every row, in table order (the order of the help).
std::span<const Command> AllCommands();
// Whether the command may be given in Scope: kEverywhere ones and the
// scope's own.
bool GivenIn(const Command &command, Scope scope);

}  // namespace cli
