// Variable stores as the JSON that QEMU's host-side variable store and the
// virt-firmware tools read and write:
//   {"version": 2, "variables": [{"name": "Timeout",
//     "guid": "8be4df61-93ca-11d2-aa0d-00e098032b8c", "attr": 7, "data": "0500"}, ...]}
// with "time" (the 16-byte EFI_TIME, hex) and "digest" (the 32-byte signer
// identity, hex) for authenticated variables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/service/session.h"
#include "cli/service/store_snapshot.h"

namespace cli {

// Only non-volatile variables belong in the file.
std::string FormatFirmwareJson(const std::vector<VariableValue> &values);
// The variables of a file's text; nullopt and the reason ("variables[3]:
// \"attr\" is not a number") for anything else.
std::optional<std::vector<VariableValue>> ParseFirmwareJson(const std::string &text,
                                                            std::string *error);
// The file at Path ("-": standard input) parsed, or nullopt and the reason.
std::optional<std::vector<VariableValue>> ReadFirmwareJsonFile(const std::string &path,
                                                               std::string *error);

// Whether Values hold "StdDefaults" (under the defaults GUID).
bool HoldsStdDefaults(const std::vector<VariableValue> &values);

// A fresh image (areas of AreaSize, a spare when WithSpare) holding exactly
// Values, and the factory's "StdDefaults" when they have none, written by
// the driver's record writer with their authentication data, then booted
// once as a later boot is to check that the start-up keeps the store and
// that each reads back. Nullopt and the reason when they do not fit or do
// not read back.
std::optional<std::vector<uint8_t>> ImageOfVariables(uint64_t area_size, bool with_spare,
                                                     const std::vector<VariableValue> &values,
                                                     SessionSettings settings, std::string *error);

}  // namespace cli
