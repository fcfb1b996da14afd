#include "cli/commands/commands.h"

#include <CLI/CLI.hpp>

#include <type_traits>

#include "cli/tool/guids.h"
#include "cli/commands/handlers.h"
#include "cli/tool/tool.h"

namespace cli {
namespace {

// The options struct a command's function takes.
template <typename Function>
struct OptionsOf;
template <typename Options>
struct OptionsOf<void (*)(CLI::App *, Options &)> {
  using type = Options;
};
template <typename Options>
struct OptionsOf<std::optional<int> (*)(Tool &, Options &)> {
  using type = Options;
};
template <typename Options>
struct OptionsOf<int (*)(Tool &, const Options &)> {
  using type = Options;
};

// The row's slots over a command's typed functions. A row whose slots take
// different structs is a fault of the table: the cast throws, and the tool
// reports an internal error.
template <auto Declare>
std::unique_ptr<CommandOptions> Declared(CLI::App *command) {
  auto options = std::make_unique<typename OptionsOf<decltype(Declare)>::type>();
  Declare(command, *options);
  return options;
}

template <auto Check>
std::optional<int> Checked(Tool &tool, CommandOptions &options) {
  return Check(tool, dynamic_cast<typename OptionsOf<decltype(Check)>::type &>(options));
}

template <auto Handler>
int Handled(Tool &tool, const CommandOptions &options) {
  if constexpr (std::is_invocable_v<decltype(Handler), Tool &>) {
    return Handler(tool);
  } else {
    return Handler(tool,
                   dynamic_cast<const typename OptionsOf<decltype(Handler)>::type &>(options));
  }
}

const Command kCommands[] = {
    {.name = "list",
     .help = "List every visible variable with its attributes, size and store",
     .example = "smmvar list",
     .scope = Scope::kEverywhere,
     .writes = false,
     .boots = true,
     .handler = Handled<ListCommand>},
    {.name = "get",
     .help = "Show a variable's attributes, its value decoded where the tool knows the "
             "variable, and a hex dump",
     .example = "smmvar get BootOrder",
     .scope = Scope::kEverywhere,
     .writes = false,
     .boots = true,
     .options = Declared<GetOptions>,
     .check = Checked<CheckVariable>,
     .handler = Handled<GetCommand>},
    {.name = "set",
     .help = "Write a variable through SetVariable",
     .example = "smmvar set Timeout --u16 3",
     .scope = Scope::kEverywhere,
     .writes = true,
     .boots = true,
     .options = Declared<SetOptions>,
     .check = Checked<CheckWrite>,
     .handler = Handled<SetCommand>},
    {.name = "delete",
     .help = "Delete a variable",
     .example = "smmvar delete Form --guid 5f6e1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b",
     .scope = Scope::kEverywhere,
     .writes = true,
     .boots = true,
     .options = Declared<VariableOptions>,
     .check = Checked<CheckVariable>,
     .handler = Handled<DeleteCommand>},
    {.name = "info",
     .help = "QueryVariableInfo of both stores, area states, record and free space, the defaults "
             "the boot used; for a whole firmware image its regions, volumes and NVRAM areas",
     .example = "smmvar --json info",
     .scope = Scope::kEverywhere,
     .writes = false,
     .boots = true,
     .handler = Handled<InfoCommand>},
    {.name = "map",
     .help = "A picture of the areas as the image holds them: each record coloured by what it "
             "is, free space, the GUID table, the live, garbage and free bytes, under the layout "
             "of a whole firmware image; a text strip, or an SVG file with --svg",
     .example = "smmvar map --svg store.svg",
     .scope = Scope::kEverywhere,
     .writes = false,
     .boots = true,
     .options = Declared<MapOptions>,
     .handler = Handled<MapCommand>},
    {.name = "compact",
     .help = "Compact the main store now; with --drop, first drop a variable whose value cannot "
             "be read, which every compaction otherwise carries as it stands",
     .example = "smmvar compact",
     .scope = Scope::kEverywhere,
     .writes = true,
     .boots = true,
     .options = Declared<CompactOptions>,
     .check = Checked<CheckCompact>,
     .handler = Handled<CompactCommand>},
    {.name = "migrate",
     .help = "Carry the preserved variables (Secure Boot keys, BootOrder and its boot options, "
             "the other essential ones, the setup password state) into the NVRAM area of a new "
             "firmware image; with --write-back the store takes the new area's records as well",
     .example = "smmvar migrate new-firmware.bin --out updated.bin",
     .scope = Scope::kEverywhere,
     .writes = true,
     .boots = true,
     .options = Declared<MigrateOptions>,
     .check = Checked<CheckMigrate>,
     .handler = Handled<MigrateCommand>},
    {.name = "install-areas",
     .help = "Switch the store to new areas already written into the image (or written by "
             "--write while the store runs), as an update that moved or rewrote the NVRAM region "
             "does; the preserved variables the new area lacks and the password state are added",
     .example = "smmvar install-areas --main 0x80000 --spare 0xC0000 --size 0x40000",
     .scope = Scope::kEverywhere,
     .writes = true,
     .boots = true,
     .options = Declared<InstallAreasOptions>,
     .check = Checked<CheckInstallAreas>,
     .handler = Handled<InstallAreasCommand>},
    {.name = "check",
     .help = "Check the image's health, name each problem record and what repairs it; exit "
             "status 0 only when consistent",
     .example = "smmvar --image spi.bin --area 0x800000:0x40000:0x840000 check",
     .scope = Scope::kEverywhere,
     .writes = false,
     .boots = true,
     .handler = Handled<CheckCommand>},
    {.name = "export",
     .help = "Write the variables into DIR as efivarfs files",
     .example = "smmvar export efi && EFIVARFS_PATH=efi/ efibootmgr",
     .scope = Scope::kEverywhere,
     .writes = false,
     .boots = true,
     .options = Declared<ExportOptions>,
     .check = Checked<CheckExport>,
     .handler = Handled<ExportCommand>},
    {.name = "import",
     .help = "Make the store match an efivarfs directory",
     .example = "smmvar import efi",
     .scope = Scope::kEverywhere,
     .writes = true,
     .boots = true,
     .options = Declared<ImportOptions>,
     .check = Checked<CheckImport>,
     .handler = Handled<ImportCommand>},
    {.name = "keys",
     .help = "The Secure Boot mode and the key databases PK, KEK, db, dbx, dbt and dbr",
     .example = "smmvar keys",
     .scope = Scope::kEverywhere,
     .writes = false,
     .boots = true,
     .handler = Handled<KeysCommand>},
    {.name = "enroll",
     .help = "Write Secure Boot keys as authenticated writes: databases, then KEK, then PK; "
             "signed with --sign-key/--sign-cert",
     .example = "smmvar enroll --pk PK.crt --kek KEK.crt --db db.crt --microsoft",
     .scope = Scope::kEverywhere,
     .writes = true,
     .boots = true,
     .options = Declared<EnrollOptions>,
     .check = Checked<CheckEnroll>,
     .handler = Handled<EnrollCommand>},
    {.name = "init",
     .help = "Write a fresh image with the factory defaults",
     .example = "smmvar --image small.img init --size 0x20000 --no-spare",
     .scope = Scope::kCommandLine,
     .writes = true,
     .boots = false,
     .options = Declared<InitOptions>,
     .check = Checked<CheckInit>,
     .handler = Handled<InitCommand>},
    {.name = "mount",
     .help = "Mount the variables as an efivarfs file system on DIR (one boot; every write "
             "reaches the image before it returns)",
     .example = "smmvar mount efi && EFIVARFS_PATH=efi/ efibootmgr -t 3 && fusermount3 -u efi",
     .scope = Scope::kCommandLine,
     .writes = true,
     .boots = false,
     .options = Declared<MountOptions>,
     .handler = Handled<MountCommand>},
    {.name = "diff",
     .help = "Compare the variables of two images; exit status 0 equal, 1 different",
     .example = "smmvar diff before.img after.img",
     .scope = Scope::kCommandLine,
     .writes = false,
     .boots = false,
     .options = Declared<DiffOptions>,
     .handler = Handled<DiffCommand>},
    {.name = "shell",
     .help = "Run commands from standard input, one a line, in one boot: the commands above, "
             "lock NAME [--guid G] (a lock policy for the rest of the boot), ready-to-lock, "
             "ready-to-boot, arm-write-guard, exit-boot-services, enter-runtime, reboot, quit",
     .example = "printf 'lock Timeout\\nready-to-lock\\nset Timeout --u16 1\\n' | smmvar shell",
     .scope = Scope::kCommandLine,
     .writes = true,
     .boots = true,
     .handler = Handled<ShellCommand>},
    {.name = "help",
     .help = "The help of the tool or of one command",
     .example = "smmvar help set",
     .scope = Scope::kEverywhere,
     .writes = false,
     .boots = false,
     .options = Declared<HelpOptions>,
     .handler = Handled<HelpCommand>},
    {.name = "lock",
     .help = "Lock a variable for the rest of the boot (a lock policy, enforced from "
             "ready-to-lock on)",
     .example = "lock Timeout",
     .scope = Scope::kShell,
     .writes = true,
     .boots = true,
     .options = Declared<VariableOptions>,
     .check = Checked<CheckVariable>,
     .handler = Handled<LockCommand>},
    {.name = "ready-to-lock",
     .help = "A boot step: SMM ready-to-lock",
     .example = "ready-to-lock",
     .scope = Scope::kShell,
     .writes = true,
     .boots = true,
     .handler = Handled<ReadyToLockCommand>},
    {.name = "ready-to-boot",
     .help = "A boot step: the ready-to-boot notification (the pre-boot phase ends)",
     .example = "ready-to-boot",
     .scope = Scope::kShell,
     .writes = true,
     .boots = true,
     .handler = Handled<ReadyToBootCommand>},
    {.name = "exit-boot-services",
     .help = "A boot step: the exit of boot services",
     .example = "exit-boot-services",
     .scope = Scope::kShell,
     .writes = true,
     .boots = true,
     .handler = Handled<ExitBootServicesCommand>},
    {.name = "arm-write-guard",
     .help = "A boot step: ARM_WRITE_GUARD, after which a locked setup lets essential "
             "variables change only by time-based authenticated writes",
     .example = "arm-write-guard",
     .scope = Scope::kShell,
     .writes = true,
     .boots = true,
     .handler = Handled<ArmWriteGuardCommand>},
    {.name = "enter-runtime",
     .help = "A boot step: ENTER_RUNTIME (after the exit of boot services)",
     .example = "enter-runtime",
     .scope = Scope::kShell,
     .writes = true,
     .boots = true,
     .handler = Handled<EnterRuntimeCommand>},
    {.name = "reboot",
     .help = "A boot step: a power cycle, then a boot to the --phase of the session",
     .example = "reboot",
     .scope = Scope::kShell,
     .writes = true,
     .boots = true,
     .handler = Handled<RebootCommand>},
};

}  // namespace

bool GivenIn(const Command &command, Scope scope) {
  return command.scope == Scope::kEverywhere || command.scope == scope;
}

void VariableOptions(CLI::App *command, VariableArgs &args) {
  command->add_option("NAME", args.name, "Variable name")->required()->type_name("");
  AddTextOption(command, "--guid", args.guid,
                "Vendor GUID: registry form or a name (" + GuidNames() +
                    "); default global (EFI_GLOBAL_VARIABLE), and security-db for db, dbx, dbt and "
                    "dbr")
      ->type_name("GUID");
}

std::optional<int> CheckVariable(Tool &tool, VariableArgs &args) {
  return tool.PrepareVariable(args);
}
std::optional<int> CheckWrite(Tool &tool, SetArgs &args) { return tool.PrepareWrite(args); }

const Command *FindCommand(std::string_view name) {
  for (const Command &command : kCommands)
    if (name == command.name) return &command;
  return nullptr;
}

std::span<const Command> AllCommands() { return kCommands; }

}  // namespace cli
