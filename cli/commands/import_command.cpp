// import (an efivarfs directory or a firmware JSON file) and export --json.
// An import checks every input first, plans the changes against the store,
// and carries them out in one boot; the image is written back only when
// every change was accepted, so a refused change leaves it byte for byte.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "cli/tool/attributes.h"
#include "cli/formats/efivarfs.h"
#include "cli/formats/firmware_json.h"
#include "cli/commands/handlers.h"
#include "cli/image/image_file.h"
#include "cli/tool/output_file.h"
#include "cli/service/reasons.h"
#include "cli/service/service_owned.h"
#include "cli/formats/signing.h"
#include "cli/tool/status.h"
#include "cli/service/store_reader.h"
#include "cli/service/store_snapshot.h"
#include "cli/tool/tool.h"
#include "cli/tool/values.h"
#include "uefi/guids.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

struct Wanted {
  VariableValue value;
  std::string source;  // the file, or the entry of the JSON file
};

struct Change {
  std::string kind;  // created, updated, appended, deleted
  VariableId id;
  std::string source;
  uint32_t attributes = 0;
  std::vector<uint8_t> data;  // as SetVariable takes it (descriptor included)
  // Attributes change only through a deletion and a new variable.
  std::optional<uint32_t> delete_first;
  int order = 0;  // key variables last: the databases, then KEK, then PK
};

// The variable files of Directory. Files whose names are no variable names
// are skipped with a warning; a file shorter than its attribute word or
// with unknown attribute bits refuses the whole import.
std::optional<std::vector<Wanted>> ReadDirectory(Tool &tool, const std::string &directory,
                                                 std::string *error) {
  std::error_code code;
  fs::directory_iterator it(directory, code);
  if (code) {
    *error = directory + ": " + code.message();
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const fs::directory_entry &entry : it) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<Wanted> wanted;
  for (const std::string &file_name : names) {
    std::string path = (fs::path(directory) / file_name).string();
    std::optional<VariableId> id = ParseEfivarfsFileName(file_name);
    if (!id || !fs::is_regular_file(path, code)) {
      tool.Note("warning: " + path + ": not a Name-GUID variable file; skipped");
      continue;
    }
    FileError file_error;
    std::optional<std::vector<uint8_t>> bytes =
        ReadWholeFile(path, &file_error,
                      FileLimits{kMaximumVariableFileSize,
                                 "a variable file can be (4 attribute "
                                 "bytes and 0xFFFF bytes of data)"});
    if (!bytes) {
      *error = file_error.message;
      return std::nullopt;
    }
    if (bytes->size() < 4) {
      *error = path + ": shorter than its 4 attribute bytes";
      return std::nullopt;
    }
    Wanted item;
    item.source = path;
    item.value.id = *id;
    for (int i = 0; i < 4; ++i)
      item.value.attributes |= static_cast<uint32_t>((*bytes)[i]) << (8 * i);
    if ((item.value.attributes & ~kKnownAttributes) != 0) {
      *error = path + ": unknown attribute bits in " + Hex(item.value.attributes);
      return std::nullopt;
    }
    item.value.data.assign(bytes->begin() + 4, bytes->end());
    wanted.push_back(std::move(item));
  }
  return wanted;
}

// The order key variables are written in: dbx before db (a revocation
// never trails what it revokes), the other databases, KEK, then PK, whose
// write ends setup mode. Deletions run the other way round.
int KeyOrder(const VariableId &id) {
  if (id.name == u"PK") return 4;
  if (id.name == u"KEK") return 3;
  if (id.name == u"dbx") return 1;
  return 2;
}

// The time-based descriptor an import writes for a key variable: the
// file's time stamp when it is later than the stored one, else the current
// time (a second past the stored stamp when the clock is not later).
// Unsigned: accepted only where the service does not verify (setup mode).
std::vector<uint8_t> Unsigned(const VariableId &id, uint32_t attributes,
                              const std::vector<uint8_t> &payload, std::optional<uint64_t> wanted,
                              std::optional<uint64_t> stored) {
  uint64_t seconds = wanted.value_or(0);
  if (seconds == 0 || (stored && seconds <= *stored)) {
    seconds = SecondsOf(CurrentTime());
    if (stored && seconds <= *stored) seconds = *stored + 1;
  }
  return TimeBasedWrite(id.name, id.guid, attributes, TimeOfSeconds(seconds), payload, nullptr)
      .value_or(std::vector<uint8_t>{});
}

