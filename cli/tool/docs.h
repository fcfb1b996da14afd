// The man page and the bash completion script, made at build time from the
// same command table and help texts the tool prints.
#pragma once

#include <string>

namespace cli {

// smmvar(1) in man(7) markup.
std::string ManPage();
// A bash completion script: commands, their options, the global options,
// and the values the tool knows (phases, GUID names, files and directories).
std::string BashCompletion();

}  // namespace cli
