// What libefivar (efibootmgr's library) makes of device paths and GUID
// names, kept apart from the tool's UEFI headers (libefivar defines its
// own EFI_GUID).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace cli {

// The text efibootmgr -v prints for a device path whose nodes are all
// whole (the caller has walked them), or nullopt when libefivar declines.
std::optional<std::string> EfivarDevicePathText(const uint8_t *path, size_t size);
// The 16 bytes (in memory order) of a GUID libefivar knows by name:
// "security", "{security}" or "efi_guid_security", as efivar -L lists them.
bool EfivarGuidOfName(const std::string &name, uint8_t bytes[16]);

}  // namespace cli
