// The commands that only read: list, get, info, check and export.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <sstream>

#include "cli/tool/attributes.h"
#include "cli/picture/decode.h"
#include "cli/formats/efivarfs.h"
#include "cli/tool/guids.h"
#include "cli/commands/handlers.h"
#include "cli/picture/image_report.h"
#include "cli/image/image_file.h"
#include "cli/tool/output_file.h"
#include "cli/service/reasons.h"
#include "cli/tool/status.h"
#include "cli/service/store_reader.h"
#include "cli/picture/store_map.h"
#include "cli/picture/store_report.h"
#include "cli/tool/tool.h"
#include "cli/tool/values.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

// Attribute masks for the QueryVariableInfo requests in InfoCommand. UEFI gives non-volatile the
// value 1, boot service access 2 and runtime access 4, so 7 asks about non-volatile storage and 6,
// without the lowest bit, about volatile storage.
constexpr uint32_t kNonVolatileQuery = 0x7;  // NV|BS|RT
constexpr uint32_t kVolatileQuery = 0x6;     // BS|RT

}  // namespace

// args.out stays unset unless --out is given, and GetCommand tells three cases apart by it: unset
// prints the value, "-" sends the raw bytes to standard output, and another name receives them as
// a file.
void GetOptions(CLI::App *command, GetArgs &args) {
  VariableOptions(command, args);
  AddTextOption(command, "--out", args.out, "Write the raw value into FILE ('-': standard output)")
      ->type_name("FILE");
  command->add_flag("--raw", args.raw, "The hex dump only, without decoding the value");
}

// Works in two passes: the first gathers a row for each variable, the second formats them, because
// the column widths depend on the longest entry. Sizes and attributes come from the service, the
// store names from StoreReader.
int ListCommand(Tool &tool) {
  Session &session = tool.session();
  std::vector<VariableId> variables;
  EFI_STATUS status = session.List(&variables);
  if (EFI_ERROR(status)) return tool.Fail("list", "GetNextVariableName", status);
  struct Row {
    VariableId id;
    uint32_t attributes = 0;
    size_t size = 0;
    std::string store;
    EFI_STATUS status = EFI_SUCCESS;
  };
  std::vector<Row> rows;
  // The stores of all variables are fetched once and looked up by key below. A variable the map
  // does not hold keeps an empty store name.
  const std::map<std::string, std::string> stores = StoreReader(session).StoresOfAll();
  for (const VariableId &id : variables) {
    Row row;
    row.id = id;
    // A failed probe does not end the listing. The row keeps its status, which adds a "status" key
    // to its JSON entry and turns its size into "?" in the text, while the command as a whole
    // still reports EFI_SUCCESS.
    row.status = session.Probe(id.name, id.guid, &row.attributes, &row.size);
    if (auto store = stores.find(StoreReader::StoreKey(id.name, id.guid)); store != stores.end())
      row.store = store->second;
    rows.push_back(std::move(row));
    // The power can be lost in the middle of the listing. The variables after that point are not
    // probed, but the rows gathered so far, this one included, are still printed.
    if (session.PowerLost()) break;
  }
  json array = json::array();
  // The starting widths are the lengths of the headings NAME (4), ATTRIBUTES (10) and STORE (5),
  // so a column is never narrower than its heading. The GUID column needs no measuring, as its
  // text form takes 36 characters.
  size_t name_width = 4, attribute_width = 10, store_width = 5;
  for (const Row &row : rows) {
    json entry = VariableJson(row.id);
    entry["attr"] = row.attributes;
    entry["attr_names"] = AttributeNames(row.attributes);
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
    // setw applies to the next field only, but left and right stay in force on the stream. Each
    // line therefore has to set left again, after the line before it switched to right for the
    // size.
    text << std::left << std::setw(static_cast<int>(name_width)) << name << "  " << std::setw(36)
         << guid << "  " << std::setw(static_cast<int>(attribute_width)) << attributes << "  "
         << std::right << std::setw(6) << size << "  " << store << "\n";
  };
  line("NAME", "GUID", "ATTRIBUTES", "SIZE", "STORE");
  for (const Row &row : rows)
    line(Utf16ToUtf8(row.id.name), FormatGuid(row.id.guid), AttributeText(row.attributes),
         EFI_ERROR(row.status) ? "?" : std::to_string(row.size), row.store);
  tool.Result({{"command", "list"}, {"status", "EFI_SUCCESS"}, {"variables", array}}, text.str());
  return kExitOk;
}

