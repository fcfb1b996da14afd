#include "cli/lib/app.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/lib/areas.h"
#include "cli/lib/attributes.h"
#include "cli/lib/defaults.h"
#include "cli/lib/efivarfs.h"
#include "cli/lib/guids.h"
#include "cli/lib/image_file.h"
#include "cli/lib/store_report.h"
#include "cli/lib/numbers.h"
#include "cli/lib/session.h"
#include "cli/lib/status.h"
#include "cli/lib/values.h"
#include "platform/nvram_volume.h"
#include "uefi/guids.h"

namespace cli {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr uint64_t kDefaultAreaSize = 0x40000;
constexpr uint32_t kDefaultAttributes = 0x7;   // NV|BS|RT
constexpr uint32_t kAppendWrite = 0x40;
constexpr uint32_t kNonVolatileQuery = 0x7;    // NV|BS|RT
constexpr uint32_t kVolatileQuery = 0x6;       // BS|RT

// CLI11 leaves a string option untouched when it is not given; its initial
// value marks "not given" apart from "given empty" (--hex '').
constexpr const char *kUnset = "\x01";

const char kExitStatuses[] =
    "Exit status: 0 success; 1 the service refused a request (the image is then\n"
    "unchanged) or another failure, and for check an inconsistent store; 2 usage\n"
    "error; 3 unreadable or unrecognised image (left unchanged); 4 power cut by\n"
    "--cut-after (the image is left as the cut left it).";

// What the command line said, before any of it is checked.
struct Globals {
  std::string image = "nvram.img";
  std::string area;
  std::string mode = "0";
  std::string phase = "dxe";
  bool json = false;
  std::string cut_after;
  bool verbose = false;
};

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
};

// A variable request as the command line gives it, checked before the
// image is opened.
struct Request {
  VariableId id;
  uint32_t attributes = kDefaultAttributes;
  std::vector<uint8_t> data;
};

