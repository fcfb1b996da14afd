// The tool run in this process as its command line would run it, with its
// standard input empty and its output kept.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "cli/tool/app.h"

namespace test_support {

struct ToolOutcome {
  int status;
  std::string out, err;
};

inline ToolOutcome RunTool(const std::vector<std::string> &args) {
  std::vector<const char *> argv{"smmvar"};
  for (const std::string &arg : args) argv.push_back(arg.c_str());
  std::istringstream in;
  std::ostringstream out, err;
  int status = cli::Run(static_cast<int>(argv.size()), argv.data(), {in, out, err});
  return {status, out.str(), err.str()};
}

}  // namespace test_support
