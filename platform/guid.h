// GUID helpers for the host side.
#pragma once

#include <cstring>
#include <ostream>

#include "uefi/base.h"

namespace platform {

inline bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) {
  return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0;
}

}  // namespace platform

// Registry form, 8-4-4-4-12 hexadecimal digits (global, so that test
// messages find it).
std::ostream &operator<<(std::ostream &out, const EFI_GUID &guid);
