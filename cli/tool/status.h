// EFI_STATUS values as the tool reports them.
#pragma once

#include <string>

#include "uefi/base.h"

namespace cli {

// The UEFI name ("EFI_WRITE_PROTECTED"), or the value in hexadecimal for a
// status without one (the service's own results).
std::string StatusName(EFI_STATUS status);
// The firmware's own text for the status ("Write Protected").
std::string StatusText(EFI_STATUS status);
// "Write Protected (EFI_WRITE_PROTECTED)".
std::string DescribeStatus(EFI_STATUS status);

}  // namespace cli
