#include "cli/picture/device_path.h"

#include <cstdio>
#include <cstring>

#include "cli/tool/guids.h"
#include "cli/tool/numbers.h"
#include "cli/tool/values.h"
#include "uefi/base.h"

namespace cli {
namespace {

// One node: its bytes, header included.
struct Node {
  std::span<const uint8_t> bytes;
  uint8_t type() const { return bytes[0]; }
  uint8_t subtype() const { return bytes[1]; }
  bool Has(size_t offset, size_t width) const { return offset + width <= bytes.size(); }
  uint64_t Le(size_t offset, size_t width) const {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= uint64_t(bytes[offset + i]) << (8 * i);
    return value;
  }
  std::string Guid(size_t offset) const {
    EFI_GUID guid;
    std::memcpy(&guid, bytes.data() + offset, sizeof guid);
    return FormatGuid(guid);
  }
  std::string HexFrom(size_t offset) const {
    std::vector<uint8_t> rest(bytes.begin() + static_cast<long>(offset), bytes.end());
    return HexString(rest);
  }
};

std::string Generic(const Node &node) {
  return "Path(" + std::to_string(node.type()) + "," + std::to_string(node.subtype()) +
         (node.bytes.size() > 4 ? "," + node.HexFrom(4) : "") + ")";
}

// An EISA ID: three compressed letters in the low word, a product number
// in the high word ("PNP0501").
std::string EisaId(uint32_t id) {
  char text[16];
  uint16_t vendor = static_cast<uint16_t>(id);
  std::snprintf(text, sizeof text, "%c%c%c%04X", '@' + ((vendor >> 10) & 0x1F),
                '@' + ((vendor >> 5) & 0x1F), '@' + (vendor & 0x1F), id >> 16);
  return text;
}

std::string Hardware(const Node &node) {
  switch (node.subtype()) {
    case 1:  // PCI
      if (node.Has(4, 2)) return "Pci(" + Hex(node.Le(5, 1)) + "," + Hex(node.Le(4, 1)) + ")";
      break;
    case 3:  // memory mapped
      if (node.Has(4, 20))
        return "MemoryMapped(" + Hex(node.Le(4, 4)) + "," + Hex(node.Le(8, 8)) + "," +
               Hex(node.Le(16, 8)) + ")";
      break;
    case 4:  // vendor
      if (node.Has(4, 16))
        return "VenHw(" + node.Guid(4) + (node.bytes.size() > 20 ? "," + node.HexFrom(20) : "") +
               ")";
      break;
    case 5:  // controller
      if (node.Has(4, 4)) return "Ctrl(" + Hex(node.Le(4, 4)) + ")";
      break;
  }
  return Generic(node);
}

std::string Acpi(const Node &node) {
  if (node.subtype() == 1 && node.Has(4, 8)) {
    uint32_t hid = static_cast<uint32_t>(node.Le(4, 4));
    std::string uid = Hex(node.Le(8, 4));
    std::string name = (hid & 0xFFFF) == 0x41D0 ? EisaId(hid) : Hex(hid);
    if (name == "PNP0A03") return "PciRoot(" + uid + ")";
    if (name == "PNP0A08") return "PcieRoot(" + uid + ")";
    if (name == "PNP0501") return "Serial(" + uid + ")";
    if (name == "PNP0401") return "ParallelPort(" + uid + ")";
    if (name == "PNP0301") return "Keyboard(" + uid + ")";
    if (name == "PNP0604") return "Floppy(" + uid + ")";
    return "Acpi(" + name + "," + uid + ")";
  }
  if (node.subtype() == 3 && node.Has(4, 4)) return "AcpiAdr(" + Hex(node.Le(4, 4)) + ")";
  return Generic(node);
}

std::string VendorMessaging(const Node &node) {
  struct Named {
    const char *guid;
    const char *text;
  } static const kTerminals[] = {
      {"e0c14753-f9be-11d2-9a0c-0090273fc14d", "VenPcAnsi()"},
      {"dfa66065-b419-11d3-9a2d-0090273fc14d", "VenVt100()"},
      {"7baec70b-57e0-4c76-8e87-2f9e28088343", "VenVt100Plus()"},
      {"ad15a0d6-8bec-4acf-a073-d01de77e2d88", "VenUtf8()"},
  };
  std::string guid = node.Guid(4);
  for (const Named &named : kTerminals)
    if (guid == named.guid && node.bytes.size() == 20) return named.text;
  return "VenMsg(" + guid + (node.bytes.size() > 20 ? "," + node.HexFrom(20) : "") + ")";
}

std::string Messaging(const Node &node) {
  switch (node.subtype()) {
    case 1:  // ATAPI
      if (node.Has(4, 4))
        return std::string("Ata(") + (node.Le(4, 1) ? "Secondary" : "Primary") + "," +
               (node.Le(5, 1) ? "Slave" : "Master") + "," + Hex(node.Le(6, 2)) + ")";
      break;
    case 2:  // SCSI
      if (node.Has(4, 4)) return "Scsi(" + Hex(node.Le(4, 2)) + "," + Hex(node.Le(6, 2)) + ")";
      break;
    case 5:  // USB
      if (node.Has(4, 2)) return "USB(" + Hex(node.Le(4, 1)) + "," + Hex(node.Le(5, 1)) + ")";
      break;
    case 10:  // vendor
      if (node.Has(4, 16)) return VendorMessaging(node);
      break;
    case 11:  // MAC address: 32 bytes of address, then the interface type
      if (node.Has(4, 33)) {
        uint8_t type = static_cast<uint8_t>(node.Le(36, 1));
        size_t length = type == 0 || type == 1 ? 6 : 32;
        std::vector<uint8_t> address(node.bytes.begin() + 4,
                                     node.bytes.begin() + 4 + static_cast<long>(length));
        return "MAC(" + HexString(address) + "," + Hex(type) + ")";
      }
      break;
    case 12:  // IPv4
      if (node.Has(4, 8)) {
        char text[64];
        std::snprintf(text, sizeof text, "IPv4(%u.%u.%u.%u)", node.bytes[8], node.bytes[9],
                      node.bytes[10], node.bytes[11]);
        return text;
      }
      break;
    case 14:  // UART
      if (node.Has(8, 11)) {
        static const char *const kParity[] = {"D", "N", "E", "O", "M", "S"};
        static const char *const kStop[] = {"D", "1", "1.5", "2"};
        uint64_t parity = node.Le(17, 1), stop = node.Le(18, 1);
        return "Uart(" + std::to_string(node.Le(8, 8)) + "," + std::to_string(node.Le(16, 1)) +
               "," + (parity < 6 ? kParity[parity] : Hex(parity)) + "," +
               (stop < 4 ? kStop[stop] : Hex(stop)) + ")";
      }
      break;
    case 18:  // SATA
      if (node.Has(4, 6))
        return "Sata(" + Hex(node.Le(4, 2)) + "," + Hex(node.Le(6, 2)) + "," + Hex(node.Le(8, 2)) +
               ")";
      break;
    case 23:  // NVM Express namespace
      if (node.Has(4, 12)) {
        std::string eui;
        char byte[4];
        for (size_t i = 0; i < 8; ++i) {
          std::snprintf(byte, sizeof byte, "%02X", node.bytes[8 + i]);
          eui += (i ? "-" : "") + std::string(byte);
        }
        return "NVMe(" + Hex(node.Le(4, 4)) + "," + eui + ")";
      }
      break;
    case 24:  // URI
      return "Uri(" + std::string(node.bytes.begin() + 4, node.bytes.end()) + ")";
  }
  return Generic(node);
}

std::string Media(const Node &node) {
  switch (node.subtype()) {
    case 1:  // hard drive partition
      if (node.Has(4, 38)) {
        uint8_t format = static_cast<uint8_t>(node.Le(40, 1)),
                kind = static_cast<uint8_t>(node.Le(41, 1));
        std::string signature = kind == 2 ? node.Guid(24) : kind == 1 ? Hex(node.Le(24, 4)) : "0";
        std::string form = format == 2 ? "GPT" : format == 1 ? "MBR" : Hex(format);
        return "HD(" + std::to_string(node.Le(4, 4)) + "," + form + "," + signature + "," +
               Hex(node.Le(8, 8)) + "," + Hex(node.Le(16, 8)) + ")";
      }
      break;
    case 2:  // CD-ROM
      if (node.Has(4, 20))
        return "CDROM(" + Hex(node.Le(4, 4)) + "," + Hex(node.Le(8, 8)) + "," +
               Hex(node.Le(16, 8)) + ")";
      break;
    case 3:  // vendor
      if (node.Has(4, 16))
        return "VenMedia(" + node.Guid(4) + (node.bytes.size() > 20 ? "," + node.HexFrom(20) : "") +
               ")";
      break;
    case 4: {  // file path: UTF-16 text
      std::u16string text;
      for (size_t i = 4; i + 1 < node.bytes.size(); i += 2) {
        char16_t unit = static_cast<char16_t>(node.Le(i, 2));
        if (unit == 0) break;
        text += unit;
      }
      return Utf16ToUtf8(text);
    }
    case 5:  // media protocol
      if (node.Has(4, 16)) return "Media(" + node.Guid(4) + ")";
      break;
    case 6:  // firmware file
      if (node.Has(4, 16)) return "FvFile(" + node.Guid(4) + ")";
      break;
    case 7:  // firmware volume
      if (node.Has(4, 16)) return "Fv(" + node.Guid(4) + ")";
      break;
    case 8:  // relative offset range
      if (node.Has(8, 16)) return "Offset(" + Hex(node.Le(8, 8)) + "," + Hex(node.Le(16, 8)) + ")";
      break;
  }
  return Generic(node);
}

std::string NodeText(const Node &node) {
  switch (node.type()) {
    case 1:
      return Hardware(node);
    case 2:
      return Acpi(node);
    case 3:
      return Messaging(node);
    case 4:
      return Media(node);
    case 5:
      if (node.subtype() == 1 && node.Has(4, 4)) return "BBS(" + Hex(node.Le(4, 2)) + ")";
      break;
  }
  return Generic(node);
}

}  // namespace

std::string DevicePathText(std::span<const uint8_t> path) {
  std::string text;
  bool start_of_instance = true;
  auto malformed = [&](size_t at) {
    return text + (start_of_instance ? "" : "/") + "<malformed at byte " + std::to_string(at) + ">";
  };
  size_t at = 0;
  while (at < path.size()) {
    if (path.size() - at < 4) return malformed(at);
    size_t length = path[at + 2] | path[at + 3] << 8;
    if (length < 4 || length > path.size() - at) return malformed(at);
    Node node{path.subspan(at, length)};
    at += length;
    if (node.type() == 0x7F) {
      if (node.subtype() == 0xFF) break;  // the end of the whole path
      text += ",";                        // the end of one instance
      start_of_instance = true;
      continue;
    }
    if (!start_of_instance) text += "/";
    text += NodeText(node);
    start_of_instance = false;
  }
  return text;
}

}  // namespace cli
