#include "cli/tool/attributes.h"

#include <cctype>
#include <cstdio>

#include "cli/tool/numbers.h"

namespace cli {
namespace {

struct AttributeName {
  const char *name;
  uint32_t bit;
};

// In bit order, which is also the order they are printed in.
constexpr AttributeName kNames[] = {
    {"NV", 0x01}, {"BS", 0x02}, {"RT", 0x04}, {"HR", 0x08},
    {"AW", 0x10}, {"AT", 0x20}, {"AP", 0x40},
};

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

bool SameName(std::string_view a, const char *b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return i == a.size() && b[i] == '\0';
}

}  // namespace

std::optional<uint32_t> ParseAttributes(std::string_view text, std::string *error) {
  uint32_t attributes = 0;
  std::string_view rest = text;
  while (true) {
    size_t cut = rest.find_first_of("|,");
    std::string_view part = Trim(rest.substr(0, cut));
    if (part.empty()) {
      *error = "empty attribute in '" + std::string(text) + "'";
      return std::nullopt;
    }
    bool known = false;
    for (const AttributeName &entry : kNames) {
      if (SameName(part, entry.name)) {
        attributes |= entry.bit;
        known = true;
        break;
      }
    }
    if (!known) {
      std::optional<uint64_t> number = ParseNumber(part);
      if (!number || *number > UINT32_MAX) {
        *error = "unknown attribute '" + std::string(part) +
                 "' (names: NV BS RT HR AW AT AP, or a number)";
        return std::nullopt;
      }
      attributes |= static_cast<uint32_t>(*number);
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return attributes;
}

std::string AttributeNames(uint32_t attributes) {
  if (attributes == 0) return "0";
  std::string text;
  uint32_t named = 0;
  for (const AttributeName &entry : kNames) {
    if ((attributes & entry.bit) == 0) continue;
    if (!text.empty()) text += '|';
    text += entry.name;
    named |= entry.bit;
  }
  if (uint32_t rest = attributes & ~named; rest != 0) {
    char number[16];
    std::snprintf(number, sizeof number, "0x%X", rest);
    if (!text.empty()) text += '|';
    text += number;
  }
  return text;
}

}  // namespace cli
