// UEFI device paths as text, as efibootmgr -v prints them (libefivar's
// formatter): PciRoot(0x0)/Pci(0x1f,0x0)/HD(1,GPT,...)/File(\EFI\BOOT\BOOTX64.EFI).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace cli {

// The text of a (possibly multi-instance) device path: nodes joined by '/',
// instances by ','. Nodes libefivar does not know are Path(type,subtype,hex);
// a node that does not fit ends the text with "<malformed at byte N>".
std::string DevicePathText(std::span<const uint8_t> path);

}  // namespace cli