// A time-based variable the service takes unsigned while no PK is enrolled:
// the key databases, KEK, PK and the recovery variables. Any other (a
// peer firmware's "certdb", a vendor's own) is its signer's: every write
// and deletion must carry that signer's signature, which an import has not.
bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool TakesUnsignedWrites(const VariableId &id) {
  if (SameGuid(id.guid, gEfiImageSecurityDatabaseGuid)) return true;
  if (SameGuid(id.guid, gEfiGlobalVariableGuid) &&
      (id.name == u"PK" || id.name == u"KEK" || id.name == u"OsRecoveryOrder"))
    return true;
  if (id.name.size() == 14 && id.name.starts_with(u"OsRecovery"))
    return std::all_of(id.name.begin() + 10, id.name.end(), [](char16_t c) {
      return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F');
    });
  return false;
}

struct ImportPlan {
  std::vector<Change> changes;
  // Given with another value, but no caller may write them (the service's
  // own), or they would not outlive the boot (volatile).
  std::vector<VariableId> skipped;
  // Not given, but no caller may delete them.
  std::vector<VariableId> kept;
  // Time-based variables of their own signer: given otherwise than
  // stored (left as stored), or not given (kept).
  std::vector<VariableId> signed_skipped, signed_kept;
};

ImportPlan Plan(Session &session, const std::vector<VariableValue> &present,
                const std::vector<Wanted> &wanted, bool keep_others) {
  ImportPlan plan;
  std::vector<Change> &changes = plan.changes;
  // The first of each name, as a walk of the list finds it.
  std::unordered_map<std::string, const VariableValue *> by_id;
  for (const VariableValue &value : present)
    by_id.emplace(StoreReader::StoreKey(value.id.name, value.id.guid), &value);
  auto find = [&](const VariableId &id) -> const VariableValue * {
    auto found = by_id.find(StoreReader::StoreKey(id.name, id.guid));
    return found == by_id.end() ? nullptr : found->second;
  };
  for (const Wanted &item : wanted) {
    const VariableValue &value = item.value;
    const VariableValue *now = find(value.id);
    bool append = (value.attributes & kAppendWrite) != 0;
    if (!append && now && now->attributes == value.attributes && now->data == value.data) continue;
    // A volatile variable (BS without NV) is the boot's, not the image's;
    // attribute words without BS go on to the service, which refuses them.
    bool is_volatile = (value.attributes & (kNonVolatile | kBootService)) == kBootService;
    if (ServiceOwned(value.id) || is_volatile) {
      plan.skipped.push_back(value.id);
      continue;
    }
    const bool signer_only = ((value.attributes | (now ? now->attributes : 0)) & kTimeBased) != 0 &&
                             !TakesUnsignedWrites(value.id);
    if (signer_only) {
      plan.signed_skipped.push_back(value.id);
      continue;
    }
    Change change;
    change.kind = append ? "appended" : now ? "updated" : "created";
    change.id = value.id;
    change.source = item.source;
    change.attributes = value.attributes;
    change.data = value.data;
    bool authenticated = (value.attributes & kTimeBased) != 0;
    if (authenticated) {
      change.data = Unsigned(value.id, value.attributes, value.data, value.auth_stamp,
                             now ? now->auth_stamp : std::nullopt);
      change.order = KeyOrder(value.id);
    }
    if (now && !append && (now->attributes & ~kAppendWrite) != (value.attributes & ~kAppendWrite))
      change.delete_first = now->attributes;
    changes.push_back(std::move(change));
  }
  if (!keep_others) {
    std::unordered_set<std::string> listed;
    for (const Wanted &item : wanted)
      listed.insert(StoreReader::StoreKey(item.value.id.name, item.value.id.guid));
    const std::map<std::string, std::string> stores = StoreReader(session).StoresOfAll();
    for (const VariableValue &value : present) {
      std::string key = StoreReader::StoreKey(value.id.name, value.id.guid);
      auto store = stores.find(key);
      // Only what the image stores is the import's to delete: not the
      // variables the boot makes, nor those the defaults stores answer.
      if (listed.count(key) != 0 || (value.attributes & kNonVolatile) == 0 ||
          store == stores.end() || store->second != "main")
        continue;
      if (ServiceOwned(value.id)) {
        plan.kept.push_back(value.id);
        continue;
      }
      if ((value.attributes & kTimeBased) != 0 && !TakesUnsignedWrites(value.id)) {
        plan.signed_kept.push_back(value.id);
        continue;
      }
      Change change;
      change.kind = "deleted";
      change.id = value.id;
      change.attributes = value.attributes;
      if ((value.attributes & kTimeBased) != 0) {
        change.data = Unsigned(value.id, value.attributes, {}, std::nullopt, value.auth_stamp);
        change.order = 5 - KeyOrder(value.id);
      }
      changes.push_back(std::move(change));
    }
  }
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change &a, const Change &b) { return a.order < b.order; });
  return plan;
}

