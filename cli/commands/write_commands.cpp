// The commands that change the store or the image: set, delete, compact
// and init (import is in import_command.cpp).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstring>

#include "cli/tool/attributes.h"
#include "cli/service/defaults.h"
#include "cli/formats/firmware_json.h"
#include "cli/commands/handlers.h"
#include "cli/formats/key_lists.h"
#include "cli/image/image_access.h"
#include "cli/image/image_file.h"
#include "cli/tool/numbers.h"
#include "cli/service/passwords.h"
#include "cli/service/reasons.h"
#include "cli/tool/status.h"
#include "cli/service/store_reader.h"
#include "cli/picture/store_report.h"
#include "cli/tool/tool.h"
#include "uefi/guids.h"

namespace cli {

void SetOptions(CLI::App *set, SetArgs &args) {
  VariableOptions(set, args);
  AddValueOption(set, "--attrs", args.attrs,
                 "Attributes: a number, or NV BS RT HR AW AT AP joined by | or , "
                 "(default NV|BS|RT)")
      ->type_name("A");
  AddValueOption(set, "--data-file", args.data_file, "The value from a file ('-': standard input)")
      ->type_name("FILE");
  AddValueOption(set, "--hex", args.hex, "The value as hex digits")->type_name("HEX");
  AddValueOption(set, "--string", args.string, "The value as text plus a terminating 0 byte")
      ->type_name("S");
  AddValueOption(set, "--utf16", args.utf16, "The value as UTF-16LE text plus a terminating 0")
      ->type_name("S");
  AddValueOption(set, "--u8", args.u8, "The value as a 1-byte number")->type_name("N");
  AddValueOption(set, "--u16", args.u16, "The value as a 2-byte little-endian number")
      ->type_name("N");
  AddValueOption(set, "--u32", args.u32, "The value as a 4-byte little-endian number")
      ->type_name("N");
  AddValueOption(set, "--u64", args.u64, "The value as an 8-byte little-endian number")
      ->type_name("N");
  set->add_flag("--append", args.append, "Append to the value (EFI_VARIABLE_APPEND_WRITE)");
}

void InitOptions(CLI::App *command, InitArgs &args) {
  AddValueOption(command, "--size", args.size, "Bytes per area (default 0x40000)")
      ->type_name("BYTES");
  command->add_flag("--no-spare", args.no_spare, "One area, no spare");
  command->add_flag("--force", args.force, "Replace an existing file");
  AddTextOption(command, "--from-json", args.from_json,
                "Hold exactly the variables of a firmware JSON file (QEMU and virt-firmware), "
                "with their authentication data, in place of the factory's variables (and "
                "the factory's StdDefaults when the file has none); '-': standard input")
      ->type_name("FILE");
}

std::optional<int> CheckInit(Tool &tool, InitArgs &args) {
  if (tool.area_given())
    return tool.Usage("init makes a whole image of one or two areas; --area does not apply");
  args.area_size = kDefaultAreaSize;
  if (args.size) {
    std::optional<uint64_t> parsed = ParseSize(*args.size);
    AreaLayout layout;
    layout.size = parsed.value_or(0);
    if (!parsed || CheckLayout(layout, layout.size))
      return tool.Usage("--size takes a multiple of 4 KiB from " + Hex(kMinimumAreaSize) + " to " +
                        Hex(kMaximumAreaSize) + ", not '" + *args.size + "'");
    args.area_size = *parsed;
  }
  return std::nullopt;
}

int SetCommand(Tool &tool, const SetArgs &) {
  const Request &request = tool.request();
  const VariableId *id = &request.id;
  Session &session = tool.session();
  WriteRequest write{*id, request.attributes, request.data.size()};
  EFI_STATUS status = session.Set(id->name, id->guid, request.attributes, request.data);
  if (PasswordRequest password = PasswordRequestOf(*id); password != PasswordRequest::kNone)
    return PasswordResult(tool, *id, password, status);
  if (status == EFI_SECURITY_VIOLATION && !session.PowerLost())
    return tool.Fail("set", "set " + VariableText(*id), status,
                     ExplainRefusal(session, *id, request.attributes, request.data));
  if (EFI_ERROR(status))
    return tool.Fail("set", "set " + VariableText(*id), status,
                     session.PowerLost() ? "" : WriteRefusal(session, write, status, tool.locks()));
  tool.Keep();
  json object = ResultJson("set", StatusName(status), *id);
  object["attr"] = request.attributes;
  object["attr_names"] = AttributeNames(request.attributes);
  object["size"] = request.data.size();
  std::vector<std::string> notes = WriteNotes(session, write, tool.in_shell());
  if (!notes.empty()) object["notes"] = notes;
  for (const std::string &note : notes) tool.Note(note);
  tool.Result(object, "set " + VariableText(*id) + ": " + Bytes(request.data.size()) + ", " +
                          AttributeText(request.attributes) + "\n");
  return kExitOk;
}

int DeleteCommand(Tool &tool, const VariableArgs &) {
  Session &session = tool.session();
  const VariableId *id = &tool.request().id;
  // A deletion is a write of no data with the variable's attributes (an
  // authenticated variable needs a signed empty write through set).
  uint32_t attributes = 0;
  std::vector<uint8_t> current;
  EFI_STATUS status = session.Get(id->name, id->guid, &attributes, &current);
  if (!EFI_ERROR(status)) status = session.Set(id->name, id->guid, attributes, {});
  if (EFI_ERROR(status))
    return tool.Fail("delete", "delete " + VariableText(*id), status,
                     session.PowerLost() ? "" : DeleteRefusal(session, *id, status, tool.locks()));
  tool.Keep();
  json object = ResultJson("delete", StatusName(status), *id);
  tool.Result(object, "deleted " + VariableText(*id) + "\n");
  return kExitOk;
}

void CompactOptions(CLI::App *command, CompactArgs &args) {
  AddTextOption(command, "--drop", args.drop,
                "Drop this variable, whose value cannot be read, before the compaction (an "
                "unreadable PK, KEK, db or dbx otherwise keeps its effect)")
      ->type_name("NAME");
  AddTextOption(command, "--guid", args.guid, "Vendor GUID of the --drop variable")
      ->type_name("GUID");
}

std::optional<int> CheckCompact(Tool &tool, CompactArgs &args) {
  if (!args.drop) {
    if (args.guid) return tool.Error("compact", "--guid goes with --drop", kExitUsage);
    return std::nullopt;
  }
  VariableArgs variable;
  variable.name = *args.drop;
  variable.guid = args.guid;
  return tool.PrepareVariable(variable);
}

namespace {

// What follows when a variable that steers Secure Boot goes.
std::string AfterDrop(const VariableId &id) {
  const bool global = std::memcmp(&id.guid, &gEfiGlobalVariableGuid, sizeof(EFI_GUID)) == 0;
  const bool security =
      std::memcmp(&id.guid, &gEfiImageSecurityDatabaseGuid, sizeof(EFI_GUID)) == 0;
  if (global && id.name == u"PK")
    return "; with no PK the next start is in setup mode (Secure Boot off) until a PK is "
           "enrolled";
  if (global && id.name == u"KEK") return "; no KEK signs key-database updates until one is enrolled";
  if (security && id.name == u"dbx")
    return "; the revocations it held no longer apply: enroll dbx again";
  if (security && id.name == u"db") return "; images its entries allowed no longer verify";
  return "";
}

}  // namespace

int CompactCommand(Tool &tool, const CompactArgs &args) {
  Session &session = tool.session();
  StoreReader stores(session);
  const StoreDescriptor *main = stores.MainStore();
  uint64_t before = main != nullptr ? CountRecords(*main).record_bytes : 0;
  std::string dropped;
  if (args.drop) {
    const VariableId &id = tool.request().id;
    EFI_STATUS status = stores.DropUnreadable(id);
    if (status == EFI_INVALID_PARAMETER)
      return tool.Fail("compact", "drop " + VariableText(id), status,
                       "its value can be read: delete it or write it again instead");
    if (status == EFI_NOT_FOUND)
      return tool.Fail("compact", "drop " + VariableText(id), status,
                       "the main store does not hold it");
    if (EFI_ERROR(status)) return tool.Fail("compact", "drop " + VariableText(id), status);
    dropped = "dropped " + VariableText(id) + ", whose value could not be read" + AfterDrop(id) +
              "\n";
  } else {
    EFI_STATUS status = stores.Compact();
    if (EFI_ERROR(status)) return tool.Fail("compact", "compaction of the main store", status);
  }
  tool.Keep();
  uint64_t after = CountRecords(*stores.MainStore()).record_bytes;
  json result = {{"command", "compact"},
                 {"status", "EFI_SUCCESS"},
                 {"record_bytes_before", before},
                 {"record_bytes_after", after}};
  if (args.drop) result["dropped"] = VariableJson(tool.request().id);
  tool.Result(result, dropped + "compacted the main store: " + std::to_string(before) + " -> " +
                          std::to_string(after) + " bytes in records\n");
  return kExitOk;
}

int InitCommand(Tool &tool, const InitArgs &args) {
  const std::string &path = tool.globals().image;
  const uint64_t size = args.area_size;
  if (!args.force && FileExists(path))
    return tool.Error("init", path + " exists; use --force to replace it", kExitFailure);
  if (FileExists(path))
    if (std::optional<std::string> why = WhyNotWritable(path))
      return tool.Error("init", *why, kExitImage);
  EFI_STATUS status = EFI_SUCCESS;
  bool cut = false;
  std::vector<uint8_t> image;
  if (args.from_json) {
    std::string error;
    std::optional<std::vector<VariableValue>> values =
        ReadFirmwareJsonFile(*args.from_json, &error);
    std::optional<std::vector<uint8_t>> built;
    if (values && !HoldsStdDefaults(*values))
      tool.Note(*args.from_json +
                " holds no \"StdDefaults\": the image takes the factory's, so "
                "that no start-up rebuilds the defaults over the file's values");
    if (values)
      built = ImageOfVariables(size, !args.no_spare, *values,
                               tool.Settings(Phase::kDxe, std::nullopt, tool.globals().verbose),
                               &error);
    if (!built) return tool.Error("init", error, kExitFailure);
    image = std::move(*built);
  } else {
    image = FactoryImage(size, !args.no_spare,
                         tool.Settings(Phase::kDxe, tool.cut_after(), tool.globals().verbose),
                         &status, &cut);
  }
  if (EFI_ERROR(status) && !cut)
    return tool.Error(
        "init",
        "the variable service did not start over the fresh image: " + DescribeStatus(status),
        kExitFailure);
  FileError error;
  if (args.force && !tool.HoldImage(&error)) return tool.Error("init", error.message, kExitImage);
  if (!ReplaceFile(path, image, !args.force, &error))
    return tool.Error("init", error.message, kExitFailure);
  if (cut) {
    tool.NotePowerCut(true);
    return kExitPowerCut;
  }
  tool.Result({{"command", "init"},
               {"status", "EFI_SUCCESS"},
               {"image", path},
               {"size", image.size()},
               {"area_size", size},
               {"spare", !args.no_spare}},
              "wrote " + path + ": " + Hex(image.size()) + " bytes, an area of " + Hex(size) +
                  (args.no_spare ? " without a spare" : " and its spare") + "\n");
  tool.WarnSingleArea(args.no_spare);
  return kExitOk;
}

}  // namespace cli
