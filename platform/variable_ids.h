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
// The SMM cryptographic service's protocol.
inline constexpr EFI_GUID kCryptoServiceProtocolGuid = {
    0x91ABC830, 0x16FC, 0x4D9E, {0xA1, 0x89, 0x5F, 0xC8, 0xBB, 0x41, 0x14, 0x02}};
// Vendor GUIDs of the Secure Boot mode state: "DeploymentModeNv",
// "VendorKeysNv", and "SecureBootSetup" with "AuthVarPreBootPhase".
inline constexpr EFI_GUID kDeploymentModeNvGuid = {
    0x97E8965F, 0xC761, 0x4F48, {0xB6, 0xE4, 0x9F, 0xFA, 0x9C, 0xB2, 0xA2, 0xD6}};
inline constexpr EFI_GUID kVendorKeysNvGuid = {
    0x550E42E1, 0xB6FA, 0x4E99, {0xBB, 0xD9, 0x1A, 0x90, 0x1F, 0x00, 0x1D, 0x7A}};
inline constexpr EFI_GUID kSecureBootSetupGuid = {
    0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};

}  // namespace platform