std::string Names(const std::vector<VariableId> &ids) {
  std::string text;
  for (const VariableId &id : ids) text += (text.empty() ? "" : ", ") + VariableText(id);
  return text;
}

json IdList(const std::vector<VariableId> &ids) {
  json list = json::array();
  for (const VariableId &id : ids) list.push_back(VariableJson(id));
  return list;
}

}  // namespace

void ImportOptions(CLI::App *command, ImportArgs &args) {
  AddTextOption(command, "DIR", args.dir, "An efivarfs directory (as export writes it)")
      ->type_name("");
  AddTextOption(command, "--json", args.json_file,
                "A firmware JSON file (QEMU and virt-firmware; '-': standard input) in place "
                "of DIR")
      ->type_name("FILE");
  command->add_flag("--no-delete", args.no_delete, "Keep variables that have no file or entry");
  command->add_flag("--dry-run", args.dry_run, "List the changes and make none");
}

std::optional<int> CheckImport(Tool &tool, ImportArgs &args) {
  if (args.json_file.has_value() == args.dir.has_value())
    return tool.Usage("import takes DIR or --json FILE");
  return std::nullopt;
}

int ImportCommand(Tool &tool, const ImportArgs &args) {
  Session &session = tool.session();
  bool from_json = args.json_file.has_value();
  std::string error;
  std::vector<Wanted> wanted;
  if (from_json) {
    std::optional<std::vector<VariableValue>> values =
        ReadFirmwareJsonFile(*args.json_file, &error);
    if (!values) return tool.Error("import", error, kExitFailure);
    for (size_t i = 0; i < values->size(); ++i)
      wanted.push_back({(*values)[i], *args.json_file + ": variables[" + std::to_string(i) + "]"});
  } else {
    std::optional<std::vector<Wanted>> files = ReadDirectory(tool, *args.dir, &error);
    if (!files) return tool.Error("import", error + "; nothing was imported", kExitFailure);
    wanted = std::move(*files);
  }
  std::unordered_set<std::string> given;
  for (const Wanted &item : wanted)
    if (!given.insert(StoreReader::StoreKey(item.value.id.name, item.value.id.guid)).second)
      return tool.Error("import",
                        item.source + ": " + VariableText(item.value.id) +
                            " is given twice; nothing was imported",
                        kExitFailure);

  std::vector<VariableValue> present;
  EFI_STATUS status = TakeSnapshot(session, &present);
  if (EFI_ERROR(status)) return tool.Fail("import", "reading the store", status);
  ImportPlan plan = Plan(session, present, wanted, args.no_delete);
  const std::vector<Change> &changes = plan.changes;
  if (!plan.skipped.empty())
    tool.Note("skipped " + Names(plan.skipped) +
              ": the service writes them, or they do not outlive a boot (volatile)");
  if (!plan.kept.empty())
    tool.Note("kept " + Names(plan.kept) + ", which the " + (from_json ? "file" : "directory") +
              " lacks: no caller can delete them");
  const std::string signer_only =
      ": a time-based authenticated variable of its own signer takes only writes that signer "
      "signed";
  if (!plan.signed_skipped.empty())
    tool.Note("skipped " + Names(plan.signed_skipped) + signer_only + " (init --from-json " +
              "builds an image that holds the file's value)");
  if (!plan.signed_kept.empty())
    tool.Note("kept " + Names(plan.signed_kept) + ", which the " +
              (from_json ? "file" : "directory") + " lacks" + signer_only);

  json list = json::array();
  std::string text;
  for (const Change &change : changes) {
    json object = VariableJson(change.id);
    object["change"] = change.kind;
    if (!change.source.empty()) object["source"] = change.source;
    list.push_back(object);
    text += (args.dry_run ? "would be " : "") + change.kind + " " + VariableText(change.id) + "\n";
  }
  json result{{"command", "import"},
              {"status", "EFI_SUCCESS"},
              {"source", from_json ? *args.json_file : *args.dir},
              {"dry_run", args.dry_run},
              {"changes", list},
              {"skipped", IdList(plan.skipped)},
              {"kept", IdList(plan.kept)},
              {"signer_only_skipped", IdList(plan.signed_skipped)},
              {"signer_only_kept", IdList(plan.signed_kept)}};
  if (args.dry_run || changes.empty()) {
    tool.Result(result, changes.empty() ? "no changes\n" : text);
    return kExitOk;
  }
  for (const Change &change : changes) {
    status = EFI_SUCCESS;
    if (change.delete_first)
      status = session.Set(change.id.name, change.id.guid, *change.delete_first, {});
    if (!EFI_ERROR(status))
      status = session.Set(change.id.name, change.id.guid, change.attributes, change.data);
    if (session.PowerLost()) return kExitFailure;  // the image is kept as the cut left it
    if (EFI_ERROR(status)) {
      std::string what = change.kind + " " + VariableText(change.id) +
                         (change.source.empty() ? "" : " (" + change.source + ")");
      std::string why =
          change.kind == "deleted"
              ? DeleteRefusal(session, change.id, status, tool.locks())
              : WriteRefusal(session, {change.id, change.attributes, change.data.size()}, status,
                             tool.locks());
      return tool.Fail(
          "import", "import refused: " + what, status,
          (why.empty() ? "" : why + "; ") + "nothing was imported; the image is unchanged");
    }
  }
  tool.Keep();
  tool.Result(result, text);
  return kExitOk;
}

