// The smmvar tool: reads and changes the variables of an NVRAM flash image
// through the real variable service booted over the image.
#include <iostream>

#include "cli/lib/app.h"

int main(int argc, char **argv) {
  std::ios::sync_with_stdio(false);
  int status = cli::Run(argc, argv, {std::cin, std::cout, std::cerr});
  std::cout.flush();
  return status;
}
