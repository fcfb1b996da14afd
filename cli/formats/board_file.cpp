#include "cli/formats/board_file.h"

#include "cli/formats/json_depth.h"
#include "cli/tool/numbers.h"
#include "cli/tool/output.h"
#include "cli/tool/values.h"

namespace cli {

std::optional<BoardSettings> ParseBoardSettings(const std::string &text, std::string *error) {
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
  BoardSettings settings;
  for (const auto &[key, value] : document.items()) {
    if (key != "items" && key != "refused") {
      *error = "unknown member \"" + key + "\" (the members are items and refused)";
      return std::nullopt;
    }
  }
  auto item_id = [&](const std::string &text) -> std::optional<uint64_t> {
    std::optional<uint64_t> id = ParseNumber(text);
    if (!id) *error = "'" + text + "' is not an ItemId (a number, hexadecimal with 0x)";
    return id;
  };
  if (document.contains("items")) {
    const json &items = document["items"];
    if (!items.is_object()) {
      *error = "items is an object of ItemId: hexadecimal value";
      return std::nullopt;
    }
    for (const auto &[key, value] : items.items()) {
      std::optional<uint64_t> id = item_id(key);
      if (!id) return std::nullopt;
      std::string hex_error;
      std::optional<std::vector<uint8_t>> bytes =
          value.is_string() ? ParseHexBytes(value.get<std::string>(), &hex_error) : std::nullopt;
      if (!bytes) {
        *error = "the value of item " + key + " is not a string of hexadecimal digits";
        return std::nullopt;
      }
      settings.items[*id] = *bytes;
    }
  }
  if (document.contains("refused")) {
    const json &refused = document["refused"];
    if (!refused.is_array()) {
      *error = "refused is an array of ItemIds";
      return std::nullopt;
    }
    for (const json &entry : refused) {
      std::optional<uint64_t> id = entry.is_string() ? item_id(entry.get<std::string>())
                                   : entry.is_number_unsigned()
                                       ? std::optional<uint64_t>(entry.get<uint64_t>())
                                       : std::nullopt;
      if (!id) {
        if (!entry.is_string()) *error = "refused is an array of ItemIds";
        return std::nullopt;
      }
      settings.refused.insert(*id);
    }
  }
  return settings;
}

}  // namespace cli
