// What the command line says, before any of it is checked: the global
// options, and the base of the options every command declares for itself
// (each command's own struct is beside its handler, handlers.h).
#pragma once

#include <optional>
#include <string>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace cli {

struct Globals {
  std::string image = "nvram.img";
  bool image_given = false;  // by --image or $SMMVAR_IMAGE: never replaced by the built-in one
  std::string area;
  bool reinit_area = false;  // --area may name a range that holds something else
  std::string mode = "0";
  std::string phase = "dxe";
  bool json = false;
  std::string cut_after;
  bool verbose = false;
  std::string board;
};

// The options of one command, filled in by the parser. A command's own
// struct derives from it; the command table hands the command's check and
// handler their own struct, typed.
struct CommandOptions {
  virtual ~CommandOptions() = default;
};

// The options of a command that declares none.
struct NoOptions : CommandOptions {};

// An option of text that may be left out. An empty value given to it is
// taken as not given (--guid '' is the default GUID, --out '' no file).
CLI::Option *AddTextOption(CLI::App *command, const std::string &name,
                           std::optional<std::string> &value, const std::string &help);
// An option whose empty value is a value (--hex '' is zero bytes, --attrs ''
// and --size '' are wrong).
CLI::Option *AddValueOption(CLI::App *command, const std::string &name,
                            std::optional<std::string> &value, const std::string &help);

}  // namespace cli
