// The handler of each command, the struct of the options it takes, the
// function that declares them and the check of them that runs before the
// image is opened. Each handler runs with the image open and booted (init,
// mount, diff and help excepted) and answers the exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/image/areas.h"
#include "cli/tool/options.h"
#include "uefi/base.h"

namespace CLI {
class App;
}

namespace cli {

class Tool;

// NAME and --guid, for every command about one variable (get, set, delete,
// lock). The check puts the variable into the tool's request.
struct VariableArgs : CommandOptions {
  std::string name;
  std::optional<std::string> guid;
};
void VariableOptions(CLI::App *command, VariableArgs &args);
std::optional<int> CheckVariable(Tool &tool, VariableArgs &args);

// Commands that only read (read_commands.cpp).
struct GetArgs : VariableArgs {
  std::optional<std::string> out;
  bool raw = false;  // the bytes only, no decoding
};
int ListCommand(Tool &tool);
int GetCommand(Tool &tool, const GetArgs &args);
int InfoCommand(Tool &tool);
int CheckCommand(Tool &tool);
void GetOptions(CLI::App *command, GetArgs &args);

// DIR or --json FILE: export and import.
struct DirectoryOrJsonArgs : CommandOptions {
  std::optional<std::string> dir;
  std::optional<std::string> json_file;
};
struct ExportArgs : DirectoryOrJsonArgs {};
int ExportCommand(Tool &tool, const ExportArgs &args);
void ExportOptions(CLI::App *command, ExportArgs &args);
std::optional<int> CheckExport(Tool &tool, ExportArgs &args);

// The picture of the store (map_command.cpp).
struct MapArgs : CommandOptions {
  std::optional<std::string> svg;
};
int MapCommand(Tool &tool, const MapArgs &args);
void MapOptions(CLI::App *command, MapArgs &args);

// help [COMMAND] (command_line.cpp).
struct HelpArgs : CommandOptions {
  std::optional<std::string> topic;
};
int HelpCommand(Tool &tool, const HelpArgs &args);
void HelpOptions(CLI::App *command, HelpArgs &args);

// Commands that change the store or the image (write_commands.cpp). The
// check of set puts the variable, its attributes and its value into the
// tool's request.
struct SetArgs : VariableArgs {
  std::optional<std::string> attrs;
  std::optional<std::string> data_file, hex, string, utf16, u8, u16, u32, u64;
  bool append = false;
};
struct ImportArgs : DirectoryOrJsonArgs {
  bool no_delete = false;
  bool dry_run = false;
};
struct InitArgs : CommandOptions {
  std::optional<std::string> size;
  bool no_spare = false;
  bool force = false;
  std::optional<std::string> from_json;
  uint64_t area_size = 0;  // --size, or the default, once checked
};
int SetCommand(Tool &tool, const SetArgs &args);
int DeleteCommand(Tool &tool, const VariableArgs &args);
int CompactCommand(Tool &tool);
int ImportCommand(Tool &tool, const ImportArgs &args);
int InitCommand(Tool &tool, const InitArgs &args);
void SetOptions(CLI::App *command, SetArgs &args);
void ImportOptions(CLI::App *command, ImportArgs &args);
void InitOptions(CLI::App *command, InitArgs &args);
std::optional<int> CheckWrite(Tool &tool, SetArgs &args);
std::optional<int> CheckImport(Tool &tool, ImportArgs &args);
std::optional<int> CheckInit(Tool &tool, InitArgs &args);

// The shell and the boot steps it offers (shell.cpp, boot_commands.cpp).
int ShellCommand(Tool &tool);
int LockCommand(Tool &tool, const VariableArgs &args);
int ReadyToLockCommand(Tool &tool);
int ExitBootServicesCommand(Tool &tool);
int ArmWriteGuardCommand(Tool &tool);
int EnterRuntimeCommand(Tool &tool);
int RebootCommand(Tool &tool);

// Secure Boot (key_commands.cpp).
struct EnrollArgs : CommandOptions {
  std::optional<std::string> pk;
  std::vector<std::string> kek, db, dbx, dbt, dbr;
  bool microsoft = false;
  bool append = false;
  bool delete_pk = false;
  bool leave_deployed = false;
  std::optional<std::string> owner, sign_key, sign_cert;
  EFI_GUID owner_guid{};  // --owner once checked; all zero when not given
};
int KeysCommand(Tool &tool);
int EnrollCommand(Tool &tool, const EnrollArgs &args);
void EnrollOptions(CLI::App *command, EnrollArgs &args);
std::optional<int> CheckEnroll(Tool &tool, EnrollArgs &args);
int ReadyToBootCommand(Tool &tool);

// The Linux tools' ways in: a mount, firmware JSON, image comparison
// (mount_command.cpp, import_command.cpp, firmware_json.cpp, image_diff.cpp).
struct MountArgs : CommandOptions {
  std::string dir;
  bool foreground = false;
};
struct DiffArgs : CommandOptions {
  std::string image_a, image_b;
};
int MountCommand(Tool &tool, const MountArgs &args);
void MountOptions(CLI::App *command, MountArgs &args);
int DiffCommand(Tool &tool, const DiffArgs &args);
int ExportJson(Tool &tool, const ExportArgs &args);  // export --json
void DiffOptions(CLI::App *command, DiffArgs &args);

// Firmware updates: the preserved variables into a new image, new areas
// (migrate_command.cpp).
struct MigrateArgs : CommandOptions {
  std::string new_image;
  std::optional<std::string> new_area;
  std::optional<std::string> out;
  bool dry_run = false;
  bool write_back = false;
  std::optional<AreaLayout> new_layout;  // --new-area once checked
};
struct InstallAreasArgs : CommandOptions {
  std::string main_offset;
  std::optional<std::string> spare_offset;
  std::string size;
  // The three once checked.
  uint64_t main = 0;
  uint64_t area_size = 0;
  std::optional<uint64_t> spare;
};
int MigrateCommand(Tool &tool, const MigrateArgs &args);
int InstallAreasCommand(Tool &tool, const InstallAreasArgs &args);
void MigrateOptions(CLI::App *command, MigrateArgs &args);
void InstallAreasOptions(CLI::App *command, InstallAreasArgs &args);
std::optional<int> CheckMigrate(Tool &tool, MigrateArgs &args);
std::optional<int> CheckInstallAreas(Tool &tool, InstallAreasArgs &args);

}  // namespace cli
