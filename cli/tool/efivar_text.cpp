#include "cli/tool/efivar_text.h"

// libefivar's headers declare C functions without extern "C".
extern "C" {
#include <efivar/efivar.h>
#include <efivar/efivar-dp.h>
}

#include <cstdlib>
#include <cstring>
#include <vector>

namespace cli {

std::optional<std::string> EfivarDevicePathText(const uint8_t *path, size_t size) {
  if (size == 0) return std::string();
  // libefivar reads a node's fields by its type, whatever the node's
  // length: a node shorter than its type's layout (a hostile or torn
  // variable) would be read past its end. Zeroes behind the copy take
  // those reads; such a node then prints zero fields, and nothing outside
  // the copy is read.
  constexpr size_t kSlack = 1024;
  std::vector<uint8_t> copy(path, path + size);
  copy.resize(size + kSlack, 0);
  const auto *dp = reinterpret_cast<const_efidp>(copy.data());
  ssize_t needed = efidp_format_device_path(nullptr, 0, dp, static_cast<ssize_t>(size));
  if (needed < 0) return std::nullopt;
  std::vector<char> text(static_cast<size_t>(needed) + 1, '\0');
  ssize_t written =
      efidp_format_device_path(text.data(), text.size(), dp, static_cast<ssize_t>(size));
  if (written < 0) return std::nullopt;
  return std::string(text.data());
}

bool EfivarGuidOfName(const std::string &name, uint8_t bytes[16]) {
  if (name.empty()) return false;
  efi_guid_t guid;
  // The short name goes in braces; the symbol ("efi_guid_security")
  // stands for the same name.
  std::string short_name = name;
  if (short_name.size() > 2 && short_name.front() == '{' && short_name.back() == '}')
    short_name = short_name.substr(1, short_name.size() - 2);
  if (short_name.rfind("efi_guid_", 0) == 0) short_name = short_name.substr(9);
  if (short_name.empty() || short_name.find_first_of("{}") != std::string::npos) return false;
  const std::string braced = "{" + short_name + "}";
  if (efi_id_guid_to_guid(braced.c_str(), &guid) < 0) return false;
  std::memcpy(bytes, &guid, 16);
  return true;
}

}  // namespace cli
