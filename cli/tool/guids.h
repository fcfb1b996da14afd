// Vendor GUIDs on the command line: the registry form or a short name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "uefi/base.h"

namespace cli {

// "8be4df61-93ca-11d2-aa0d-00e098032b8c" (any case, optionally in braces),
// one of the names GuidNames lists, or one of efivar's GUID names
// ("security", "{security}", "efi_guid_security"). Nullopt for anything else.
std::optional<EFI_GUID> ParseGuid(std::string_view text);
// Registry form in lower case, as efivarfs names files.
std::string FormatGuid(const EFI_GUID &guid);
// The short name of a known GUID ("global"), or empty.
std::string_view GuidName(const EFI_GUID &guid);
// "global, security-db, ..." for help texts.
std::string GuidNames();

}  // namespace cli
