#include "cli/tool/values.h"

#include <cctype>
#include <cstdio>

#include "cli/tool/numbers.h"

namespace cli {

std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    uint32_t code;
    size_t extra;
    if (lead < 0x80) {
      code = lead, extra = 0;
    } else if ((lead & 0xE0) == 0xC0) {
      code = lead & 0x1F, extra = 1;
    } else if ((lead & 0xF0) == 0xE0) {
      code = lead & 0x0F, extra = 2;
    } else if ((lead & 0xF8) == 0xF0) {
      code = lead & 0x07, extra = 3;
    } else {
      return std::nullopt;
    }
    if (i + extra >= text.size()) return std::nullopt;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      code = code << 6 | (next & 0x3F);
    }
    static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000))
      return std::nullopt;
    if (code >= 0x10000) {
      code -= 0x10000;
      out += static_cast<char16_t>(0xD800 | code >> 10);
      out += static_cast<char16_t>(0xDC00 | (code & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
    i += extra + 1;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t code = text[i];
    if (code >= 0xD800 && code < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (code >= 0xD800 && code < 0xE000) {
      code = 0xFFFD;
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | code >> 6);
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | code >> 12);
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | code >> 18);
      out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text, std::string *error) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  std::vector<uint8_t> bytes;
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == ':' || c == '-') {
      if (high >= 0) {
        *error = "--hex: a separator splits a byte";
        return std::nullopt;
      }
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      *error = std::string("--hex: '") + c + "' is not a hexadecimal digit";
      return std::nullopt;
    }
    int digit =
        std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  if (high >= 0) {
    *error = "--hex: the digits do not pair up into bytes";
    return std::nullopt;
  }
  return bytes;
}

std::vector<uint8_t> AsciiZ(std::string_view text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

std::optional<std::vector<uint8_t>> Utf16Z(std::string_view text, std::string *error) {
  std::optional<std::u16string> units = Utf8ToUtf16(text);
  if (!units) {
    *error = "--utf16: the text is not valid UTF-8";
    return std::nullopt;
  }
  std::vector<uint8_t> bytes;
  for (char16_t unit : *units) {
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

std::optional<std::vector<uint8_t>> LittleEndian(std::string_view value, unsigned width,
                                                 std::string *error) {
  std::optional<uint64_t> number = ParseNumber(value);
  if (!number || (width < 8 && *number >> (8 * width) != 0)) {
    *error = "--u" + std::to_string(8 * width) + ": '" + std::string(value) +
             "' is not a number that fits " + std::to_string(width) + " byte" +
             (width == 1 ? "" : "s");
    return std::nullopt;
  }
  std::vector<uint8_t> bytes(width);
  for (unsigned i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(*number >> (8 * i));
  return bytes;
}

std::string HexDump(const std::vector<uint8_t> &data) {
  std::string out;
  char cell[24];
  for (size_t line = 0; line < data.size(); line += 16) {
    std::snprintf(cell, sizeof cell, "%08zx ", line);
    out += cell;
    for (size_t i = line; i < line + 16; ++i) {
      if (i % 8 == 0) out += ' ';
      if (i < data.size()) {
        std::snprintf(cell, sizeof cell, "%02x ", data[i]);
        out += cell;
      } else {
        out += "   ";
      }
    }
    out += " |";
    for (size_t i = line; i < line + 16 && i < data.size(); ++i)
      out += (data[i] >= 0x20 && data[i] < 0x7F) ? static_cast<char>(data[i]) : '.';
    out += "|\n";
  }
  return out;
}

std::string HexString(const std::vector<uint8_t> &data) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t byte : data) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

}  // namespace cli
