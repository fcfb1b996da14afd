// What the command line says, before any of it is checked: the global
// options and the options of every command, filled in by the parser.
#pragma once

#include <string>
#include <vector>

namespace cli {

// CLI11 leaves a string option untouched when it is not given; its initial
// value marks "not given" apart from "given empty" (--hex '').
inline constexpr const char *kUnset = "\x01";

struct Globals {
  std::string image = "nvram.img";
  bool image_given = false;  // by --image or $SMMVAR_IMAGE: never replaced by the built-in one
  std::string area;
  std::string mode = "0";
  std::string phase = "dxe";
  bool json = false;
  std::string cut_after;
  bool verbose = false;
  std::string board;
};

// The options of the commands; each command fills the fields it declares.
struct Args {
  std::string name;
  std::string guid;
  std::string attrs;
  std::string data_file, hex, string, utf16, u8, u16, u32, u64;
  bool append = false;
  std::string out;
  std::string size;
  bool no_spare = false;
  bool force = false;
  std::string dir;
  bool no_delete = false;
  std::string pk;
  std::vector<std::string> kek, db, dbx, dbt, dbr;
  bool microsoft = false, delete_pk = false;
  std::string owner, sign_key, sign_cert;
  bool raw = false;   // get: the bytes only, no decoding
  std::string svg;    // map: the SVG file
  std::string topic;  // help: the command
  bool foreground = false;  // mount
  bool dry_run = false;     // import, migrate
  std::string json_file;    // export --json, import --json
  std::string from_json;    // init --from-json
  std::string image_a, image_b;  // diff
  // migrate and install-areas
  std::string new_image, new_area, main_offset, spare_offset;
  bool write_back = false;
};

// Args as before parsing: the optional strings marked unset.
inline void ResetArgs(Args &args) {
  args = Args{};
  for (std::string *value : {&args.size, &args.spare_offset, &args.attrs, &args.data_file, &args.hex, &args.string,
                             &args.utf16, &args.u8, &args.u16, &args.u32, &args.u64})
    *value = kUnset;
}

}  // namespace cli