void ExportOptions(CLI::App *command, ExportArgs &args) {
  AddTextOption(command, "DIR", args.dir, "An empty or new directory")->type_name("");
  AddTextOption(command, "--json", args.json_file,
                "Write the non-volatile variables as firmware JSON (QEMU and "
                "virt-firmware) into FILE ('-': standard output) in place of DIR")
      ->type_name("FILE");
}

int ExportJson(Tool &tool, const ExportArgs &args) {
  std::vector<VariableValue> values;
  EFI_STATUS status = TakeSnapshot(tool.session(), &values);
  if (EFI_ERROR(status)) return tool.Fail("export", "reading the store", status);
  std::string text = FormatFirmwareJson(values);
  if (std::optional<int> code = WriteOutput(tool, "export", *args.json_file, text)) return *code;
  if (args.json_file == "-") return kExitOk;
  // "variables" lists what the file holds, as list does.
  json written = json::array();
  for (const VariableValue &value : values)
    if ((value.attributes & kNonVolatile) != 0) written.push_back(VariableJson(value.id));
  tool.Result({{"command", "export"},
               {"status", "EFI_SUCCESS"},
               {"file", *args.json_file},
               {"variables", written}},
              "wrote " + *args.json_file + ": " + std::to_string(written.size()) + " variables\n");
  return kExitOk;
}

}  // namespace cli
