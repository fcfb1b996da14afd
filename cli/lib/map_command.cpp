// map: the picture of the areas and their records.
#include <CLI/CLI.hpp>

#include "cli/lib/handlers.h"
#include "cli/lib/tool.h"

namespace cli {

void MapOptions(CLI::App *command, Args &args) {
  command->add_option("--svg", args.svg, "Write the picture as an SVG file ('-': standard output)")
      ->type_name("FILE");
}

int MapCommand(Tool &tool, const Args &args) { return kExitOk; }

}  // namespace cli