// Commands that change nothing: the image file is never written for them.
bool ReadOnlyCommand(const std::string &command) {
  return command == "list" || command == "get" || command == "info" || command == "check" ||
         command == "export";
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string VariableText(const VariableId &id) {
  std::string text = "\"" + Utf16ToUtf8(id.name) + "\" ";
  std::string_view name = GuidName(id.guid);
  return text + (name.empty() ? FormatGuid(id.guid) : std::string(name));
}

std::string AttributeText(uint32_t attributes) {
  return AttributeNames(attributes) + " (" + Hex(attributes) + ")";
}

json VariableJson(const VariableId &id) {
  return {{"name", Utf16ToUtf8(id.name)}, {"guid", FormatGuid(id.guid)}};
}

// A result object: the command and its status first, then the variable.
json ResultJson(const std::string &command, const std::string &status, const VariableId &id) {
  return {{"command", command}, {"status", status}, {"name", Utf16ToUtf8(id.name)},
          {"guid", FormatGuid(id.guid)}};
}

std::string Bytes(size_t count) {
  return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// Splits a shell line into words: white space separates them, '...' and
// "..." quote, a backslash escapes the next character (outside '...').
std::optional<std::vector<std::string>> SplitWords(const std::string &line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else word += c;
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      in_word = true;
    } else if (quote == '"') {
      if (c == '"') quote = 0;
      else word += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (quote != 0) return std::nullopt;
  if (in_word) words.push_back(word);
  return words;
}

class Tool {
 public:
  Tool(Streams streams, Globals globals) : io_(streams), globals_(std::move(globals)) {}

  // Checks the global options; an exit status when they are wrong.
  std::optional<int> Configure();

  int Init(const Args &args);
  // Runs one command over the image: opens it and boots, runs the command,
  // then writes the image back when the command is one that changes it and
  // something was kept (or the power was cut).
  int RunCommand(const std::string &command, const Args &args);

  // A usage error found while parsing.
  int Usage(const std::string &message);

 private:
  // Loads the image (or the factory image for a command that only reads,
  // when there is no file) and starts the service.
  std::optional<int> Open(bool read_only);
  // Checks the arguments of a variable command into request_; an exit
  // status when they are wrong.
  std::optional<int> Prepare(const std::string &command, const Args &args);
  int Dispatch(const std::string &command, const Args &args);
  int Finish(const std::string &command, int status);

  int List();
  int Get(const Args &args);
  int Set();
  int Delete();
  int Info();
  int Compact();
  int Check();
  int Export(const Args &args);
  int Import(const Args &args);
  int Shell();
  int PhaseStep(const std::string &command);
  int Lock();

  // Output. Every result is one JSON object under --json, text otherwise.
  void Result(json object, const std::string &text);
  int Fail(const std::string &command, const std::string &what, EFI_STATUS status);
  int Error(const std::string &command, const std::string &message, int code);
  void Note(const std::string &message) { io_.err << "smmvar: " << message << "\n"; }

  std::optional<VariableId> Variable(const Args &args, int *code);
  std::optional<std::vector<uint8_t>> Data(const Args &args, int *code);

  Streams io_;
  Globals globals_;
  std::optional<AreaLayout> area_option_;
  uint32_t mode_ = 0;
  Phase phase_ = Phase::kDxe;
  std::optional<uint64_t> cut_after_;

  std::vector<uint8_t> original_;  // the image as read
  bool from_file_ = false;         // false: the factory image in memory
  AreaLayout layout_;
  std::unique_ptr<Session> session_;
  bool kept_ = false;  // some request changed the store and its result stands
  bool in_shell_ = false;
  std::string current_command_;
  Request request_;
};

std::optional<int> Tool::Configure() {
  if (!globals_.area.empty()) {
    std::string error;
    area_option_ = ParseAreaOption(globals_.area, &error);
    if (!area_option_) return Usage(error);
  }
  std::optional<uint64_t> mode = ParseNumber(globals_.mode);
  if (!mode || *mode > UINT32_MAX) return Usage("--mode takes a 32-bit number, not '" + globals_.mode + "'");
  mode_ = static_cast<uint32_t>(*mode);
  std::optional<Phase> phase = ParsePhase(globals_.phase);
  if (!phase) return Usage("--phase takes dxe, locked or runtime, not '" + globals_.phase + "'");
  phase_ = *phase;
  if (!globals_.cut_after.empty()) {
    std::optional<uint64_t> cut = ParseNumber(globals_.cut_after);
    if (!cut || *cut == 0)
      return Usage("--cut-after takes a flash event count of 1 or more, not '" + globals_.cut_after + "'");
    cut_after_ = *cut;
  }
  return std::nullopt;
}

int Tool::Usage(const std::string &message) {
  io_.err << "error: " << message << " (see smmvar --help)\n";
  if (globals_.json)
    io_.out << json{{"command", current_command_}, {"status", "usage"}, {"error", message}}.dump()
            << "\n";
  return kExitUsage;
}

void Tool::Result(json object, const std::string &text) {
  if (globals_.json) {
    io_.out << object.dump() << "\n";
  } else {
    io_.out << text;
  }
}

int Tool::Fail(const std::string &command, const std::string &what, EFI_STATUS status) {
  std::string message = what + ": " + DescribeStatus(status);
  io_.err << "error: " << message << "\n";
  if (globals_.json)
    io_.out << json{{"command", command}, {"status", StatusName(status)}, {"error", message}}.dump()
            << "\n";
  return kExitFailure;
}

int Tool::Error(const std::string &command, const std::string &message, int code) {
  io_.err << "error: " << message << "\n";
  if (globals_.json)
    io_.out << json{{"command", command}, {"status", "error"}, {"error", message}}.dump() << "\n";
  return code;
}

SessionSettings SettingsFor(uint32_t mode, Phase phase, std::optional<uint64_t> cut, bool verbose,
                            std::ostream &err) {
  SessionSettings settings;
  settings.mode_flags = mode;
  settings.phase = phase;
  settings.cut_after = cut;
  settings.builtin_defaults = BuiltInDefaults();
  if (verbose) settings.trace = [&err](const std::string &line) { err << "smmvar: " << line << "\n"; };
  return settings;
}

std::optional<int> Tool::Open(bool read_only) {
  FileError error;
  std::optional<std::vector<uint8_t>> image = ReadWholeFile(globals_.image, &error);
  if (!image && error.missing && read_only && !area_option_) {
    Note(globals_.image + " does not exist: reading the built-in factory image (in memory); "
         "'smmvar init' writes it out");
    EFI_STATUS status = EFI_SUCCESS;
    SessionSettings quiet = SettingsFor(mode_, Phase::kDxe, std::nullopt, false, io_.err);
    image = FactoryImage(kDefaultAreaSize, true, quiet, &status, nullptr);
    if (EFI_ERROR(status))
      return Error(current_command_, "the factory image did not boot: " + DescribeStatus(status),
                   kExitFailure);
  } else if (!image) {
    return Error(current_command_,
                 error.message + (error.missing ? " (make one with 'smmvar init')" : ""),
                 kExitImage);
  } else {
    from_file_ = true;
  }
  original_ = *image;
  if (original_.empty() || original_.size() % kAreaAlignment != 0)
    return Error(current_command_,
                 globals_.image + ": not an NVRAM image: its size " + Hex(original_.size()) +
                     " is not a non-zero multiple of 4 KiB",
                 kExitImage);
  layout_ = area_option_ ? *area_option_ : DetectAreas(original_);
  if (std::optional<std::string> reason = CheckLayout(layout_, original_.size()))
    return Error(current_command_, globals_.image + ": " + *reason, kExitImage);
  ImageReport areas = InspectAreas(original_, layout_);
  if (!areas.main.header_valid && !(areas.spare && areas.spare->header_valid))
    return Error(current_command_,
                 globals_.image + ": not an NVRAM image: no firmware volume of " +
                     Hex(layout_.size) + " bytes at " + Hex(layout_.offset) +
                     (layout_.spare_offset ? " or " + Hex(*layout_.spare_offset) : "") +
                     " (use --area to say where the areas are)",
                 kExitImage);

  session_ = std::make_unique<Session>(
      original_, layout_, SettingsFor(mode_, phase_, cut_after_, globals_.verbose, io_.err));
  EFI_STATUS status = session_->Start();
  if (EFI_ERROR(status) && !session_->PowerLost())
    return Error(current_command_,
                 globals_.image + ": the variable service did not start over the image: " +
                     DescribeStatus(status),
                 kExitImage);
  return std::nullopt;
}

int Tool::RunCommand(const std::string &command, const Args &args) {
  current_command_ = command;
  if (std::optional<int> code = Prepare(command, args)) return *code;
  if (std::optional<int> code = Open(ReadOnlyCommand(command))) return *code;
  int status = session_->PowerLost() ? kExitPowerCut : Dispatch(command, args);
  return Finish(command, status);
}

std::optional<int> Tool::Prepare(const std::string &command, const Args &args) {
  if (command != "get" && command != "set" && command != "delete" && command != "lock")
    return std::nullopt;
  int code = kExitOk;
  std::optional<VariableId> id = Variable(args, &code);
  if (!id) return code;
  request_ = Request{*id, kDefaultAttributes, {}};
  if (command != "set") return std::nullopt;
  if (args.attrs != kUnset) {
    std::string error;
    std::optional<uint32_t> parsed = ParseAttributes(args.attrs, &error);
    if (!parsed) return Usage("--attrs: " + error);
    request_.attributes = *parsed;
  }
  if (args.append) request_.attributes |= kAppendWrite;
  std::optional<std::vector<uint8_t>> data = Data(args, &code);
  if (!data) return code;
  request_.data = std::move(*data);
  return std::nullopt;
}

int Tool::Dispatch(const std::string &command, const Args &args) {
  if (command == "list") return List();
  if (command == "get") return Get(args);
  if (command == "set") return Set();
  if (command == "delete") return Delete();
  if (command == "info") return Info();
  if (command == "compact") return Compact();
  if (command == "check") return Check();
  if (command == "export") return Export(args);
  if (command == "import") return Import(args);
  if (command == "shell") return Shell();
  if (command == "lock") return Lock();
  if (command == "ready-to-lock" || command == "exit-boot-services" || command == "enter-runtime" ||
      command == "reboot")
    return PhaseStep(command);
  return Usage("unknown command '" + command + "'");
}

int Tool::Finish(const std::string &command, int status) {
  bool cut = session_->PowerLost();
  bool write = from_file_ && !ReadOnlyCommand(command) && (kept_ || cut);
  if (cut) {
    Note("power cut in flash event " + std::to_string(*cut_after_) + " (--cut-after): " +
         (write ? globals_.image + " is left as the cut left it"
                : "the image file is unchanged (the command only reads)"));
    status = kExitPowerCut;
  } else if (cut_after_) {
    Note("no power cut: the run made only " + std::to_string(session_->FlashEvents()) +
         " flash events");
  } else if (globals_.verbose) {
    Note("the run made " + std::to_string(session_->FlashEvents()) + " flash events");
  }
  std::span<const uint8_t> content = session_->Content();
  if (write && !std::equal(content.begin(), content.end(), original_.begin(), original_.end())) {
    FileError error;
    if (!ReplaceFile(globals_.image, content, false, &error)) {
      io_.err << "error: " << error.message << " (the image is unchanged)\n";
      return kExitFailure;
    }
  }
  session_.reset();
  return status;
}

std::optional<VariableId> Tool::Variable(const Args &args, int *code) {
  std::optional<std::u16string> name = Utf8ToUtf16(args.name);
  if (!name || name->empty() || name->find(u'\0') != std::u16string::npos) {
    *code = Usage("the variable name must be non-empty UTF-8 text");
    return std::nullopt;
  }
  EFI_GUID guid = gEfiGlobalVariableGuid;
  if (!args.guid.empty()) {
    std::optional<EFI_GUID> parsed = ParseGuid(args.guid);
    if (!parsed) {
      *code = Usage("--guid takes the registry form (8-4-4-4-12 hex digits) or one of: " +
                    GuidNames() + "; not '" + args.guid + "'");
      return std::nullopt;
    }
    guid = *parsed;
  }
  return VariableId{*name, guid};
}

int Tool::List() {
  std::vector<VariableId> variables;
  EFI_STATUS status = session_->List(&variables);
  if (EFI_ERROR(status)) return Fail("list", "GetNextVariableName", status);
  struct Row {
    VariableId id;
    uint32_t attributes = 0;
    size_t size = 0;
    std::string store;
    EFI_STATUS status = EFI_SUCCESS;
  };
  std::vector<Row> rows;
  for (const VariableId &id : variables) {
    Row row;
    row.id = id;
    std::vector<uint8_t> data;
    row.status = session_->Get(id.name, id.guid, &row.attributes, &data);
    row.size = data.size();
    row.store = session_->StoreOf(id.name, id.guid);
    rows.push_back(std::move(row));
    if (session_->PowerLost()) break;
  }
  json array = json::array();
  size_t name_width = 4, attribute_width = 10, store_width = 5;
  for (const Row &row : rows) {
    json entry = VariableJson(row.id);
    entry["attributes"] = row.attributes;
    entry["attribute_names"] = AttributeNames(row.attributes);
    entry["size"] = row.size;
    entry["store"] = row.store;
    if (EFI_ERROR(row.status)) entry["status"] = StatusName(row.status);
    array.push_back(entry);
    name_width = std::max(name_width, Utf16ToUtf8(row.id.name).size());
    attribute_width = std::max(attribute_width, AttributeText(row.attributes).size());
    store_width = std::max(store_width, row.store.size());
  }
  std::ostringstream text;
  auto line = [&](const std::string &name, const std::string &guid, const std::string &attributes,
                  const std::string &size, const std::string &store) {
    text << std::left << std::setw(static_cast<int>(name_width)) << name << "  " << std::setw(36)
         << guid << "  " << std::setw(static_cast<int>(attribute_width)) << attributes << "  "
         << std::right << std::setw(6) << size << "  " << store << "\n";
  };
  line("NAME", "GUID", "ATTRIBUTES", "SIZE", "STORE");
  for (const Row &row : rows)
    line(Utf16ToUtf8(row.id.name), FormatGuid(row.id.guid), AttributeText(row.attributes),
         EFI_ERROR(row.status) ? "?" : std::to_string(row.size), row.store);
  Result({{"command", "list"}, {"status", "EFI_SUCCESS"}, {"variables", array}}, text.str());
  return kExitOk;
}

int Tool::Get(const Args &args) {
  const VariableId *id = &request_.id;
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  EFI_STATUS status = session_->Get(id->name, id->guid, &attributes, &data);
  if (EFI_ERROR(status)) return Fail("get", "get " + VariableText(*id), status);
  if (args.out == "-") {
    // The raw value is then the whole output.
    io_.out.write(reinterpret_cast<const char *>(data.data()),
                  static_cast<std::streamsize>(data.size()));
    return io_.out ? kExitOk : Error("get", "standard output: write failed", kExitFailure);
  }
  if (!args.out.empty()) {
    FileError error;
    if (!ReplaceFile(args.out, data, false, &error)) return Error("get", error.message, kExitFailure);
  }
  json object = ResultJson("get", "EFI_SUCCESS", *id);
  object["attributes"] = attributes;
  object["attribute_names"] = AttributeNames(attributes);
  object["size"] = data.size();
  object["store"] = session_->StoreOf(id->name, id->guid);
  if (args.out.empty()) object["data"] = HexString(data);
  else object["file"] = args.out;
  std::string text = Utf16ToUtf8(id->name) + " " + FormatGuid(id->guid) + " " +
                     AttributeText(attributes) + " " + Bytes(data.size());
  text += args.out.empty() ? "\n" + HexDump(data) : ", written to " + args.out + "\n";
  Result(object, text);
  return kExitOk;
}

std::optional<std::vector<uint8_t>> Tool::Data(const Args &args, int *code) {
  struct Form {
    const char *option;
    const std::string *value;
  } forms[] = {{"--data-file", &args.data_file}, {"--hex", &args.hex},   {"--string", &args.string},
               {"--utf16", &args.utf16},         {"--u8", &args.u8},     {"--u16", &args.u16},
               {"--u32", &args.u32},             {"--u64", &args.u64}};
  const Form *chosen = nullptr;
  size_t given = 0;
  for (const Form &form : forms) {
    if (*form.value != kUnset) {
      ++given;
      chosen = &form;
    }
  }
  if (given != 1) {
    *code = Usage("set takes exactly one of --data-file, --hex, --string, --utf16, --u8, --u16, "
                  "--u32, --u64");
    return std::nullopt;
  }
  std::string option = chosen->option, value = *chosen->value, error;
  std::optional<std::vector<uint8_t>> data;
  if (option == "--data-file") {
    FileError file_error;
    if (value == "-" && in_shell_) {
      *code = Usage("--data-file -: standard input holds the session's commands");
      return std::nullopt;
    }
    if (value == "-") {
      std::string bytes((std::istreambuf_iterator<char>(io_.in)), std::istreambuf_iterator<char>());
      data = std::vector<uint8_t>(bytes.begin(), bytes.end());
    } else {
      data = ReadWholeFile(value, &file_error);
    }
    if (!data) {
      *code = Error("set", file_error.message, kExitFailure);
      return std::nullopt;
    }
    return data;
  }
  if (option == "--hex") data = ParseHexBytes(value, &error);
  else if (option == "--string") data = AsciiZ(value);
  else if (option == "--utf16") data = Utf16Z(value, &error);
  else data = LittleEndian(value, static_cast<unsigned>(std::stoi(option.substr(3)) / 8), &error);
  if (!data) *code = Usage(error);
  return data;
}

int Tool::Set() {
  const VariableId *id = &request_.id;
  const uint32_t attributes = request_.attributes;
  const std::vector<uint8_t> *data = &request_.data;
  EFI_STATUS status = session_->Set(id->name, id->guid, attributes, *data);
  if (EFI_ERROR(status)) return Fail("set", "set " + VariableText(*id), status);
  kept_ = true;
  json object = ResultJson("set", StatusName(status), *id);
  object["attributes"] = attributes;
  object["attribute_names"] = AttributeNames(attributes);
  object["size"] = data->size();
  Result(object, "set " + VariableText(*id) + ": " + Bytes(data->size()) + ", " +
                     AttributeText(attributes) + "\n");
  return kExitOk;
}

int Tool::Delete() {
  const VariableId *id = &request_.id;
  // A deletion is a write of no data with the variable's attributes (an
  // authenticated variable needs a signed empty write through set).
  uint32_t attributes = 0;
  std::vector<uint8_t> current;
  EFI_STATUS status = session_->Get(id->name, id->guid, &attributes, &current);
  if (!EFI_ERROR(status)) status = session_->Set(id->name, id->guid, attributes, {});
  if (EFI_ERROR(status)) return Fail("delete", "delete " + VariableText(*id), status);
  kept_ = true;
  json object = ResultJson("delete", StatusName(status), *id);
  Result(object, "deleted " + VariableText(*id) + "\n");
  return kExitOk;
}

json AreaJson(const AreaReport &area, bool picked) {
  json object{{"offset", area.offset}, {"header_valid", area.header_valid},
              {"state", area.state}, {"usable", area.usable}, {"meaning", area.meaning},
              {"picked", picked}};
  object["stored_state"] = area.stored ? json(*area.stored) : json(nullptr);
  return object;
}

std::string AreaLine(const char *which, const AreaReport &area, bool picked) {
  std::string text = std::string(which) + " area at " + Hex(area.offset) + ": ";
  text += area.stored ? "state " + Hex(*area.stored) + " " + area.meaning : area.meaning;
  if (picked) text += " (the store)";
  return text + "\n";
}

json CensusJson(const StoreCensus &census) {
  return {{"size", census.size},           {"header_length", census.header_length},
          {"record_bytes", census.record_bytes}, {"free_bytes", census.free_bytes},
          {"guid_count", census.guid_count}, {"valid_records", census.valid},
          {"live_variables", census.live},
          {"deleted_records", census.deleted}, {"data_only_records", census.data_only},
          {"unlinked_records", census.unlinked}, {"uncommitted_records", census.uncommitted},
          {"corrupt_records", census.corrupt}, {"consistent", census.consistent}};
}

int Tool::Info() {
  StorageInfo non_volatile, volatile_store;
  EFI_STATUS status = session_->Query(kNonVolatileQuery, &non_volatile);
  if (EFI_ERROR(status)) return Fail("info", "QueryVariableInfo(NV|BS|RT)", status);
  status = session_->Query(kVolatileQuery, &volatile_store);
  if (EFI_ERROR(status)) return Fail("info", "QueryVariableInfo(BS|RT)", status);
  ImageReport areas = InspectAreas(session_->Content(), layout_);
  const StoreDescriptor *main = session_->MainStore();
  StoreCensus census = main != nullptr ? CountRecords(*main) : StoreCensus{};
  uint64_t live_bytes = 0, compacted_guids = 0;
  status = session_->MeasureCompacted(&live_bytes, &compacted_guids);
  if (EFI_ERROR(status)) return Fail("info", "measuring the live variables", status);
  json store = CensusJson(census);
  store["live_bytes"] = live_bytes;
  store["compacted_guid_count"] = compacted_guids;

  auto query_json = [](const StorageInfo &info) {
    return json{{"maximum_storage", info.maximum_storage},
                {"remaining_storage", info.remaining_storage},
                {"maximum_variable_size", info.maximum_variable_size}};
  };
  json object{{"command", "info"}, {"status", "EFI_SUCCESS"},
              {"non_volatile", query_json(non_volatile)}, {"volatile", query_json(volatile_store)},
              {"main_area", AreaJson(areas.main, !areas.spare_picked)},
              {"spare_area", areas.spare ? AreaJson(*areas.spare, areas.spare_picked) : json(nullptr)},
              {"main_store", store}};
  std::ostringstream text;
  auto query_line = [&](const char *what, const StorageInfo &info) {
    text << what << ": maximum storage " << info.maximum_storage << ", remaining "
         << info.remaining_storage << ", maximum variable size " << info.maximum_variable_size
         << "\n";
  };
  query_line("non-volatile (NV|BS|RT)", non_volatile);
  query_line("volatile (BS|RT)       ", volatile_store);
  text << AreaLine("main ", areas.main, !areas.spare_picked);
  if (areas.spare) text << AreaLine("spare", *areas.spare, areas.spare_picked);
  else text << "no spare area\n";
  text << "main store: " << census.size << " bytes, " << census.record_bytes << " in records, "
       << live_bytes << " in " << census.live << " live variables, " << census.free_bytes
       << " free, " << census.guid_count << " GUIDs\n";
  Result(object, text.str());
  return kExitOk;
}

int Tool::Compact() {
  const StoreDescriptor *main = session_->MainStore();
  uint64_t before = main != nullptr ? CountRecords(*main).record_bytes : 0;
  EFI_STATUS status = session_->Compact();
  if (EFI_ERROR(status)) return Fail("compact", "compaction of the main store", status);
  kept_ = true;
  uint64_t after = CountRecords(*session_->MainStore()).record_bytes;
  Result({{"command", "compact"}, {"status", "EFI_SUCCESS"}, {"record_bytes_before", before},
          {"record_bytes_after", after}},
         "compacted the main store: " + std::to_string(before) + " -> " + std::to_string(after) +
             " bytes in records\n");
  return kExitOk;
}

int Tool::Check() {
  // The image as it was read: what the boot found, before it changed
  // anything (a boot may repair or rebuild); in a shell, the flash as the
  // session has left it so far.
  std::span<const uint8_t> image = in_shell_ ? session_->Content() : std::span<const uint8_t>(original_);
  ImageReport areas = InspectAreas(image, layout_);
  std::optional<StoreCensus> census = CountAreaRecords(image, layout_);
  bool consistent = census && census->consistent && census->corrupt == 0;
  json object{{"command", "check"}, {"status", consistent ? "EFI_SUCCESS" : "EFI_VOLUME_CORRUPTED"},
              {"main_area", AreaJson(areas.main, areas.any_usable && !areas.spare_picked)},
              {"spare_area", areas.spare ? AreaJson(*areas.spare, areas.spare_picked) : json(nullptr)},
              {"store", census ? CensusJson(*census) : json(nullptr)},
              {"consistent", consistent}};
  std::ostringstream text;
  text << AreaLine("main ", areas.main, areas.any_usable && !areas.spare_picked);
  if (areas.spare) text << AreaLine("spare", *areas.spare, areas.spare_picked);
  if (census) {
    text << "records: " << census->valid << " valid (" << census->live << " live variables, "
         << census->deleted << " deleted, " << census->data_only << " data-only of which "
         << census->unlinked << " unlinked), " << census->uncommitted << " uncommitted, "
         << census->corrupt << " corrupt\n";
    text << "space: " << census->record_bytes << " bytes in records, " << census->free_bytes
         << " free, " << census->guid_count << " GUIDs\n";
  } else {
    text << "no usable area: the next boot re-creates the store empty\n";
  }
  text << (consistent ? "the store is consistent\n" : "the store is NOT consistent\n");
  Result(object, text.str());
  return consistent ? kExitOk : kExitFailure;
}

int Tool::Export(const Args &args) {
  std::error_code code;
  fs::create_directories(args.dir, code);
  if (code) return Error("export", args.dir + ": " + code.message(), kExitFailure);
  if (!fs::is_empty(args.dir, code) || code)
    return Error("export", args.dir + ": not an empty directory", kExitFailure);
  std::vector<VariableId> variables;
  EFI_STATUS status = session_->List(&variables);
  if (EFI_ERROR(status)) return Fail("export", "GetNextVariableName", status);
  json files = json::array();
  std::string text;
  int result = kExitOk;
  for (const VariableId &id : variables) {
    EfivarfsEntry entry;
    entry.id = id;
    status = session_->Get(id.name, id.guid, &entry.attributes, &entry.data);
    if (EFI_ERROR(status)) {
      result = Fail("export", "get " + VariableText(id), status);
      continue;
    }
    std::string error;
    if (!WriteEfivarfsFile(args.dir, entry, &error)) {
      io_.err << "error: " << error << "\n";
      result = kExitFailure;
      continue;
    }
    files.push_back(EfivarfsFileName(id));
    text += EfivarfsFileName(id) + "\n";
  }
  Result({{"command", "export"}, {"status", "EFI_SUCCESS"}, {"directory", args.dir}, {"files", files}},
         text);
  return result;
}

int Tool::Import(const Args &args) {
  std::string error;
  std::optional<std::vector<EfivarfsEntry>> entries = ReadEfivarfsDirectory(args.dir, &error);
  if (!entries) return Error("import", error, kExitFailure);
  std::vector<VariableId> present;
  EFI_STATUS status = session_->List(&present);
  if (EFI_ERROR(status)) return Fail("import", "GetNextVariableName", status);

  json changes = json::array();
  int result = kExitOk;
  auto report = [&](const char *change, const VariableId &id, EFI_STATUS outcome) {
    json object = VariableJson(id);
    object["change"] = change;
    object["status"] = StatusName(outcome);
    changes.push_back(object);
    if (EFI_ERROR(outcome)) {
      io_.err << "error: " << change << " " << VariableText(id) << ": " << DescribeStatus(outcome)
              << "\n";
      result = kExitFailure;
    } else {
      kept_ = true;
      if (!globals_.json) io_.out << change << " " << VariableText(id) << "\n";
    }
  };
  auto same = [](const VariableId &a, const VariableId &b) {
    return a.name == b.name && std::memcmp(&a.guid, &b.guid, sizeof(EFI_GUID)) == 0;
  };
  for (const EfivarfsEntry &entry : *entries) {
    if (session_->PowerLost()) break;
    uint32_t attributes = 0;
    std::vector<uint8_t> data;
    EFI_STATUS found = session_->Get(entry.id.name, entry.id.guid, &attributes, &data);
    if (found == EFI_SUCCESS && attributes == entry.attributes && data == entry.data) continue;
    if (found == EFI_SUCCESS && attributes != entry.attributes) {
      // Attributes change only through a deletion and a new variable.
      EFI_STATUS removed = session_->Set(entry.id.name, entry.id.guid, attributes, {});
      if (EFI_ERROR(removed)) {
        report("updated", entry.id, removed);
        continue;
      }
      found = EFI_NOT_FOUND;
    }
    status = session_->Set(entry.id.name, entry.id.guid, entry.attributes, entry.data);
    report(found == EFI_SUCCESS ? "updated" : "created", entry.id, status);
  }
  if (!args.no_delete) {
    for (const VariableId &id : present) {
      if (session_->PowerLost()) break;
      bool listed = std::any_of(entries->begin(), entries->end(),
                                [&](const EfivarfsEntry &entry) { return same(entry.id, id); });
      if (listed) continue;
      uint32_t attributes = 0;
      std::vector<uint8_t> data;
      status = session_->Get(id.name, id.guid, &attributes, &data);
      if (status == EFI_NOT_FOUND) continue;  // gone with another change
      if (!EFI_ERROR(status)) status = session_->Set(id.name, id.guid, attributes, {});
      report("deleted", id, status);
    }
  }
  if (globals_.json)
    io_.out << json{{"command", "import"}, {"status", result == kExitOk ? "EFI_SUCCESS" : "error"},
                    {"directory", args.dir}, {"changes", changes}}
                   .dump()
            << "\n";
  return result;
}

int Tool::Lock() {
  const VariableId *id = &request_.id;
  EFI_STATUS status = session_->RequestLock(id->name, id->guid);
  if (EFI_ERROR(status)) return Fail("lock", "lock " + VariableText(*id), status);
  Result(ResultJson("lock", StatusName(status), *id), "locked " + VariableText(*id) + "\n");
  return kExitOk;
}

int Tool::PhaseStep(const std::string &command) {
  EFI_STATUS status;
  if (command == "ready-to-lock") status = session_->ReadyToLock();
  else if (command == "exit-boot-services") status = session_->ExitBootServices();
  else if (command == "enter-runtime") status = session_->EnterRuntime();
  else status = session_->Reboot();
  if (EFI_ERROR(status)) return Fail(command, command, status);
  Result({{"command", command}, {"status", StatusName(status)}}, command + ": done\n");
  return kExitOk;
}


void AddVariableOptions(CLI::App *command, Args &args) {
  command->add_option("NAME", args.name, "Variable name")->required()->type_name("");
  command->add_option("--guid", args.guid,
                      "Vendor GUID: registry form or a name (" + GuidNames() +
                          "); default global (EFI_GLOBAL_VARIABLE)")
      ->type_name("GUID");
}

// The commands that run over a booted image, for the command line and for
// each line of a shell session.
void AddServiceCommands(CLI::App &app, Args &args) {
  app.add_subcommand("list", "List every visible variable with its attributes, size and store");
  CLI::App *get = app.add_subcommand("get", "Show a variable's value (hex dump) and attributes");
  AddVariableOptions(get, args);
  get->add_option("--out", args.out, "Write the raw value into FILE ('-': standard output)")
      ->type_name("FILE");
  CLI::App *set = app.add_subcommand("set", "Write a variable through SetVariable");
  AddVariableOptions(set, args);
  set->add_option("--attrs", args.attrs,
                  "Attributes: a number, or NV BS RT HR AW AT AP joined by | or , "
                  "(default NV|BS|RT)")
      ->type_name("A");
  set->add_option("--data-file", args.data_file, "The value from a file ('-': standard input)")
      ->type_name("FILE");
  set->add_option("--hex", args.hex, "The value as hex digits")->type_name("HEX");
  set->add_option("--string", args.string, "The value as text plus a terminating 0 byte")
      ->type_name("S");
  set->add_option("--utf16", args.utf16, "The value as UTF-16LE text plus a terminating 0")
      ->type_name("S");
  set->add_option("--u8", args.u8, "The value as a 1-byte number")->type_name("N");
  set->add_option("--u16", args.u16, "The value as a 2-byte little-endian number")->type_name("N");
  set->add_option("--u32", args.u32, "The value as a 4-byte little-endian number")->type_name("N");
  set->add_option("--u64", args.u64, "The value as an 8-byte little-endian number")->type_name("N");
  set->add_flag("--append", args.append, "Append to the value (EFI_VARIABLE_APPEND_WRITE)");
  CLI::App *del = app.add_subcommand("delete", "Delete a variable");
  AddVariableOptions(del, args);
  app.add_subcommand("info",
                     "QueryVariableInfo of both stores, area states, record and free space");
  app.add_subcommand("compact", "Compact the main store now");
  app.add_subcommand("check", "Check the image's health; exit status 0 only when consistent");
  CLI::App *exp = app.add_subcommand("export", "Write the variables into DIR as efivarfs files");
  exp->add_option("DIR", args.dir, "An empty or new directory")->required()->type_name("");
  CLI::App *imp = app.add_subcommand("import", "Make the store match an efivarfs directory");
  imp->add_option("DIR", args.dir, "The directory")->required()->type_name("");
  imp->add_flag("--no-delete", args.no_delete, "Keep variables that have no file");
}

void ResetArgs(Args &args) {
  args = Args{};
  for (std::string *value : {&args.size, &args.attrs, &args.data_file, &args.hex, &args.string, &args.utf16,
                             &args.u8, &args.u16, &args.u32, &args.u64})
    *value = kUnset;
}

std::string ChosenCommand(const CLI::App &app) {
  std::vector<CLI::App *> chosen = app.get_subcommands();
  return chosen.empty() ? std::string() : chosen.front()->get_name();
}

const std::string kShellCommands[] = {
    "list", "get", "set", "delete", "info", "compact", "check", "export", "import",
    "lock", "ready-to-lock", "exit-boot-services", "enter-runtime", "reboot"};

int Tool::Shell() {
  in_shell_ = true;
  int result = kExitOk;
  std::string line;
  while (std::getline(io_.in, line)) {
    std::optional<std::vector<std::string>> words = SplitWords(line);
    if (!words) {
      result = Usage("unbalanced quotes in '" + line + "'");
      continue;
    }
    if (words->empty() || (*words)[0][0] == '#') continue;
    if ((*words)[0] == "quit" || (*words)[0] == "exit") break;
    if (!std::count(std::begin(kShellCommands), std::end(kShellCommands), (*words)[0])) {
      result = Usage("unknown command '" + (*words)[0] + "' (commands: list get set delete info "
                     "compact check export import lock ready-to-lock exit-boot-services "
                     "enter-runtime reboot quit)");
      continue;
    }

    CLI::App app{"smmvar shell command", "smmvar"};
    Args args;
    ResetArgs(args);
    AddServiceCommands(app, args);
    AddVariableOptions(app.add_subcommand("lock", "Lock a variable for the rest of the boot"), args);
    for (const char *step : {"ready-to-lock", "exit-boot-services", "enter-runtime", "reboot"})
      app.add_subcommand(step, "A boot step");
    app.require_subcommand(1);
    std::vector<std::string> reversed(words->rbegin(), words->rend());
    try {
      app.parse(reversed);
    } catch (const CLI::CallForHelp &) {
      io_.out << app.help();
      continue;
    } catch (const CLI::ParseError &e) {
      result = Usage(e.what());
      continue;
    }
    std::string command = ChosenCommand(app);
    std::optional<int> invalid = Prepare(command, args);
    int status = invalid ? *invalid : Dispatch(command, args);
    if (status != kExitOk) result = kExitFailure;
    if (session_->PowerLost()) return kExitPowerCut;
  }
  return result;
}

int Tool::Init(const Args &args) {
  current_command_ = "init";
  if (area_option_) return Usage("init makes a whole image of one or two areas; --area does not apply");
  uint64_t size = kDefaultAreaSize;
  if (args.size != kUnset) {
    std::optional<uint64_t> parsed = ParseSize(args.size);
    AreaLayout layout;
    layout.size = parsed.value_or(0);
    if (!parsed || CheckLayout(layout, layout.size))
      return Usage("--size takes a multiple of 4 KiB from " + Hex(kMinimumAreaSize) + " to " +
                   Hex(kMaximumAreaSize) + ", not '" + args.size + "'");
    size = *parsed;
  }
  if (!args.force && FileExists(globals_.image))
    return Error("init", globals_.image + " exists; use --force to replace it", kExitFailure);
  EFI_STATUS status = EFI_SUCCESS;
  bool cut = false;
  std::vector<uint8_t> image =
      FactoryImage(size, !args.no_spare, SettingsFor(mode_, Phase::kDxe, cut_after_, globals_.verbose, io_.err),
                   &status, &cut);
  if (EFI_ERROR(status) && !cut)
    return Error("init", "the variable service did not start over the fresh image: " +
                             DescribeStatus(status), kExitFailure);
  FileError error;
  if (!ReplaceFile(globals_.image, image, !args.force, &error))
    return Error("init", error.message, kExitFailure);
  if (cut) {
    Note("power cut in flash event " + std::to_string(*cut_after_) + " (--cut-after): " +
         globals_.image + " is left as the cut left it");
    return kExitPowerCut;
  }
  Result({{"command", "init"}, {"status", "EFI_SUCCESS"}, {"image", globals_.image},
          {"size", image.size()}, {"area_size", size}, {"spare", !args.no_spare}},
         "wrote " + globals_.image + ": " + Hex(image.size()) + " bytes, an area of " + Hex(size) +
             (args.no_spare ? " without a spare" : " and its spare") + "\n");
  return kExitOk;
}

}  // namespace

int Run(int argc, const char *const *argv, Streams streams) {
  Globals globals;
  Args args;
  ResetArgs(args);
  CLI::App app{
      "Reads and changes the variables of an NVRAM flash image through the variable service\n"
      "itself: the driver boots over the image as its flash, and every request travels\n"
      "through the SMM communication buffer.",
      "smmvar"};
  app.fallthrough();
  app.footer(kExitStatuses);
  app.require_subcommand(1);
  app.add_option("--image", globals.image, "The image file (default nvram.img, or $SMMVAR_IMAGE)")
      ->envname("SMMVAR_IMAGE")
      ->type_name("PATH");
  app.add_option("--area", globals.area,
                 "Where the areas lie in a larger image (a whole SPI dump)")
      ->type_name("OFFSET:SIZE[:SPARE_OFFSET]");
  app.add_option("--mode", globals.mode, "NvramModeFlags of the hand-off record (default 0)")
      ->type_name("N");
  app.add_option("--phase", globals.phase,
                 "dxe (default), locked (after ready-to-lock) or runtime (after exit of boot "
                 "services and ENTER_RUNTIME)")
      ->type_name("PHASE");
  app.add_flag("--json", globals.json, "Machine-readable output: one JSON object per result");
  app.add_option("--cut-after", globals.cut_after,
                 "Cut the power in the Nth flash event (byte program or block erase) of the run; "
                 "the image is kept as the cut left it")
      ->type_name("N");
  app.add_flag("--verbose", globals.verbose,
               "Each request through the communication buffer, and its status, on stderr");

  AddServiceCommands(app, args);
  CLI::App *init = app.add_subcommand("init", "Write a fresh image with the factory defaults");
  init->add_option("--size", args.size, "Bytes per area (default 0x40000)")->type_name("BYTES");
  init->add_flag("--no-spare", args.no_spare, "One area, no spare");
  init->add_flag("--force", args.force, "Replace an existing file");
  app.add_subcommand("shell",
                     "Run commands from standard input, one a line, in one boot: the commands "
                     "above, lock NAME [--guid G] (a lock policy for the rest of the boot), "
                     "ready-to-lock, exit-boot-services, enter-runtime, reboot, quit");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    streams.out << app.help();
    return kExitOk;
  } catch (const CLI::CallForAllHelp &) {
    streams.out << app.help("", CLI::AppFormatMode::All);
    return kExitOk;
  } catch (const CLI::ParseError &e) {
    return Tool(streams, globals).Usage(e.what());
  }
  Tool tool(streams, globals);
  if (std::optional<int> code = tool.Configure()) return *code;
  std::string command = ChosenCommand(app);
  try {
    if (command == "init") return tool.Init(args);
    return tool.RunCommand(command, args);
  } catch (const std::exception &e) {
    // A fault of the tool or the platform, never of the input: the image
    // was not written.
    streams.err << "error: internal: " << e.what() << " (the image is unchanged)\n";
    return kExitFailure;
  }
}

}  // namespace cli
