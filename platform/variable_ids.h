// The identifiers the boot-time half and the pre-memory phase share with
// the SMM variable driver. They are the platform's own copies: the driver
// defines its own, and a test holds the two equal.
#pragma once

#include "uefi/base.h"

namespace platform {

// The communication SMI of the variable service, and the vendor GUID of
// "NvramMailBox".
inline constexpr EFI_GUID kVariableServiceGuid = {
    0x45AC8863, 0xE3FA, 0x4A38, {0xA2, 0x3C, 0x00, 0xBC, 0xD1, 0x0C, 0xBD, 0x50}};
inline constexpr char16_t kNvramMailBoxName[] = u"NvramMailBox";

// The NVRAM hand-off record HOB.
inline constexpr EFI_GUID kNvramHandoffHobGuid = {
    0xC0EC00FD, 0xC2F8, 0x4E47, {0x90, 0xEF, 0x9C, 0x81, 0x55, 0x28, 0x5B, 0xEC}};
// Variable-name record HOBs.
inline constexpr EFI_GUID kVariableNameHobGuid = {
    0x9F7D5E81, 0x252A, 0x40E3, {0x91, 0x06, 0xD3, 0x45, 0x25, 0x50, 0x08, 0xBC}};

// The firmware-volume file that holds the built-in defaults image.
inline constexpr EFI_GUID kBuiltInDefaultsFileGuid = {
    0x9221315B, 0x30BB, 0x46B5, {0x81, 0x3E, 0x1B, 0x1B, 0xF4, 0x71, 0x2B, 0xD3}};

}  // namespace platform
