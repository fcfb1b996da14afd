#include "cli/formats/firmware_json.h"

#include <unistd.h>

#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

#include "cli/tool/attributes.h"
#include "cli/service/defaults.h"
#include "cli/tool/guids.h"
#include "cli/image/areas.h"
#include "cli/image/image_file.h"
#include "cli/image/input_files.h"
#include "cli/formats/json_depth.h"
#include "cli/tool/output.h"
#include "cli/formats/signing.h"
#include "cli/service/store_reader.h"
#include "cli/tool/status.h"
#include "cli/tool/values.h"
#include "platform/nvram_volume.h"

namespace cli {
namespace {

std::vector<uint8_t> TimeBytes(uint64_t seconds) {
  EFI_TIME time = TimeOfSeconds(seconds);
  std::vector<uint8_t> bytes(sizeof time);
  std::memcpy(bytes.data(), &time, sizeof time);
  return bytes;
}

}  // namespace

std::string FormatFirmwareJson(const std::vector<VariableValue> &values) {
  json variables = json::array();
  for (const VariableValue &value : values) {
    if ((value.attributes & kNonVolatile) == 0) continue;
    json object{{"name", Utf16ToUtf8(value.id.name)},
                {"guid", FormatGuid(value.id.guid)},
                {"attr", value.attributes},
                {"data", HexString(value.data)}};
    if ((value.attributes & kAuthBits) != 0) {
      // A counter-based stamp is a count, not a time: the file carries
      // time stamps only.
      uint64_t stamp = (value.attributes & kTimeBased) != 0 ? value.auth_stamp.value_or(0) : 0;
      object["time"] = HexString(TimeBytes(stamp));
      std::vector<uint8_t> digest = value.auth_digest;
      digest.resize(32, 0);
      object["digest"] = HexString(digest);
    }
    variables.push_back(object);
  }
  return json{{"version", 2}, {"variables", variables}}.dump(4) + "\n";
}

std::optional<std::vector<VariableValue>> ParseFirmwareJson(const std::string &text,
                                                            std::string *error) {
  if (!JsonNestingWithin(text)) {
    *error = "nested deeper than " + std::to_string(kMaximumJsonDepth) +
             " levels of arrays and objects; no real file is";
    return std::nullopt;
  }
  json document = json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    *error = "not a JSON object";
    return std::nullopt;
  }
  if (!document.contains("version") || document["version"] != 2) {
    *error = "\"version\" is not 2";
    return std::nullopt;
  }
  if (!document.contains("variables") || !document["variables"].is_array()) {
    *error = "no \"variables\" array";
    return std::nullopt;
  }
  std::vector<VariableValue> values;
  size_t index = 0;
  for (const json &entry : document["variables"]) {
    std::string where = "variables[" + std::to_string(index++) + "]";
    auto text_of = [&](const char *key, bool required, std::string *out) {
      if (!entry.contains(key)) {
        if (required) *error = where + ": no \"" + key + "\"";
        return !required;
      }
      if (!entry[key].is_string()) {
        *error = where + ": \"" + key + "\" is not a string";
        return false;
      }
      *out = entry[key].get<std::string>();
      return true;
    };
    if (!entry.is_object()) {
      *error = where + ": not an object";
      return std::nullopt;
    }
    std::string name, guid, data, time, digest;
    if (!text_of("name", true, &name) || !text_of("guid", true, &guid) ||
        !text_of("data", true, &data) || !text_of("time", false, &time) ||
        !text_of("digest", false, &digest))
      return std::nullopt;
    VariableValue value;
    std::optional<std::u16string> name16 = Utf8ToUtf16(name);
    std::optional<EFI_GUID> parsed_guid = ParseGuid(guid);
    if (!name16 || name16->empty() || name16->find(u'\0') != std::u16string::npos) {
      *error = where + ": \"name\" is not a variable name";
      return std::nullopt;
    }
    if (!parsed_guid) {
      *error = where + ": \"guid\" is not a GUID";
      return std::nullopt;
    }
    value.id = {*name16, *parsed_guid};
    if (!entry.contains("attr") || !entry["attr"].is_number_unsigned() ||
        entry["attr"].get<uint64_t>() > UINT32_MAX) {
      *error = where + ": \"attr\" is not a 32-bit number";
      return std::nullopt;
    }
    value.attributes = entry["attr"].get<uint32_t>();
    if ((value.attributes & ~kKnownAttributes) != 0) {
      *error = where + ": unknown attribute bits in " + Hex(value.attributes);
      return std::nullopt;
    }
    std::string hex_error;
    std::optional<std::vector<uint8_t>> bytes = ParseHexBytes(data, &hex_error);
    if (!bytes && !data.empty()) {
      *error = where + ": \"data\": " + hex_error;
      return std::nullopt;
    }
    value.data = bytes.value_or(std::vector<uint8_t>{});
    if (!time.empty()) {
      std::optional<std::vector<uint8_t>> stamp = ParseHexBytes(time, &hex_error);
      if (!stamp || stamp->size() != sizeof(EFI_TIME)) {
        *error = where + ": \"time\" is not 16 bytes of hex";
        return std::nullopt;
      }
      EFI_TIME efi_time;
      std::memcpy(&efi_time, stamp->data(), sizeof efi_time);
      value.auth_stamp = efi_time.Year == 0 ? 0 : SecondsOf(efi_time);
    }
    if (!digest.empty()) {
      std::optional<std::vector<uint8_t>> bytes_of_digest = ParseHexBytes(digest, &hex_error);
      if (!bytes_of_digest || bytes_of_digest->size() != 32) {
        *error = where + ": \"digest\" is not 32 bytes of hex";
        return std::nullopt;
      }
      value.auth_digest = *bytes_of_digest;
    }
    values.push_back(std::move(value));
  }
  return values;
}

