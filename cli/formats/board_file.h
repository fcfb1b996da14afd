// The --board file: the board item service's settings for one run, as
// JSON:
//
//   {"items": {"0x800000000000700B": "01", "0x800000000000700D": "00ff..."},
//    "refused": ["0x8000000000007001"]}
//
// "items" maps each ItemId (a number, hexadecimal with 0x) to its value in
// hexadecimal digits; "refused" lists the items whose new values the board
// refuses. Both members are optional.
#pragma once

#include <optional>
#include <string>

#include "cli/service/session.h"

namespace cli {

// The settings, or nothing with *Error saying what is wrong.
std::optional<BoardSettings> ParseBoardSettings(const std::string &text, std::string *error);

}  // namespace cli
