// The pieces the commands' results are made of, as text and as JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "cli/tool/numbers.h"
#include "cli/service/session.h"
#include "cli/picture/store_report.h"

namespace cli {

using json = nlohmann::ordered_json;

// "\"Timeout\" global", or the registry form for a GUID without a name.
std::string VariableText(const VariableId &id);
// Why a compaction left a variable out, as the text that follows its name:
// " to make room for the firmware's write of \"PK\"", or, for an empty
// name, " because its value could not be read".
std::string DropReason(const std::u16string &for_name);
// "NV|BS|RT (0x7)".
std::string AttributeText(uint32_t attributes);
// "1 byte", "2 bytes".
std::string Bytes(size_t count);

json VariableJson(const VariableId &id);
// A result object: the command and its status first, then the variable.
json ResultJson(const std::string &command, const std::string &status, const VariableId &id);

// An area's state and whether the load rule picks it.
json AreaJson(const AreaReport &area, bool picked);
// "state 0xF0 in use", with what an unusual-looking state means.
std::string AreaState(const AreaReport &area, bool picked);
std::string AreaLine(const char *which, const AreaReport &area, bool picked);
json CensusJson(const StoreCensus &census);

}  // namespace cli
