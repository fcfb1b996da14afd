// The board's and the service's names and rules that the tool shows: the
// status of a carried-out password request, the board's GUIDs, the layout
// of "Setup" the tool writes, the room the board leaves outside callers,
// and the name tests behind the refusals the tool explains. The tool reads
// them from the driver here and nowhere else, so that a rule renamed or
// moved in the driver changes this one file.
//
//   if (status == cli::kPasswordRequestDone) ...
//   cli::SameGuid(guid, cli::kSetupVariableGuid)
#pragma once

#include <string>

#include "uefi/base.h"

namespace cli {

// A setup-password request carried out (a warning status of the board's).
extern const EFI_STATUS kPasswordRequestDone;
// The driver's own text of a status ("Not Found", ...).
std::string DriverStatusText(EFI_STATUS status);

// The board's GUIDs the tool names.
extern const EFI_GUID &kSetupPasswordGuid;       // the four password requests
extern const EFI_GUID &kSetupBrowserStateGuid;   // "ZORUIBSetup"
extern const EFI_GUID &kSavedBrowserStateGuid;   // "SaveZORUIBSetup"
extern const EFI_GUID &kNvLockMailboxGuid;       // "NvLockMailbox"
extern const EFI_GUID &kSetupVariableGuid;       // "Setup"

// "Setup" as the board reads it, and the byte of its password protection.
extern const size_t kSetupVariableReadSize;
extern const size_t kSetupProtectionSwitchOffset;

// The room the board leaves callers outside SMM from ready-to-boot on, in
// percent of the store.
extern const unsigned kOutsideSharePercent;
extern const unsigned kKeyReservePercent;
extern const unsigned kBootReservePercent;

// The service's and the board's name tests.
bool GlobalNameAccepted(const CHAR16 *name, UINT32 attributes);
bool BoardControlVariable(const CHAR16 *name, const EFI_GUID *guid);
bool OutsideCallerMayCreateVariable(const CHAR16 *name, const EFI_GUID *guid);
bool DefaultsVariable(const CHAR16 *name, const EFI_GUID *guid);

}  // namespace cli
