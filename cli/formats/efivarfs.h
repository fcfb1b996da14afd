// Variables as an efivarfs directory: one file "Name-guid" per variable
// (the GUID in lower case), holding the 4 attribute bytes (little-endian)
// and then the data, as Linux shows the firmware's variables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/service/session.h"

namespace cli {

struct EfivarfsEntry {
  VariableId id;
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};

// "Boot0001-8be4df61-93ca-11d2-aa0d-00e098032b8c"; empty when the name
// cannot be a file name (empty, or holding '/').
std::string EfivarfsFileName(const VariableId &id);
// The variable a file name stands for, or nullopt.
std::optional<VariableId> ParseEfivarfsFileName(const std::string &file_name);

// Writes one file. False and the reason on failure.
bool WriteEfivarfsFile(const std::string &directory, const EfivarfsEntry &entry,
                       std::string *error);
// The largest variable file: the 4 attribute bytes and the largest value a
// variable can hold (0xFFFF bytes).
inline constexpr uint64_t kMaximumVariableFileSize = 4 + 0xFFFF;

}  // namespace cli
