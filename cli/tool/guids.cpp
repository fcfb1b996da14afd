#include "cli/tool/guids.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "cli/tool/efivar_text.h"
#include "uefi/guids.h"

namespace cli {
namespace {

struct NamedGuid {
  const char *name;
  EFI_GUID guid;
};

// The vendor GUIDs a person is likely to type.
const NamedGuid kNamedGuids[] = {
    {"global",
     EFI_GUID_INIT(0x8BE4DF61, 0x93CA, 0x11D2, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C)},
    {"security-db",
     EFI_GUID_INIT(0xD719B2CB, 0x3D3A, 0x4596, 0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F)},
    {"hardware-error",
     EFI_GUID_INIT(0x414E6BDD, 0xE47B, 0x47CC, 0xB2, 0x44, 0xBB, 0x61, 0x02, 0x0C, 0xF5, 0x16)},
    {"mor",
     EFI_GUID_INIT(0xE20939BE, 0x32D4, 0x41BE, 0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29)},
    {"mor-lock",
     EFI_GUID_INIT(0xBB983CCF, 0x151D, 0x40E1, 0xA0, 0x7B, 0x4A, 0x17, 0xBE, 0x16, 0x82, 0x92)},
    {"defaults",
     EFI_GUID_INIT(0x4599D26F, 0x1A11, 0x49B8, 0xB9, 0x1F, 0x85, 0x87, 0x45, 0xCF, 0xF8, 0x24)},
    {"variable-service",
     EFI_GUID_INIT(0x45AC8863, 0xE3FA, 0x4A38, 0xA2, 0x3C, 0x00, 0xBC, 0xD1, 0x0C, 0xBD, 0x50)},
    {"pei-names",
     EFI_GUID_INIT(0x01368881, 0xC4AD, 0x4B1D, 0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B)},
    // The board's setup: passwords and the variables its hooks answer for.
    {"password",
     EFI_GUID_INIT(0x5855CE1B, 0xFB8E, 0x47E4, 0xBC, 0x1A, 0x39, 0xEC, 0xAA, 0x0C, 0x96, 0xCF)},
    {"setup",
     EFI_GUID_INIT(0xEC87D643, 0xEBA4, 0x4BB5, 0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9)},
    {"setup-browser",
     EFI_GUID_INIT(0xC811FA38, 0x42C8, 0x4579, 0xA9, 0xBB, 0x60, 0xE9, 0x4E, 0xDD, 0xFB, 0x34)},
    {"nv-lock",
     EFI_GUID_INIT(0x504AF431, 0x3025, 0x4D32, 0x9F, 0xBF, 0xE9, 0xF3, 0x18, 0x55, 0x55, 0x1D)},
    {"sa-setup",
     EFI_GUID_INIT(0x72C5E28C, 0x7783, 0x43A1, 0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4)},
    {"ocmr",
     EFI_GUID_INIT(0xA3A3B874, 0x7636, 0x4182, 0xBA, 0x1E, 0xF5, 0x2C, 0x58, 0x44, 0x94, 0xE3)},
    {"board-item-control",
     EFI_GUID_INIT(0x0024FD50, 0x3BC1, 0x436C, 0xBD, 0xDD, 0x2C, 0x92, 0x51, 0x5C, 0x12, 0x85)},
    {"board-flag-table",
     EFI_GUID_INIT(0x4229A693, 0x587D, 0x45D7, 0xBD, 0xC6, 0x41, 0xAB, 0xBF, 0x49, 0x56, 0xF5)},
    {"boot-flow",
     EFI_GUID_INIT(0xEF152FB4, 0x7B2F, 0x427D, 0xBD, 0xB4, 0x7E, 0x0A, 0x05, 0x82, 0x6E, 0x64)},
    {"saved-setup-flag",
     EFI_GUID_INIT(0xD53AB180, 0xEACD, 0x4C2B, 0xBA, 0x2C, 0x7B, 0xDC, 0xA9, 0x7F, 0x51, 0x7B)},
    {"saved-setup",
     EFI_GUID_INIT(0x7517573A, 0x796D, 0x4856, 0x9E, 0x1C, 0x86, 0xF0, 0x33, 0xB5, 0x06, 0xFA)},
    {"secure-boot-access",
     EFI_GUID_INIT(0x40312829, 0x7891, 0x4ABD, 0xB2, 0x00, 0x0C, 0x54, 0x1B, 0x06, 0x19, 0x39)},
    {"system-access",
     EFI_GUID_INIT(0xE770BB69, 0xBCB4, 0x4D04, 0x9E, 0x97, 0x23, 0xFF, 0x94, 0x56, 0xFE, 0xAC)},
    {"secure-boot-setup",
     EFI_GUID_INIT(0x7B59104A, 0xC00D, 0x4158, 0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15)},
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<EFI_GUID> ParseGuid(std::string_view text) {
  for (const NamedGuid &named : kNamedGuids) {
    if (text == named.name) return named.guid;
  }
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) {
    // efivar's names, as efivar -L lists them ("security", "{security}",
    // "efi_guid_security"), after the tool's own.
    EFI_GUID guid;
    if (EfivarGuidOfName(std::string(text), reinterpret_cast<uint8_t *>(&guid))) return guid;
    return std::nullopt;
  }
  std::string hex;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (text[i] == '-')) return std::nullopt;
    if (!dash) hex += text[i];
  }
  uint8_t digits[16];
  for (size_t i = 0; i < 16; ++i) {
    int high = HexDigit(hex[2 * i]), low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digits[i] = static_cast<uint8_t>(high << 4 | low);
  }
  EFI_GUID guid;
  guid.Data1 =
      static_cast<uint32_t>(digits[0]) << 24 | digits[1] << 16 | digits[2] << 8 | digits[3];
  guid.Data2 = static_cast<uint16_t>(digits[4] << 8 | digits[5]);
  guid.Data3 = static_cast<uint16_t>(digits[6] << 8 | digits[7]);
  std::memcpy(guid.Data4, digits + 8, 8);
  return guid;
}

std::string FormatGuid(const EFI_GUID &g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::string_view GuidName(const EFI_GUID &guid) {
  for (const NamedGuid &named : kNamedGuids) {
    if (std::memcmp(&named.guid, &guid, sizeof guid) == 0) return named.name;
  }
  return {};
}

std::string GuidNames() {
  std::string text;
  for (const NamedGuid &named : kNamedGuids) {
    if (!text.empty()) text += ", ";
    text += named.name;
  }
  return text;
}

}  // namespace cli
