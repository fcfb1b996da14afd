// The smmvar tool: reads and changes the variables of an NVRAM flash image
// through the real variable service booted over the image.
#include <iostream>

#include "cli/tool/app.h"

int main(int argc, char **argv) {
  std::ios::sync_with_stdio(false);
  int status = cli::Run(argc, argv, {std::cin, std::cout, std::cerr});
  // Output that never arrived (a full disk, a closed pipe) is a failure,
  // not a result.
  std::cout.flush();
  if (!std::cout && status == cli::kExitOk) {
    std::cerr << "error: standard output: the write failed\n";
    return cli::kExitFailure;
  }
  return status;
}
