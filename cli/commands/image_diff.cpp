// smmvar diff: the variables two images hold, compared by name and GUID.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "cli/formats/signing.h"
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

// "2027-01-03T18:22:05Z" as keys prints it, or "none" for a variable without one.
std::string StampText(const std::optional<uint64_t> &stamp) {
  if (!stamp) return "none";
  EFI_TIME time = TimeOfSeconds(*stamp);
  char text[40];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", time.Year, time.Month,
                time.Day, time.Hour, time.Minute, time.Second);
  return text;
}

// The authentication data of a time-based variable: its time stamp and
// its signer's identity. Equal values can differ only here, and the next
// signed write is judged by them.
bool Authenticated(const VariableValue &value) { return (value.attributes & kTimeBased) != 0; }
bool SameStamp(const VariableValue &a, const VariableValue &b) {
  return !Authenticated(a) || !Authenticated(b) || a.auth_stamp == b.auth_stamp;
}
bool SameSigner(const VariableValue &a, const VariableValue &b) {
  return !Authenticated(a) || !Authenticated(b) || a.auth_digest == b.auth_digest;
}

json Side(const VariableValue &value) {
  json side{{"attr", value.attributes},
            {"attr_names", AttributeNames(value.attributes)},
            {"size", value.data.size()},
            {"data", HexString(value.data)}};
  if (Authenticated(value)) {
    side["time"] = StampText(value.auth_stamp);
    side["digest"] = HexString(value.auth_digest);
  }
  return side;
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
      std::string more;  // the hex dumps, after the line
      bool first = true;
      auto next = [&](const std::string &part) {
        line += (first ? ": " : ", ") + part;
        first = false;
      };
      if (other->attributes != value.attributes)
        next("attributes " + AttributeText(other->attributes) + " -> " +
             AttributeText(value.attributes));
      if (other->data != value.data) {
        next("data " + Bytes(other->data.size()) + " -> " + Bytes(value.data.size()));
        more += "\n  a: " + HexString(other->data) + "\n  b: " + HexString(value.data);
      }
      if (!SameStamp(*other, value))
        next("time stamp " + StampText(other->auth_stamp) + " -> " + StampText(value.auth_stamp));
      if (!SameSigner(*other, value)) next("signer changed");
      line += more;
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
    else if (before->attributes != value.attributes || before->data != value.data ||
             !SameStamp(*before, value) || !SameSigner(*before, value))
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
