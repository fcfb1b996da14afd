#include "platform/driver_image.h"

#include <cstring>
#include <vector>

// The linker names the bounds of the driver-state section.
extern "C" char __start_smmvar_state[];
extern "C" char __stop_smmvar_state[];

namespace platform {
namespace {

// Taken before main, before any driver code can have run: the driver has no
// dynamic initialisers, so the section still holds its load-time bytes.
std::vector<char> &LoadImage() {
  static std::vector<char> image(__start_smmvar_state, __stop_smmvar_state);
  return image;
}
const bool kCaptured = (LoadImage(), true);

}  // namespace

void ReloadDriverImage() {
  (void)kCaptured;
  std::vector<char> &image = LoadImage();
  std::memcpy(__start_smmvar_state, image.data(), image.size());
}

}  // namespace platform