// Reads the variable named in tool.request() and reports it as JSON and as text. With --out the
// bytes go to the file first and the report names that file in place of the value.
int GetCommand(Tool &tool, const GetArgs &args) {
  Session &session = tool.session();
  const VariableId *id = &tool.request().id;
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  EFI_STATUS status = session.Get(id->name, id->guid, &attributes, &data);
  if (EFI_ERROR(status))
    return tool.Fail("get", "get " + VariableText(*id), status, ReadRefusal(session, *id, status));
  // This comes before any result is built, so a failed write returns its own exit code and no
  // result claims that the value was written.
  if (args.out)
    if (std::optional<int> code = WriteOutput(tool, "get", *args.out, data)) return *code;
  // The raw value is then the whole output.
  if (args.out == "-") return kExitOk;
  json object = ResultJson("get", "EFI_SUCCESS", *id);
  object["attr"] = attributes;
  object["attr_names"] = AttributeNames(attributes);
  object["size"] = data.size();
  object["store"] = StoreReader(session).StoreOf(id->name, id->guid);
  // The JSON object carries either the value in hexadecimal ("data") or the name of the file that
  // received it ("file"), never both.
  if (!args.out)
    object["data"] = HexString(data);
  else
    object["file"] = *args.out;
  std::string text = Utf16ToUtf8(id->name) + " " + FormatGuid(id->guid) + " " +
                     AttributeText(attributes) + " " + Bytes(data.size());
  if (args.out) {
    text += ", written to " + *args.out + "\n";
  } else {
    text += "\n";
    // Decoding is an extra on top of the hex dump: with --raw, or when DecodeValue knows no form
    // for this value, the "decoded" key and its text lines are left out and the dump alone
    // follows.
    std::optional<DecodedValue> decoded = args.raw ? std::nullopt : DecodeValue(*id, data);
    if (decoded) {
      json value = decoded->value;
      value["kind"] = decoded->kind;
      object["decoded"] = value;
      for (const std::string &line : decoded->lines) text += "  " + line + "\n";
    }
    text += HexDump(data);
  }
  tool.Result(object, text);
  return kExitOk;
}

