// The values of the variables people read most, decoded: boot order and
// options, timeout, languages, consoles, the Secure Boot state and the
// signature databases.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/tool/output.h"
#include "cli/service/session.h"

namespace cli {

struct DecodedValue {
  std::string kind;                // "boot order", "load option", ...
  std::vector<std::string> lines;  // one fact a line
  json value;                      // the same facts for --json
};

// Nullopt for a variable the tool does not know. A value whose layout does
// not hold decodes to a line that says so (and "error" in the JSON).
std::optional<DecodedValue> DecodeValue(const VariableId &id, const std::vector<uint8_t> &data);

}  // namespace cli
