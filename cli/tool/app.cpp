#include "cli/tool/app.h"

#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "cli/tool/command_line.h"
#include "cli/commands/commands.h"
#include "cli/tool/options.h"
#include "cli/service/passwords.h"
#include "cli/tool/tool.h"

namespace cli {

int Run(int argc, const char *const *argv, Streams streams) {
  Globals globals;
  OptionValues values;
  CLI::App app;
  BuildCommandLine(app, &globals, values, Scope::kCommandLine);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    streams.out << app.help();
    return kExitOk;
  } catch (const CLI::CallForAllHelp &) {
    streams.out << app.help("", CLI::AppFormatMode::All);
    return kExitOk;
  } catch (const CLI::CallForVersion &e) {
    streams.out << e.what() << "\n";
    return kExitOk;
  } catch (const CLI::ParseError &e) {
    Tool tool(streams, globals);
    std::optional<std::string> word = CommandWord(argc, argv);
    const Command *command = word ? FindCommand(*word) : nullptr;
    if (command != nullptr && GivenIn(*command, Scope::kCommandLine)) {
      tool.set_command(command->name);
      std::string line;
      for (int i = 1; i < argc; ++i) line += std::string(argv[i]) + " ";
      return tool.Usage(WithoutPassword(line, e.what()));
    }
    if (word) return tool.Usage(UnknownCommandMessage(*word, Scope::kCommandLine));
    return tool.Usage(
        "no command given: smmvar [OPTIONS] COMMAND ('smmvar help' lists the "
        "commands)");
  }
  globals.image_given = app.get_option("--image")->count() > 0;
  Tool tool(streams, globals);
  const Command *command = FindCommand(app.get_subcommands().front()->get_name());
  tool.set_command(command->name);
  if (std::optional<int> code = tool.Configure()) return *code;
  try {
    return tool.Run(*command, *values.at(command));
  } catch (const std::exception &e) {
    // A fault of the tool or the platform, never of the input: the image
    // was not written.
    streams.err << "error: internal: " << e.what() << " (the image is unchanged)\n";
    return kExitFailure;
  }
}

}  // namespace cli
