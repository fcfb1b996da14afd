// What the board's setup browser does with the variable service's setup
// passwords, outside SMM: it creates "ZORUIBSetup" (the user and the
// administrator password, each 20 UTF-16 units in stored form, and one byte
// of its own) and scrambles a password the same way as the service, with
// the board's PASSWORD_SCRAMBLE_MULTIPLIER.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace platform {

// The 40-byte stored form of a password (UTF-16LE, at most 40 bytes).
std::vector<uint8_t> StoredPassword(std::span<const uint8_t> password);

// "ZORUIBSetup" holding the given stored forms (empty: no such password).
std::vector<uint8_t> BrowserState(std::span<const uint8_t> user_stored = {},
                                  std::span<const uint8_t> admin_stored = {});

}  // namespace platform
