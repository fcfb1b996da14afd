// The tool's commands, in one table: the command line, the shell and the
// rule that a command which only reads never writes the image all read it.
// A new command is one row here plus its handler.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/lib/args.h"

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
  Scope scope;
  // False for a command that only reads: the image file is never written
  // for it, and without one it reads the built-in factory image.
  bool writes;
  // False for a command that runs without booting the image (init).
  bool boots;
  // Declares the command's options and arguments into Args.
  void (*options)(CLI::App *command, Args &args);
  // Checks the arguments before the image is opened: an exit status when
  // they are wrong. May be null.
  std::optional<int> (*check)(Tool &tool, const Args &args);
  int (*handler)(Tool &tool, const Args &args);
};

// The row of the command Name, or null.
const Command *FindCommand(std::string_view name);

// Adds the commands given in Scope (kEverywhere and the scope's own) to App,
// in table order, their options bound to Args.
void AddCommands(CLI::App &app, Args &args, Scope scope);

// The names of the commands given in Scope, in table order, joined by
// spaces.
std::string CommandNames(Scope scope);

}  // namespace cli
