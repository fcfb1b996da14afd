// Writes the man page or the bash completion script of smmvar, made from
// its command table, at build time: generate_docs man|bash FILE.
#include <fstream>
#include <iostream>
#include <string>

#include "cli/tool/docs.h"

int main(int argc, char **argv) {
  if (argc != 3 || (std::string(argv[1]) != "man" && std::string(argv[1]) != "bash")) {
    std::cerr << "usage: " << argv[0] << " man|bash FILE\n";
    return 2;
  }
  std::string text = std::string(argv[1]) == "man" ? cli::ManPage() : cli::BashCompletion();
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << argv[0] << ": cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
