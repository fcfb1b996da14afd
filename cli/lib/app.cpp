#include "cli/lib/app.h"

#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "cli/lib/args.h"
#include "cli/lib/commands.h"
#include "cli/lib/tool.h"

namespace cli {
namespace {

const char kExitStatuses[] =
    "Exit status: 0 success; 1 the service refused a request (the image is then\n"
    "unchanged) or another failure, and for check an inconsistent store; 2 usage\n"
    "error; 3 unreadable or unrecognised image (left unchanged); 4 power cut by\n"
    "--cut-after (the image is left as the cut left it).";

void AddGlobalOptions(CLI::App &app, Globals &globals) {
  app.add_option("--image", globals.image, "The image file (default nvram.img, or $SMMVAR_IMAGE)")
      ->envname("SMMVAR_IMAGE")
      ->type_name("PATH");
  app.add_option("--area", globals.area,
                 "Where the areas lie in a larger image (a whole SPI dump)")
      ->type_name("OFFSET:SIZE[:SPARE_OFFSET]");
  app.add_option("--mode", globals.mode, "NvramModeFlags of the hand-off record (default 0)")
      ->type_name("N");
  app.add_option("--phase", globals.phase,
                 "dxe (default), locked (after ready-to-lock), ready-to-boot (after it: the "
                 "pre-boot phase has ended) or runtime (after exit of boot services and "
                 "ENTER_RUNTIME)")
      ->type_name("PHASE");
  app.add_flag("--json", globals.json, "Machine-readable output: one JSON object per result");
  app.add_option("--cut-after", globals.cut_after,
                 "Cut the power in the Nth flash event (byte program or block erase) of the run; "
                 "the image is kept as the cut left it")
      ->type_name("N");
  app.add_flag("--verbose", globals.verbose,
               "Each request through the communication buffer, and its status, on stderr");
}

}  // namespace

int Run(int argc, const char *const *argv, Streams streams) {
  Globals globals;
  Args args;
  ResetArgs(args);
  CLI::App app{
      "Reads and changes the variables of an NVRAM flash image through the variable service\n"
      "itself: the driver boots over the image as its flash, and every request travels\n"
      "through the SMM communication buffer.",
      "smmvar"};
  app.fallthrough();
  app.footer(kExitStatuses);
  app.require_subcommand(1);
  AddGlobalOptions(app, globals);
  AddCommands(app, args, Scope::kCommandLine);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    streams.out << app.help();
    return kExitOk;
  } catch (const CLI::CallForAllHelp &) {
    streams.out << app.help("", CLI::AppFormatMode::All);
    return kExitOk;
  } catch (const CLI::ParseError &e) {
    return Tool(streams, globals).Usage(e.what());
  }
  Tool tool(streams, globals);
  if (std::optional<int> code = tool.Configure()) return *code;
  const Command *command = FindCommand(app.get_subcommands().front()->get_name());
  try {
    return tool.Run(*command, args);
  } catch (const std::exception &e) {
    // A fault of the tool or the platform, never of the input: the image
    // was not written.
    streams.err << "error: internal: " << e.what() << " (the image is unchanged)\n";
    return kExitFailure;
  }
}

}  // namespace cli
