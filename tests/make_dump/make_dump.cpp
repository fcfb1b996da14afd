// Writes a generated firmware dump: make_dump VARIANT FILE (see
// tests/fixture/firmware_dump.h for the variants); make_dump --list names
// them.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/fixture/firmware_dump.h"

// Turns a variant name into options, the options into a dump held in memory, and that into a file,
// then prints the dump's layout to stdout. Exits with 2 for bad arguments or an unknown variant, 1
// when the output stream has failed.
int main(int argc, char **argv) {
  if (argc == 2 && std::string(argv[1]) == "--list") {
    for (const std::string &name : fixture::DumpVariantNames()) std::cout << name << "\n";
    return 0;
  }
  if (argc != 3) {
    std::cerr << "usage: make_dump VARIANT FILE | --list\n";
    return 2;
  }
  std::optional<fixture::DumpOptions> options = fixture::DumpVariant(argv[1]);
  if (!options) {
    std::cerr << "make_dump: no variant '" << argv[1] << "'\n";
    return 2;
  }
  fixture::Dump dump = fixture::BuildDump(*options);
  // Opened only once the variant is known, since opening truncates an existing file.
  std::ofstream out(argv[2], std::ios::binary);
  out.write(reinterpret_cast<const char *>(dump.bytes.data()),
            static_cast<std::streamsize>(dump.bytes.size()));
  // A failed open also shows here, because write() on a failed stream does nothing.
  if (!out) {
    std::cerr << "make_dump: cannot write " << argv[2] << "\n";
    return 1;
  }
  // std::hex stays set on the stream, so it covers all three numbers.
  std::cout << "main 0x" << std::hex << dump.main_offset << " spare 0x" << dump.spare_offset
            << " size 0x" << dump.area_size << "\n";
  return 0;
}
