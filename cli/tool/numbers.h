// Numbers on the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cli {

// An unsigned number in decimal or 0x-hexadecimal, the whole text. Nullopt
// for anything else, overflow included.
std::optional<uint64_t> ParseNumber(std::string_view text);
// A byte count: a number, optionally followed by K or M (binary units).
std::optional<uint64_t> ParseSize(std::string_view text);
// "0x1F": upper-case hexadecimal digits after 0x, as the tool prints offsets and sizes.
std::string Hex(uint64_t value);

}  // namespace cli
