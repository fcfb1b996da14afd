#include "cli/tool/command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>

#include "cli/commands/handlers.h"
#include "cli/tool/tool.h"

#ifndef SMMVAR_VERSION
#define SMMVAR_VERSION "unknown"
#endif

namespace cli {
namespace {

const char kDescription[] =
    "Reads and changes the variables of an NVRAM flash image through the variable service\n"
    "itself: the driver boots over the image as its flash, and every request travels\n"
    "through the SMM communication buffer.";

const char kExitStatuses[] =
    "Exit status: 0 success; 1 the service refused a request (the image is then\n"
    "unchanged) or another failure, and for check an inconsistent store; 2 usage\n"
    "error; 3 unreadable, unrecognised or missing image (left unchanged); 4 power cut by\n"
    "--cut-after (the image is left as the cut left it).";

std::string Column(const std::string &left, const std::string &right) {
  std::string line = "  " + left;
  if (line.size() < 30)
    line.resize(30, ' ');
  else
    line += "\n" + std::string(30, ' ');
  return line + right + "\n";
}

std::string GlobalOptionsFooter() {
  std::string text = "Global options (before or after the command):\n";
  for (const GlobalOption &option : kGlobalOptions)
    text += Column(
        std::string(option.name) + (option.value_name ? std::string(" ") + option.value_name : ""),
        option.help);
  return text;
}

std::string ExampleFooter(const Command &command, Scope scope) {
  std::string example = command.example;
  // A shell line is the command line without the program name.
  if (scope == Scope::kShell && example.rfind("smmvar ", 0) == 0) example = example.substr(7);
  return "Example:\n  " + example + "\n";
}

// Damerau-Levenshtein distance (a swap of neighbours counts one).
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

const std::vector<GlobalOption> kGlobalOptions = {
    {"--image", "PATH", "The image file (default nvram.img, or $SMMVAR_IMAGE)", &Globals::image,
     nullptr, "SMMVAR_IMAGE"},
    {"--area", "OFFSET:SIZE[:SPARE_OFFSET]",
     "Where the areas lie in a larger image (default: the NVRAM volumes of a whole SPI dump or "
     "BIOS region, found by their NVRAM file)",
     &Globals::area},
    {"--reinit-area", nullptr,
     "Let --area (and migrate's --new-area) name a range that holds neither an NVRAM volume "
     "nor erased flash (another volume, another variable store): its content is lost",
     nullptr, &Globals::reinit_area},
    {"--mode", "N", "NvramModeFlags of the hand-off record (default 0)", &Globals::mode},
    {"--phase", "PHASE",
     "dxe (default), locked (after ready-to-lock), ready-to-boot (after it: the pre-boot phase "
     "has ended) or runtime (after exit of boot services and ENTER_RUNTIME)",
     &Globals::phase},
    {"--json", nullptr, "Machine-readable output: one JSON object per result", nullptr,
     &Globals::json},
    {"--cut-after", "N",
     "Cut the power in the Nth flash event (byte program or block erase) of the run; the "
     "image is kept as the cut left it",
     &Globals::cut_after},
    {"--verbose", nullptr,
     "Each request through the communication buffer, and its status, on stderr", nullptr,
     &Globals::verbose},
    {"--board", "FILE",
     "The board item service's settings for the run, as JSON: {\"items\": {ItemId: hex "
     "value}, \"refused\": [ItemId]}; without it the board has no item service",
     &Globals::board},
};

std::string VersionText() { return std::string("smmvar ") + SMMVAR_VERSION; }
std::string ToolDescription() { return kDescription; }
std::string ExitStatusText() { return kExitStatuses; }

CLI::Option *AddTextOption(CLI::App *command, const std::string &name,
                           std::optional<std::string> &value, const std::string &help) {
  return command->add_option_function<std::string>(
      name,
      [&value](const std::string &given) {
        value = given.empty() ? std::nullopt : std::optional<std::string>(given);
      },
      help);
}

CLI::Option *AddValueOption(CLI::App *command, const std::string &name,
                            std::optional<std::string> &value, const std::string &help) {
  return command->add_option_function<std::string>(
      name, [&value](const std::string &given) { value = given; }, help);
}

void BuildCommandLine(CLI::App &app, Globals *globals, OptionValues &values, Scope scope) {
  app.name("smmvar");
  if (scope == Scope::kCommandLine) {
    app.description(kDescription);
    app.footer(std::string(kExitStatuses) +
               "\n\n'smmvar help COMMAND' or 'smmvar COMMAND --help' tells more of a command.");
    app.fallthrough();
    app.set_version_flag("--version", VersionText(), "Print the version and exit");
    for (const GlobalOption &option : kGlobalOptions) {
      CLI::Option *added = option.flag != nullptr
                               ? app.add_flag(option.name, globals->*(option.flag), option.help)
                               : app.add_option(option.name, globals->*(option.text), option.help)
                                     ->type_name(option.value_name);
      if (option.env != nullptr) added->envname(option.env);
    }
  }
  app.require_subcommand(1);
  for (const Command &command : AllCommands()) {
    if (!GivenIn(command, scope)) continue;
    CLI::App *sub = app.add_subcommand(command.name, command.help);
    values[&command] =
        command.options != nullptr ? command.options(sub) : std::make_unique<NoOptions>();
    sub->footer((scope == Scope::kCommandLine ? GlobalOptionsFooter() + "\n" : std::string()) +
                ExampleFooter(command, scope));
  }
}

std::string HelpText(Scope scope, std::string_view command) {
  CLI::App app;
  Globals globals;
  OptionValues values;
  BuildCommandLine(app, &globals, values, scope);
  if (command.empty() && scope == Scope::kShell) {
    std::string text = "Commands of a shell session, one a line, all in one boot:\n";
    for (const Command &row : AllCommands())
      if (GivenIn(row, scope)) text += Column(row.name, row.help);
    return text + Column("quit", "End the session (as does the end of the input)") +
           "\n'help COMMAND' or 'COMMAND --help' tells more of a command.\n";
  }
  if (command.empty()) return app.help();
  return app.get_subcommand(std::string(command))->help(scope == Scope::kShell ? "" : "smmvar");
}

std::string ClosestCommand(std::string_view word, Scope scope) {
  std::string best;
  size_t best_distance = 3;  // at most two slips
  for (const Command &command : AllCommands()) {
    if (!GivenIn(command, scope)) continue;
    std::string_view name = command.name;
    size_t distance = EditDistance(word, name);
    if (word.size() >= 2 && name.substr(0, word.size()) == word) distance = 1;
    if (distance < best_distance && distance < std::max<size_t>(name.size(), 2)) {
      best = command.name;
      best_distance = distance;
    }
  }
  return best;
}

std::string UnknownCommandMessage(std::string_view word, Scope scope) {
  std::string closest = ClosestCommand(word, scope);
  std::string text = "unknown command '" + std::string(word) + "'";
  if (!closest.empty()) text += ": did you mean '" + closest + "'?";
  return text + (scope == Scope::kShell ? " ('help' lists the commands)"
                                        : " ('smmvar help' lists the commands)");
}

std::optional<std::string> CommandWord(int argc, const char *const *argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    if (word == "--") return i + 1 < argc ? std::optional<std::string>(argv[i + 1]) : std::nullopt;
    if (word.empty() || word[0] != '-') return std::string(word);
    for (const GlobalOption &option : kGlobalOptions)
      if (option.value_name != nullptr && word == option.name) ++i;  // its value follows
  }
  return std::nullopt;
}

void HelpOptions(CLI::App *command, HelpArgs &args) {
  AddTextOption(command, "COMMAND", args.topic, "The command (default: the whole tool)")
      ->type_name("");
}

int HelpCommand(Tool &tool, const HelpArgs &args) {
  Scope scope = tool.in_shell() ? Scope::kShell : Scope::kCommandLine;
  const std::string topic = args.topic.value_or("");
  if (!topic.empty()) {
    const Command *command = FindCommand(topic);
    if (command == nullptr || !GivenIn(*command, scope))
      return tool.Usage(UnknownCommandMessage(topic, scope));
  }
  tool.io().out << HelpText(scope, topic);
  return kExitOk;
}

}  // namespace cli
