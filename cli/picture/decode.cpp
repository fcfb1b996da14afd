/*
 * Turns a variable's raw bytes into a DecodedValue: a kind, lines of text and a JSON form.
 * DecodeValue picks a decoder by the GUID and then by the name. Two outcomes are kept apart:
 * nullopt means that no decoder applies, while Invalid gives a value carrying an error because the
 * bytes do not fit the kind. The decoders share no state, and those that read multi-byte fields
 * themselves check the length and then go through Le.
 */
#include "cli/picture/decode.h"

#include <cstdio>
#include <cstring>
#include <functional>

#include "cli/picture/device_path.h"
#include "cli/formats/signature_lists.h"
#include "cli/tool/values.h"
#include "uefi/guids.h"

namespace cli {
namespace {

using Data = std::vector<uint8_t>;

// Reads little-endian: bytes 34 12 give 0x1234. There is no bounds check, so the caller makes sure
// that at + width stays within the data, and width must not exceed the 4 bytes of the result.
uint32_t Le(const Data &data, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint32_t(data[at + i]) << (8 * i);
  return value;
}

std::string OptionName(const char *prefix, uint32_t number) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%04X", prefix, number);
  return text;
}

DecodedValue Invalid(const std::string &kind, const std::string &why) {
  return {kind, {"does not decode as a " + kind + ": " + why}, json{{"error", why}}};
}

DecodedValue Order(const char *prefix, const Data &data) {
  // With an odd length the last Le call would read one byte past the end.
  if (data.size() % 2 != 0) return Invalid("boot order", "an odd number of bytes");
  json entries = json::array();
  std::string line;
  for (size_t at = 0; at < data.size(); at += 2) {
    // Bytes 01 00 0A 00 give Boot0001 and then Boot000A, in stored order.
    std::string name = OptionName(prefix, Le(data, at, 2));
    entries.push_back(name);
    line += (at ? ", " : "") + name;
  }
  return {"boot order", {line.empty() ? "(empty)" : line}, json{{"entries", entries}}};
}

DecodedValue OneOption(const char *prefix, const Data &data) {
  if (data.size() != 2) return Invalid("boot option number", "not 2 bytes");
  std::string name = OptionName(prefix, Le(data, 0, 2));
  return {"boot option number", {name}, json{{"option", name}}};
}

DecodedValue Timeout(const Data &data) {
  if (data.size() != 2) return Invalid("timeout", "not 2 bytes");
  uint32_t seconds = Le(data, 0, 2);
  // Only the text treats 0xFFFF specially; the JSON keeps 65535.
  std::string line = seconds == 0xFFFF ? "wait for a key" : std::to_string(seconds) + " seconds";
  return {"timeout", {line}, json{{"seconds", seconds}}};
}

DecodedValue Text(const Data &data) {
  std::string text;
  size_t at = 0;
  for (; at < data.size() && data[at] != 0; ++at) text += static_cast<char>(data[at]);
  // The first zero must be the last byte. For 65 6E 00 the loop stops at 2, and 2 + 1 equals the
  // size. Empty data, a missing zero and bytes after the zero all fail this test.
  if (at + 1 != data.size()) return Invalid("language", "not one zero-terminated text");
  return {"language", {"\"" + text + "\""}, json{{"text", text}}};
}

DecodedValue Switch(const char *on, const char *off, const Data &data) {
  if (data.size() != 1) return Invalid("mode", "not 1 byte");
  // A byte other than 0 or 1 still decodes: the meaning says unknown and the JSON keeps the
  // number.
  const char *meaning = data[0] == 1 ? on : data[0] == 0 ? off : "unknown value";
  return {"mode", {meaning}, json{{"value", data[0]}, {"meaning", meaning}}};
}

DecodedValue Paths(const Data &data) {
  std::string text = DevicePathText(data);
  return {"device path", {text}, json{{"device_path", text}}};
}

DecodedValue LoadOption(const Data &data) {
  if (data.size() < 6) return Invalid("load option", "shorter than its 6-byte header");
  uint32_t flags = Le(data, 0, 4);
  size_t path_length = Le(data, 4, 2);
  std::u16string description;
  size_t at = 6;
  // Testing at + 1 keeps a leftover single byte from being read as a unit. When a terminator is
  // found, the loop leaves at on it.
  for (; at + 1 < data.size(); at += 2) {
    char16_t unit = static_cast<char16_t>(Le(data, at, 2));
    if (unit == 0) break;
    description += unit;
  }
  if (at + 1 >= data.size()) return Invalid("load option", "the description has no terminator");
  at += 2;
  // The terminator had 2 bytes available, so at is no larger than the size here and the
  // subtraction cannot wrap. A path that ends exactly at the end of the value passes.
  if (path_length > data.size() - at)
    return Invalid("load option", "the device path runs past the value");
  std::span<const uint8_t> path(data.data() + at, path_length);
  // What follows the device path is optional data. For a 10-byte value with the header, a
  // one-letter description and a path length of 0, at is 10 and this is empty.
  Data optional(data.begin() + static_cast<long>(at + path_length), data.end());

  json names = json::array();
  if (flags & 0x1) names.push_back("active");
  if (flags & 0x2) names.push_back("force-reconnect");
  if (flags & 0x8) names.push_back("hidden");
  // The category is one number in bits 8 to 12, not separate flags: 0x101 gives "active, app" and
  // 0x1 gives "active, boot". One category name is pushed in every case, so the list is never
  // empty.
  names.push_back((flags & 0x1F00) == 0x100 ? "app" : (flags & 0x1F00) == 0 ? "boot" : "category?");
  std::string flag_text;
  for (const auto &name : names)
    flag_text += (flag_text.empty() ? "" : ", ") + name.get<std::string>();

  std::string path_text = DevicePathText(path);
  DecodedValue value{
      "load option",
      {"description: " + Utf16ToUtf8(description),
       "attributes: " + Hex(flags) + " (" + flag_text + ")", "device path: " + path_text},
      json{{"description", Utf16ToUtf8(description)},
           {"flags", flags},
           {"flag_names", names},
           {"device_path", path_text}}};
  if (!optional.empty()) {
    value.lines.push_back("optional data: " + std::to_string(optional.size()) + " bytes " +
                          HexString(optional));
    value.value["optional_data"] = HexString(optional);
  }
  return value;
}

DecodedValue Signatures(const Data &data) {
  size_t bad = 0;
  std::optional<std::vector<SignatureList>> lists = ParseSignatureLists(data, &bad);
  // One list that does not parse rejects the whole value; the lists before it are not shown.
  if (!lists)
    return Invalid("signature list", "the list at byte " + std::to_string(bad) + " does not hold");
  DecodedValue value{"signature lists", {}, json{{"signature_lists", json::array()}}};
  if (lists->empty()) value.lines.push_back("(no signature list)");
  for (const SignatureList &list : *lists) {
    json entries = json::array();
    value.lines.push_back(list.type + " list, " + std::to_string(list.entries.size()) +
                          (list.entries.size() == 1 ? " entry" : " entries"));
    for (const SignatureEntry &entry : list.entries) {
      json item{{"owner", entry.owner}, {"size", entry.size}};
      std::string line = "  owner " + entry.owner + ": ";
      if (entry.hash.empty()) {
        item["subject"] = entry.subject;
        item["issuer"] = entry.issuer;
        item["sha256"] = entry.sha256;
        line += "subject \"" + entry.subject + "\", issuer \"" + entry.issuer + "\", SHA-256 " +
                entry.sha256;
      } else {
        item["hash"] = entry.hash;
        line += entry.hash;
      }
      value.lines.push_back(line);
      entries.push_back(item);
    }
    value.value["signature_lists"].push_back(
        json{{"type", list.type}, {"type_guid", list.type_guid}, {"entries", entries}});
  }
  return value;
}

// Name followed by four hexadecimal digits.
bool NumberedName(const std::string &name, const std::string &prefix) {
  // Boot00af matches the prefix Boot; BootNext has the right length but fails on its N. The length
  // test comes first, so exactly four characters are left to check.
  return name.size() == prefix.size() + 4 && name.compare(0, prefix.size(), prefix) == 0 &&
         name.find_first_not_of("0123456789ABCDEFabcdef", prefix.size()) == std::string::npos;
}

bool Is(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

std::optional<DecodedValue> DecodeValue(const VariableId &id, const std::vector<uint8_t> &data) {
  const std::string name = Utf16ToUtf8(id.name);
  // The GUID decides before the name, so db under another GUID is not decoded, and dbDefault is
  // looked up only under the global variable GUID.
  if (Is(id.guid, gEfiImageSecurityDatabaseGuid)) {
    if (name == "db" || name == "dbx" || name == "dbt" || name == "dbr") return Signatures(data);
    return std::nullopt;
  }
  if (!Is(id.guid, gEfiGlobalVariableGuid)) return std::nullopt;

  struct Rule {
    const char *name;
    std::function<DecodedValue(const Data &)> decode;
  };
  // Built on the first call and kept. Names match exactly, including case.
  static const Rule kRules[] = {
      {"BootOrder", [](const Data &d) { return Order("Boot", d); }},
      {"DriverOrder", [](const Data &d) { return Order("Driver", d); }},
      {"SysPrepOrder", [](const Data &d) { return Order("SysPrep", d); }},
      {"BootNext", [](const Data &d) { return OneOption("Boot", d); }},
      {"BootCurrent", [](const Data &d) { return OneOption("Boot", d); }},
      {"Timeout", Timeout},
      {"PlatformLang", Text},
      {"Lang", Text},
      {"PlatformLangCodes", Text},
      {"LangCodes", Text},
      {"SecureBoot", [](const Data &d) { return Switch("enabled", "disabled", d); }},
      {"SetupMode", [](const Data &d) { return Switch("setup mode", "user mode", d); }},
      {"AuditMode", [](const Data &d) { return Switch("audit mode on", "audit mode off", d); }},
      {"DeployedMode",
       [](const Data &d) { return Switch("deployed mode on", "deployed mode off", d); }},
      {"ConIn", Paths},
      {"ConOut", Paths},
      {"ErrOut", Paths},
      {"ConInDev", Paths},
      {"ConOutDev", Paths},
      {"ErrOutDev", Paths},
      {"PK", Signatures},
      {"KEK", Signatures},
      {"PKDefault", Signatures},
      {"KEKDefault", Signatures},
      {"dbDefault", Signatures},
      {"dbxDefault", Signatures},
      {"dbtDefault", Signatures},
      {"dbrDefault", Signatures},
  };
  for (const Rule &rule : kRules)
    if (name == rule.name) return rule.decode(data);
  // A numbered name holds a whole load option, while the order variables above hold only the
  // numbers.
  for (const char *prefix : {"Boot", "Driver", "SysPrep", "PlatformRecovery"})
    if (NumberedName(name, prefix)) return LoadOption(data);
  return std::nullopt;
}

}  // namespace cli
