#include "cli/picture/device_path.h"

#include <iterator>
#include <optional>
#include <vector>

#include "cli/tool/efivar_text.h"
#include "cli/tool/values.h"

namespace cli {
namespace {

// A node libefivar gives no text for: Path(type,subtype,hex of its data).
std::string Generic(std::span<const uint8_t> node) {
  std::string text = "Path(" + std::to_string(node[0]) + "," + std::to_string(node[1]);
  if (node.size() > 4) text += "," + HexString({node.begin() + 4, node.end()});
  return text + ")";
}

constexpr uint8_t kEndEntire[] = {0x7F, 0xFF, 4, 0};

// One instance's nodes (whole, without an end node) as libefivar gives
// them; node by node where it declines the whole, so that a node it does
// not know costs only its own text.
std::string InstanceText(std::span<const uint8_t> nodes) {
  // libefivar reads up to an end-of-path node: the nodes get one.
  std::vector<uint8_t> whole(nodes.begin(), nodes.end());
  whole.insert(whole.end(), std::begin(kEndEntire), std::end(kEndEntire));
  if (std::optional<std::string> text = EfivarDevicePathText(whole.data(), whole.size()))
    return *text;
  std::string text;
  for (size_t at = 0; at < nodes.size();) {
    size_t length = nodes[at + 2] | nodes[at + 3] << 8;
    std::span<const uint8_t> node = nodes.subspan(at, length);
    at += length;
    std::vector<uint8_t> one(node.begin(), node.end());
    one.insert(one.end(), std::begin(kEndEntire), std::end(kEndEntire));
    text += (text.empty() ? "" : "/") +
            EfivarDevicePathText(one.data(), one.size()).value_or(Generic(node));
  }
  return text;
}

// Whole nodes, instances joined by ','; the text ends at an end-of-path node.
std::string Formatted(std::span<const uint8_t> path) {
  std::string text;
  size_t instance = 0;
  for (size_t at = 0; at < path.size();) {
    size_t length = path[at + 2] | path[at + 3] << 8;
    const bool end = path[at] == 0x7F;
    const bool end_entire = end && path[at + 1] == 0xFF;
    if (end) {
      text += InstanceText(path.subspan(instance, at - instance));
      if (end_entire) return text;
      text += ",";
      instance = at + length;
    }
    at += length;
  }
  return text + InstanceText(path.subspan(instance));
}

}  // namespace

std::string DevicePathText(std::span<const uint8_t> path) {
  // Every node's length is checked here, once, before libefivar reads any.
  size_t at = 0;
  bool start_of_instance = true;
  while (at < path.size()) {
    if (path.size() - at < 4) break;
    size_t length = path[at + 2] | path[at + 3] << 8;
    if (length < 4 || length > path.size() - at) break;
    const uint8_t type = path[at], subtype = path[at + 1];
    at += length;
    if (type == 0x7F && subtype == 0xFF) return Formatted(path.first(at));
    start_of_instance = type == 0x7F;
  }
  if (at == path.size()) return Formatted(path);
  std::string text = at == 0 ? "" : Formatted(path.first(at));
  return text + (text.empty() || start_of_instance ? "" : "/") + "<malformed at byte " +
         std::to_string(at) + ">";
}

}  // namespace cli