std::optional<std::vector<VariableValue>> ReadFirmwareJsonFile(const std::string &path,
                                                               std::string *error) {
  FileError file_error;
  // "-" is standard input, as it is standard output for export --json.
  FileLimits limits = JsonFileLimits();
  std::optional<std::vector<uint8_t>> bytes;
  if (path == "-") {
    limits.regular_only = false;
    bytes = ReadOpenFile(STDIN_FILENO, "standard input", &file_error, limits);
  } else {
    bytes = ReadWholeFile(path, &file_error, limits);
  }
  if (!bytes) {
    *error = file_error.message;
    return std::nullopt;
  }
  std::optional<std::vector<VariableValue>> values =
      ParseFirmwareJson(std::string(bytes->begin(), bytes->end()), error);
  if (!values) *error = path + ": " + *error;
  return values;
}

bool HoldsStdDefaults(const std::vector<VariableValue> &values) {
  const VariableId defaults{std::u16string(reinterpret_cast<const char16_t *>(kStdDefaultsName)),
                            kDefaultsVariableGuid};
  return std::any_of(values.begin(), values.end(),
                     [&](const VariableValue &value) { return SameId(value.id, defaults); });
}

std::optional<std::vector<uint8_t>> ImageOfVariables(uint64_t area_size, bool with_spare,
                                                     const std::vector<VariableValue> &values,
                                                     SessionSettings settings, std::string *error) {
  for (const VariableValue &value : values) {
    if ((value.attributes & kNonVolatile) == 0) {
      *error = VariableText(value.id) + ": not non-volatile; an image holds only NV variables";
      return std::nullopt;
    }
  }
  // A start-up that finds no "StdDefaults" rebuilds the defaults, and every
  // variable that has a standard default falls back to it: a file without
  // one (every peer's) gets the factory's, so its values stay.
  std::vector<VariableValue> stored = values;
  if (!HoldsStdDefaults(values)) {
    VariableValue defaults;
    defaults.id = {std::u16string(reinterpret_cast<const char16_t *>(kStdDefaultsName)),
                   kDefaultsVariableGuid};
    defaults.attributes = kStdDefaultsAttributes;
    defaults.data = StandardDefaultsImage();
    stored.insert(stored.begin(), std::move(defaults));
  }
  AreaLayout layout;
  std::vector<uint8_t> image = BlankImage(area_size, with_spare, &layout);
  settings.phase = Phase::kDxe;
  settings.cut_after.reset();
  // The check boot is a later boot as the tool runs it, built-in defaults
  // included; the boot that writes the records has none, so that its
  // start-up leaves the blank area alone.
  const SessionSettings later_boot = settings;
  settings.builtin_defaults.clear();
  {
    Session session(image, layout, settings);
    EFI_STATUS status = session.Start();
    StoreReader stores(session);
    if (EFI_ERROR(status) || !stores.MainStoreSize()) {
      *error = "the variable service did not start over the fresh image: " + DescribeStatus(status);
      return std::nullopt;
    }
    size_t failed = 0;
    status = stores.WriteRecords(stored, &failed);
    if (EFI_ERROR(status)) {
      *error =
          "writing " + VariableText(stored[failed].id) + ": " + DescribeStatus(status) +
          (status != EFI_OUT_OF_RESOURCES ? ""
           : area_size < kMaximumAreaSize ? " (the variables do not fit; try a larger --size)"
                                          : " (the " + std::to_string(values.size()) +
                                                " variables do not fit even the largest area, " +
                                                Hex(kMaximumAreaSize) + " bytes)");
      return std::nullopt;
    }
    image.assign(session.Content().begin(), session.Content().end());
  }
  // The check boot: each variable reads back as given.
  Session check(image, layout, later_boot);
  EFI_STATUS status = check.Start();
  std::vector<VariableValue> found;
  if (!EFI_ERROR(status)) status = TakeSnapshot(check, &found);
  if (EFI_ERROR(status)) {
    *error = "the built image did not boot: " + DescribeStatus(status);
    return std::nullopt;
  }
  // The start-up changed nothing it keeps: a later boot finds the same.
  if (!std::equal(check.Content().begin(), check.Content().end(), image.begin(), image.end())) {
    *error = "the start-up over the built image rewrote its store";
    return std::nullopt;
  }
  std::unordered_map<std::string, const VariableValue *> read_back;
  for (const VariableValue &other : found)
    read_back.emplace(StoreReader::StoreKey(other.id.name, other.id.guid), &other);
  for (const VariableValue &value : stored) {
    auto other = read_back.find(StoreReader::StoreKey(value.id.name, value.id.guid));
    bool back = other != read_back.end() &&
                other->second->attributes == (value.attributes & ~0x40u) &&
                other->second->data == value.data;
    if (!back) {
      *error = VariableText(value.id) + " does not read back from the built image";
      return std::nullopt;
    }
  }
  return image;
}

}  // namespace cli
