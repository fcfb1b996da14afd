// The smmvar tool: reads and changes the variables of an NVRAM flash image
// through the real variable service booted over the image.
#include <cstdio>
#include <cstring>

static void Usage(FILE *out) {
  std::fputs(
      "usage: smmvar [--image PATH] COMMAND [ARGS]\n"
      "\n"
      "Reads and changes the variables of an NVRAM flash image through the\n"
      "variable service itself.\n"
      "\n"
      "commands: init, list, get, set, delete, info (not built yet)\n",
      out);
}

int main(int argc, char **argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    Usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  std::fprintf(stderr, "smmvar: %s: no such command yet\n", argv[1]);
  Usage(stderr);
  return 2;
}
