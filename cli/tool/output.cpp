#include "cli/tool/output.h"

#include "cli/tool/attributes.h"
#include "cli/tool/guids.h"
#include "cli/tool/values.h"

namespace cli {

std::string VariableText(const VariableId &id) {
  std::string text = "\"" + Utf16ToUtf8(id.name) + "\" ";
  std::string_view name = GuidName(id.guid);
  return text + (name.empty() ? FormatGuid(id.guid) : std::string(name));
}

std::string DropReason(const std::u16string &for_name) {
  if (for_name.empty()) return " because its value could not be read";
  return " to make room for the firmware's write of \"" + Utf16ToUtf8(for_name) + "\"";
}

std::string AttributeText(uint32_t attributes) {
  return AttributeNames(attributes) + " (" + Hex(attributes) + ")";
}

std::string Bytes(size_t count) {
  return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

json VariableJson(const VariableId &id) {
  return {{"name", Utf16ToUtf8(id.name)}, {"guid", FormatGuid(id.guid)}};
}

json ResultJson(const std::string &command, const std::string &status, const VariableId &id) {
  return {{"command", command},
          {"status", status},
          {"name", Utf16ToUtf8(id.name)},
          {"guid", FormatGuid(id.guid)}};
}

json AreaJson(const AreaReport &area, bool picked) {
  return {{"offset", area.offset}, {"header_valid", area.header_valid},
          {"state", area.meaning}, {"state_byte", area.stored ? json(*area.stored) : json(nullptr)},
          {"usable", area.usable}, {"picked", picked},
          {"being_rewritten", area.being_rewritten}};
}

std::string AreaState(const AreaReport &area, bool picked) {
  std::string text = area.stored ? "state " + Hex(*area.stored) + " " + area.meaning : area.meaning;
  // A retired area beside the one in use is the older copy that the last
  // rewrite through the spare left behind, not a fault.
  if (!picked && area.meaning == "retired") text += " (the older copy, left by the last rewrite)";
  if (area.being_rewritten)
    text += " (the spare, being rewritten when the power was cut; the next compaction writes it "
            "again)";
  return text;
}

std::string AreaLine(const char *which, const AreaReport &area, bool picked) {
  return std::string(which) + " area at " + Hex(area.offset) + ": " + AreaState(area, picked) +
         (picked ? " (the store)" : "") + "\n";
}

json CensusJson(const StoreCensus &census) {
  return {{"size", census.size},
          {"header_length", census.header_length},
          {"record_bytes", census.record_bytes},
          {"free_bytes", census.free_bytes},
          {"guid_count", census.guid_count},
          {"valid_records", census.valid},
          {"live_variables", census.live},
          {"deleted_records", census.deleted},
          {"data_only_records", census.data_only},
          {"unlinked_records", census.unlinked},
          {"uncommitted_records", census.uncommitted},
          {"corrupt_records", census.corrupt},
          {"live_bytes", census.live_bytes},
          {"garbage_bytes", census.garbage_bytes},
          {"consistent", census.consistent}};
}

}  // namespace cli
