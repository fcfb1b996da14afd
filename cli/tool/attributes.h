// Variable attributes as people write them: a number, or the short names
// NV BS RT HR AW AT AP joined by '|' or ','.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cli {

// The attribute bits the tool's bulk paths (import, the mount, firmware
// JSON) test for.
inline constexpr uint32_t kNonVolatile = 0x1;       // NV
inline constexpr uint32_t kBootService = 0x2;       // BS
inline constexpr uint32_t kTimeBased = 0x20;        // AT
inline constexpr uint32_t kAuthBits = 0x30;         // AW|AT
inline constexpr uint32_t kAppendWrite = 0x40;      // AP
inline constexpr uint32_t kKnownAttributes = 0x7F;  // NV BS RT HR AW AT AP

// The attribute word of Text: names (any case) and numbers (decimal or
// 0x-hexadecimal) joined by '|' or ','. Empty, unknown or out-of-range
// parts give nullopt and a one-line reason in *Error.
std::optional<uint32_t> ParseAttributes(std::string_view text, std::string *error);

// "NV|BS|RT" for 0x7; bits without a name follow as one hexadecimal number
// ("NV|0x100"); 0 is "0".
std::string AttributeNames(uint32_t attributes);

}  // namespace cli