// Combines what the service answers (the two queries) with what the flash bytes show (areas,
// records, source of the defaults). A failing query or measurement ends the command before
// anything is reported, so the result is complete or absent.
int InfoCommand(Tool &tool) {
  Session &session = tool.session();
  StorageInfo non_volatile, volatile_store;
  EFI_STATUS status = session.Query(kNonVolatileQuery, &non_volatile);
  if (EFI_ERROR(status)) return tool.Fail("info", "QueryVariableInfo(NV|BS|RT)", status);
  status = session.Query(kVolatileQuery, &volatile_store);
  if (EFI_ERROR(status)) return tool.Fail("info", "QueryVariableInfo(BS|RT)", status);
  // The areas as the file holds them (as check and map read them); what
  // the boot changed in memory (a rebuilt "StdDefaults", a recovery) is
  // told apart, since info writes nothing.
  std::span<const uint8_t> held =
      tool.in_shell() ? session.Content() : std::span<const uint8_t>(tool.original());
  // The same inspection runs over two sets of bytes, so that the reports can be compared field by
  // field. In a shell both come from session.Content(), and the part about the boot then drops
  // out.
  ImageReport areas = InspectAreas(held, tool.layout());
  ImageReport booted = InspectAreas(session.Content(), tool.layout());
  // Only the stored state and the validity of the header are compared. A boot that changed nothing
  // but records inside an area does not count as a change here.
  auto same_area = [](const AreaReport &a, const AreaReport &b) {
    return a.stored == b.stored && a.header_valid == b.header_valid;
  };
  // The spare areas are compared only when both reports have one. A change in which area was
  // picked counts even if the areas themselves look the same.
  const bool boot_changed =
      !same_area(areas.main, booted.main) || areas.spare_picked != booted.spare_picked ||
      (areas.spare && booted.spare && !same_area(*areas.spare, *booted.spare));
  tool.WarnSingleArea(!tool.layout().spare_offset);
  // MainStore may return null. An empty census then takes its place, so the "store" object and the
  // text line below are still produced.
  const StoreDescriptor *main = StoreReader(session).MainStore();
  StoreCensus census = main != nullptr ? CountRecords(*main) : StoreCensus{};
  // Not the same figure as census.live_bytes: that one counts live records as they lie in the
  // store now, this one what the live variables would take after a compaction. The text prints
  // both.
  uint64_t live_bytes = 0, compacted_guids = 0;
  status = StoreReader(session).MeasureCompacted(&live_bytes, &compacted_guids);
  if (EFI_ERROR(status)) return tool.Fail("info", "measuring the live variables", status);
  json store = CensusJson(census);
  store["compacted_bytes"] = live_bytes;
  store["compacted_guid_count"] = compacted_guids;

  auto query_json = [](const StorageInfo &info) {
    return json{{"maximum_storage", info.maximum_storage},
                {"remaining_storage", info.remaining_storage},
                {"maximum_variable_size", info.maximum_variable_size}};
  };
  json object{
      {"command", "info"},
      {"status", "EFI_SUCCESS"},
      {"non_volatile", query_json(non_volatile)},
      {"volatile", query_json(volatile_store)},
      {"main_area", AreaJson(areas.main, !areas.spare_picked)},
      {"spare_area", areas.spare ? AreaJson(*areas.spare, areas.spare_picked) : json(nullptr)},
      {"store", store}};
  // The key exists only when the boot changed something, so a reader of the JSON can test for its
  // presence instead of comparing areas.
  if (boot_changed)
    object["boot_in_memory"] = {
        {"main_area", AreaJson(booted.main, !booted.spare_picked)},
        {"spare_area",
         booted.spare ? AreaJson(*booted.spare, booted.spare_picked) : json(nullptr)}};
  const platform::FirmwareImage &firmware = tool.firmware();
  const std::optional<int> read = session.DefaultsVolume();
  json defaults{{"source", DefaultsSourceName(firmware, tool.boot_volumes(), read)},
                {"text", DefaultsSourceText(firmware, tool.boot_volumes(), read)}};
  // An unset or negative value names no volume, and the key is then left out. Otherwise there are
  // two lookups: read is an index into the boot volumes, and the entry found there is an index
  // into firmware.volumes. With boot volumes {0, 3}, a value of 1 leads to firmware.volumes[3].
  if (read && *read >= 0)
    defaults["volume"] = firmware.Where(firmware.volumes[tool.boot_volumes().volumes[*read]].place);
  object["defaults"] = defaults;
  const bool whole = IsWholeImage(firmware, tool.layout());
  if (whole) object["image"] = ImageLayoutJson(firmware, tool.layout());
  std::ostringstream text;
  auto query_line = [&](const char *what, const StorageInfo &info) {
    text << what << ": maximum storage " << info.maximum_storage << ", remaining "
         << info.remaining_storage << ", maximum variable size " << info.maximum_variable_size
         << "\n";
  };
  query_line("non-volatile (NV|BS|RT)", non_volatile);
  query_line("volatile (BS|RT)       ", volatile_store);
  text << AreaLine("main ", areas.main, !areas.spare_picked);
  if (areas.spare)
    text << AreaLine("spare", *areas.spare, areas.spare_picked);
  else
    text << "no spare area\n";
  if (boot_changed) {
    text << "the boot changed the areas in memory only (info writes nothing): main "
         << AreaState(booted.main, !booted.spare_picked);
    if (booted.spare) text << ", spare " << AreaState(*booted.spare, booted.spare_picked);
    text << "\n";
  }
  text << "main store: " << census.size << " bytes, " << census.record_bytes << " in records ("
       << census.live_bytes << " live, " << census.garbage_bytes << " garbage), "
       << census.free_bytes << " free, " << census.guid_count << " GUIDs; " << census.live
       << " live variables, " << live_bytes << " bytes after a compaction\n";
  text << "defaults: " << DefaultsSourceText(firmware, tool.boot_volumes(), read) << "\n";
  text << (whole ? ImageLayoutText(firmware, tool.layout()) : ImageNotesText(firmware));
  tool.Result(object, text.str());
  return kExitOk;
}

