/*
 * Builds the byte images the setup browser leaves behind: StoredPassword pads and scrambles a
 * single password, and BrowserState places two already scrambled ones at their fixed offsets in a
 * zeroed buffer.
 */
#include "platform/setup_browser.h"

#include <algorithm>

#include "board/board_settings.h"
#include "board/setup_password.h"

namespace platform {

std::vector<uint8_t> StoredPassword(std::span<const uint8_t> password) {
  std::vector<uint8_t> stored(STORED_PASSWORD_SIZE, 0);
  std::copy_n(password.begin(), std::min<size_t>(password.size(), stored.size()), stored.begin());
  // Units count from 1, so the first is masked with the multiplier itself and the second with
  // twice it, cut to 16 bits. Padding is masked too.
  for (unsigned unit = 1; unit <= STORED_PASSWORD_SIZE / 2; unit++) {
    const uint16_t mask = static_cast<uint16_t>(unit * PASSWORD_SCRAMBLE_MULTIPLIER);
    stored[2 * (unit - 1)] ^= static_cast<uint8_t>(mask);
    stored[2 * (unit - 1) + 1] ^= static_cast<uint8_t>(mask >> 8);
  }
  return stored;
}

std::vector<uint8_t> BrowserState(std::span<const uint8_t> user_stored,
                                  std::span<const uint8_t> admin_stored) {
  std::vector<uint8_t> state(SETUP_BROWSER_STATE_SIZE, 0);
  std::copy_n(user_stored.begin(), std::min<size_t>(user_stored.size(), STORED_PASSWORD_SIZE),
              state.begin() + SETUP_USER_PASSWORD_OFFSET);
  std::copy_n(admin_stored.begin(), std::min<size_t>(admin_stored.size(), STORED_PASSWORD_SIZE),
              state.begin() + SETUP_ADMIN_PASSWORD_OFFSET);
  return state;
}

}  // namespace platform
