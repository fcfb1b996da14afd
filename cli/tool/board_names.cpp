#include "cli/tool/board_names.h"

#include "board/board_hooks.h"
#include "board/board_settings.h"
#include "board/outside_access.h"
#include "board/setup_password.h"
#include "services/validate.h"
#include "store/store.h"
#include "support/format.h"

namespace cli {

const EFI_STATUS kPasswordRequestDone = PASSWORD_REQUEST_DONE;

std::string DriverStatusText(EFI_STATUS status) {
  char text[64];
  FormatAsciiString(text, sizeof text, 0, "%r", static_cast<UINT64>(status));
  return text;
}

const EFI_GUID &kSetupPasswordGuid = gSetupPasswordGuid;
const EFI_GUID &kSetupBrowserStateGuid = gSetupBrowserStateGuid;
const EFI_GUID &kSavedBrowserStateGuid = gSavedBrowserStateGuid;
const EFI_GUID &kNvLockMailboxGuid = gNvLockMailboxGuid;
const EFI_GUID &kSetupVariableGuid = gSetupVariableGuid;

const size_t kSetupVariableReadSize = SETUP_VARIABLE_READ_SIZE;
const size_t kSetupProtectionSwitchOffset = SETUP_PROTECTION_SWITCH_OFFSET;

const unsigned kOutsideSharePercent = BOARD_OUTSIDE_SHARE_PERCENT;
const unsigned kKeyReservePercent = BOARD_KEY_RESERVE_PERCENT;
const unsigned kBootReservePercent = BOARD_BOOT_RESERVE_PERCENT;

bool GlobalNameAccepted(const CHAR16 *name, UINT32 attributes) {
  return GlobalVariableNameAccepted(name, attributes);
}

bool BoardControlVariable(const CHAR16 *name, const EFI_GUID *guid) {
  return IsBoardControlVariable(name, guid);
}

bool OutsideCallerMayCreateVariable(const CHAR16 *name, const EFI_GUID *guid) {
  return OutsideCallerMayCreate(name, guid);
}

bool DefaultsVariable(const CHAR16 *name, const EFI_GUID *guid) {
  return IsDefaultsVariable(name, guid);
}

}  // namespace cli