// Judges the store from the flash bytes alone, without asking the service for variables. The
// verdict appears in the JSON status, in the last line of text and in the exit code, all taken
// from the one flag "consistent".
int CheckCommand(Tool &tool) {
  // The image as it was read: what the boot found, before it changed
  // anything (a boot may repair or rebuild); in a shell, the flash as the
  // session has left it so far.
  std::span<const uint8_t> image =
      tool.in_shell() ? tool.session().Content() : std::span<const uint8_t>(tool.original());
  ImageReport areas = InspectAreas(image, tool.layout());
  tool.WarnSingleArea(!tool.layout().spare_offset);
  std::optional<AreaMap> map = MapAreaRecords(image, tool.layout());
  std::optional<StoreCensus> census;
  if (map) census = CensusOf(map->store);
  // Without a mapped area there is no census, and the store counts as not consistent. The test for
  // the census has to come first, since the other two dereference it.
  bool consistent = census && census->consistent && census->corrupt == 0;
  json problems = json::array();
  std::ostringstream problem_text, note_text;
  if (map) {
    for (const StoreProblem &problem : map->store.problems) {
      // A record a power cut left uncommitted is no fault of the store: a
      // note, not a problem, in the text.
      std::ostringstream &lines = problem.kind == "uncommitted record" ? note_text : problem_text;
      // Problems are recorded relative to the store, while a user looking into the image needs the
      // place in the file. With the area at 0x10000, a problem at 0x64 is shown at 0x10064. Both
      // offsets are reported.
      uint64_t at = map->area_offset + problem.offset;
      // The JSON array takes every problem, uncommitted records included. The split into notes and
      // problems is made in the text only, and a JSON reader tells them apart by "kind".
      problems.push_back({{"offset", at},
                          {"store_offset", problem.offset},
                          {"size", problem.size},
                          {"kind", problem.kind},
                          {"detail", problem.detail},
                          {"repair", problem.repair},
                          {"blocks_writes", problem.blocks_writes}});
      lines << "  " << Hex(at) << " (store offset " << Hex(problem.offset) << "): " << problem.kind
            << ", " << Bytes(problem.size) << ": " << problem.detail
            << "\n    repair: " << problem.repair << "\n";
    }
  }
  // The main area is marked as picked only if some area is usable. Testing spare_picked alone
  // would mark it even when neither area can be used.
  json object{
      {"command", "check"},
      {"status", consistent ? "EFI_SUCCESS" : "EFI_VOLUME_CORRUPTED"},
      {"main_area", AreaJson(areas.main, areas.any_usable && !areas.spare_picked)},
      {"spare_area", areas.spare ? AreaJson(*areas.spare, areas.spare_picked) : json(nullptr)},
      {"store", census ? CensusJson(*census) : json(nullptr)},
      {"problems", problems},
      {"consistent", consistent}};
  std::ostringstream text;
  text << AreaLine("main ", areas.main, areas.any_usable && !areas.spare_picked);
  if (areas.spare) text << AreaLine("spare", *areas.spare, areas.spare_picked);
  if (census) {
    text << "records: " << census->valid << " valid (" << census->live << " live variables, "
         << census->deleted << " deleted, " << census->data_only << " data-only of which "
         << census->unlinked << " unlinked), " << census->uncommitted << " uncommitted, "
         << census->corrupt << " corrupt\n";
    text << "space: " << census->record_bytes << " bytes in records (" << census->live_bytes
         << " live, " << census->garbage_bytes << " garbage), " << census->free_bytes << " free, "
         << census->guid_count << " GUIDs\n";
    if (!note_text.str().empty()) text << "notes:\n" << note_text.str();
    if (!problem_text.str().empty()) text << "problems:\n" << problem_text.str();
  } else {
    text << "no usable area: the next boot re-creates the store empty (repair: 'smmvar init "
            "--force' writes a fresh image)\n";
  }
  text << (consistent ? "the store is consistent\n" : "the store is NOT consistent\n");
  // An inconsistent store is still a finished check, so it goes out through Result with all its
  // details. Only the exit code turns it into a failure for scripts.
  tool.Result(object, text.str());
  return consistent ? kExitOk : kExitFailure;
}

