// Variable names and values between the command line and the service:
// UTF-8 text and UTF-16 names, the data forms of `set`, hex dumps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// UTF-8 to UTF-16 code units (no terminator added). Nullopt for text that
// is not valid UTF-8.
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// --hex: pairs of hexadecimal digits, optionally separated by white space,
// ':' or '-', with an optional leading 0x.
std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text, std::string *error);
// --string: the bytes of Text and a terminating 0.
std::vector<uint8_t> AsciiZ(std::string_view text);
// --utf16: UTF-16LE code units of Text and a terminating 0 unit.
std::optional<std::vector<uint8_t>> Utf16Z(std::string_view text, std::string *error);
// --u8 .. --u64: Value little-endian in Width bytes, when it fits.
std::optional<std::vector<uint8_t>> LittleEndian(std::string_view value, unsigned width,
                                                 std::string *error);

// Lines of "offset  16 bytes in hex  |printable|".
std::string HexDump(const std::vector<uint8_t> &data);
// Lower-case hex digits, no separators.
std::string HexString(const std::vector<uint8_t> &data);

}  // namespace cli
