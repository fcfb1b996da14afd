// The handler of each command and the options it declares. Each runs with
// the image open and booted (init and help excepted) and answers the exit
// status.
#pragma once

#include "cli/lib/args.h"

namespace CLI {
class App;
}

namespace cli {

class Tool;

// Commands that only read (read_commands.cpp).
int ListCommand(Tool &tool, const Args &args);
int GetCommand(Tool &tool, const Args &args);
int InfoCommand(Tool &tool, const Args &args);
int CheckCommand(Tool &tool, const Args &args);
int ExportCommand(Tool &tool, const Args &args);
void GetOptions(CLI::App *command, Args &args);
void ExportOptions(CLI::App *command, Args &args);

// The picture of the store (map_command.cpp).
int MapCommand(Tool &tool, const Args &args);
void MapOptions(CLI::App *command, Args &args);

// help [COMMAND] (command_line.cpp).
int HelpCommand(Tool &tool, const Args &args);
void HelpOptions(CLI::App *command, Args &args);

// Commands that change the store or the image (write_commands.cpp).
int SetCommand(Tool &tool, const Args &args);
int DeleteCommand(Tool &tool, const Args &args);
int CompactCommand(Tool &tool, const Args &args);
int ImportCommand(Tool &tool, const Args &args);
int InitCommand(Tool &tool, const Args &args);
void SetOptions(CLI::App *command, Args &args);
void ImportOptions(CLI::App *command, Args &args);
void InitOptions(CLI::App *command, Args &args);

// The shell and the boot steps it offers (shell.cpp, boot_commands.cpp).
int ShellCommand(Tool &tool, const Args &args);
int LockCommand(Tool &tool, const Args &args);
int ReadyToLockCommand(Tool &tool, const Args &args);
int ExitBootServicesCommand(Tool &tool, const Args &args);
int ArmWriteGuardCommand(Tool &tool, const Args &args);
int EnterRuntimeCommand(Tool &tool, const Args &args);
int RebootCommand(Tool &tool, const Args &args);

// Secure Boot (key_commands.cpp).
int KeysCommand(Tool &tool, const Args &args);
int EnrollCommand(Tool &tool, const Args &args);
void EnrollOptions(CLI::App *command, Args &args);
int ReadyToBootCommand(Tool &tool, const Args &args);

// The Linux tools' ways in: a mount, firmware JSON, image comparison
// (mount_command.cpp, import_command.cpp, firmware_json.cpp, image_diff.cpp).
int MountCommand(Tool &tool, const Args &args);
void MountOptions(CLI::App *command, Args &args);
int DiffCommand(Tool &tool, const Args &args);
int ExportJson(Tool &tool, const Args &args);  // export --json
void DiffOptions(CLI::App *command, Args &args);
// Firmware updates: the preserved variables into a new image, new areas
// (migrate_command.cpp).
int MigrateCommand(Tool &tool, const Args &args);
int InstallAreasCommand(Tool &tool, const Args &args);
void MigrateOptions(CLI::App *command, Args &args);
void InstallAreasOptions(CLI::App *command, Args &args);

// NAME and --guid, for every command about one variable.
void VariableOptions(CLI::App *command, Args &args);

}  // namespace cli
