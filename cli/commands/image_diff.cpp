// smmvar diff: the variables two images hold, compared by name and GUID.
#include <CLI/CLI.hpp>

#include "cli/tool/attributes.h"
#include "cli/tool/guids.h"
#include "cli/commands/handlers.h"
#include "cli/service/store_snapshot.h"
#include "cli/tool/tool.h"
#include "cli/tool/values.h"

namespace cli {
namespace {

const VariableValue *Find(const std::vector<VariableValue> &values, const VariableId &id) {
  for (const VariableValue &value : values)
    if (SameId(value.id, id)) return &value;
  return nullptr;
}

json Side(const VariableValue &value) {
  return {{"attr", value.attributes},
          {"attr_names", AttributeNames(value.attributes)},
          {"size", value.data.size()},
          {"data", HexString(value.data)}};
}

}  // namespace

void DiffOptions(CLI::App *command, DiffArgs &args) {
  command->add_option("IMAGE_A", args.image_a, "The first image")->required()->type_name("");
  command->add_option("IMAGE_B", args.image_b, "The second image")->required()->type_name("");
}

int DiffCommand(Tool &tool, const DiffArgs &args) {
  std::vector<VariableValue> a, b;
  std::string error;
  if (!SnapshotOfImage(tool, args.image_a, &a, &error) ||
      !SnapshotOfImage(tool, args.image_b, &b, &error))
    return tool.Error("diff", error, kExitImage);
  json changes = json::array();
  std::string text;
  auto add = [&](const char *change, const VariableValue &value, const VariableValue *other) {
    json object = VariableJson(value.id);
    object["change"] = change;
    std::string line = std::string(change) + " " + VariableText(value.id);
    if (other == nullptr) {
      object[change == std::string("added") ? "b" : "a"] = Side(value);
      line += ": " + AttributeText(value.attributes) + ", " + Bytes(value.data.size());
    } else {
      object["a"] = Side(*other);
      object["b"] = Side(value);
      if (other->attributes != value.attributes)
        line += ": attributes " + AttributeText(other->attributes) + " -> " +
                AttributeText(value.attributes);
      if (other->data != value.data)
        line += std::string(other->attributes != value.attributes ? "," : ":") + " data " +
                Bytes(other->data.size()) + " -> " + Bytes(value.data.size()) +
                "\n  a: " + HexString(other->data) + "\n  b: " + HexString(value.data);
    }
    changes.push_back(object);
    text += line + "\n";
  };
  for (const VariableValue &value : a)
    if (Find(b, value.id) == nullptr) add("removed", value, nullptr);
  for (const VariableValue &value : b) {
    const VariableValue *before = Find(a, value.id);
    if (before == nullptr)
      add("added", value, nullptr);
    else if (before->attributes != value.attributes || before->data != value.data)
      add("changed", value, before);
  }
  bool equal = changes.empty();
  tool.Result({{"command", "diff"},
               {"status", "EFI_SUCCESS"},
               {"a", args.image_a},
               {"b", args.image_b},
               {"equal", equal},
               {"changes", changes}},
              text);
  return equal ? kExitOk : kExitFailure;
}

}  // namespace cli