std::optional<int> CheckExport(Tool &tool, ExportArgs &args) {
  if (args.json_file.has_value() == args.dir.has_value())
    return tool.Usage("export takes DIR or --json FILE");
  return std::nullopt;
}

// Writes one efivarfs file for each variable. A variable that cannot be read or written is
// reported and skipped, and the export goes on with the next, so a failing exit code can come with
// a partly filled directory.
int ExportCommand(Tool &tool, const ExportArgs &args) {
  if (args.json_file) return ExportJson(tool, args);
  Session &session = tool.session();
  const std::string &directory = *args.dir;
  std::error_code code;
  // A directory that already exists is not an error here; the next check decides whether it may be
  // used.
  fs::create_directories(directory, code);
  if (code) return tool.Error("export", directory + ": " + code.message(), kExitFailure);
  // On an error is_empty answers false, so a directory that cannot be examined is refused like one
  // with files in it. Starting from an empty directory keeps exported files from mixing with older
  // ones.
  if (!fs::is_empty(directory, code) || code)
    return tool.Error("export", directory + ": not an empty directory", kExitFailure);
  std::vector<VariableId> variables;
  EFI_STATUS status = session.List(&variables);
  if (EFI_ERROR(status)) return tool.Fail("export", "GetNextVariableName", status);
  json files = json::array();
  std::string text;
  int result = kExitOk;
  EFI_STATUS first_failure = EFI_SUCCESS;
  for (const VariableId &id : variables) {
    EfivarfsEntry entry;
    entry.id = id;
    status = session.Get(id.name, id.guid, &entry.attributes, &entry.data);
    if (EFI_ERROR(status)) {
      // Keeps the status of the first failed read for the JSON, while result holds the exit code
      // of the latest failure.
      if (!EFI_ERROR(first_failure)) first_failure = status;
      result = tool.Fail("export", "get " + VariableText(id), status);
      continue;
    }
    std::string error;
    if (!WriteEfivarfsFile(directory, entry, &error)) {
      tool.io().err << "error: " << error << "\n";
      result = kExitFailure;
      continue;
    }
    // Reached only after the file was written, so the list names no skipped variable.
    files.push_back(EfivarfsFileName(id));
    text += EfivarfsFileName(id) + "\n";
  }
  tool.Result({{"command", "export"},
               {"status", StatusName(first_failure)},
               {"directory", directory},
               {"files", files}},
              text);
  return result;
}

}  // namespace cli
