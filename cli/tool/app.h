// The smmvar command line: global options, the commands, their output and
// exit statuses. main() is Run over the process's streams.
#pragma once

#include <iosfwd>

namespace cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;   // the service refused a request, or another failure
inline constexpr int kExitUsage = 2;     // the command line is wrong
inline constexpr int kExitImage = 3;     // unreadable or unrecognised image, left unchanged
inline constexpr int kExitPowerCut = 4;  // --cut-after struck

struct Streams {
  std::istream &in;
  std::ostream &out;
  std::ostream &err;
};

// Runs one command line (argv[0] is the program name) and answers the exit
// status. The image named by --image or $SMMVAR_IMAGE is read and written
// by path.
int Run(int argc, const char *const *argv, Streams streams);

}  // namespace cli
