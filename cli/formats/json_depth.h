// How deep a JSON text nests its arrays and objects, measured before the
// text is parsed: a parse of a hostile file (100,000 nested arrays) would
// exhaust the stack, and no file the tool reads needs more than a few
// levels.
#pragma once

#include <cstddef>
#include <string_view>

namespace cli {

// Deeper than any firmware JSON or board file: their values sit three
// levels down.
inline constexpr size_t kMaximumJsonDepth = 8;

// False when Text nests more than Limit levels; brackets inside strings do
// not count.
bool JsonNestingWithin(std::string_view text, size_t limit = kMaximumJsonDepth);

}  // namespace cli
