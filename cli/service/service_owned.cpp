#include "cli/service/service_owned.h"

#include <cstring>

#include "auth/secure_boot.h"
#include "services/mor.h"
#include "smm/comm_buffer.h"
#include "smm/handoff_import.h"
#include "store/store.h"
#include "uefi/guids.h"

namespace cli {
namespace {

struct Owned {
  const char16_t *name;  // null: every name under the GUID
  const EFI_GUID *guid;
};

const char16_t *Units(const CHAR16 *name) { return reinterpret_cast<const char16_t *>(name); }

// "SetupMode" to "KEKDefault" under the global GUID are written by the mode
// state (or created once by the firmware before the pre-boot phase ends)
// and refused to everyone after.
const Owned kOwned[] = {
    {Units(gStdDefaultsName), &gDefaultsVariableGuid},
    {Units(gMfgDefaultsName), &gDefaultsVariableGuid},
    {u"NvramMailBox", &gVariableServiceGuid},
    {u"HwErrRecSupport", &gEfiGlobalVariableGuid},
    {nullptr, &gZorPeiVarStrGuid},
    {Units(gMorRequestName), &gEfiMemoryOverwriteControlDataGuid},
    {Units(gMorLockName), &gEfiMemoryOverwriteRequestControlLockGuid},
    {u"DeploymentModeNv", &gDeploymentModeNvGuid},
    {u"VendorKeysNv", &gVendorKeysNvGuid},
    {u"AuthVarPreBootPhase", &gSecureBootSetupGuid},
    // The setup's Secure Boot settings: only the board's manufacturing
    // switch opens them to a write.
    {u"SecureBootSetup", &gSecureBootSetupGuid},
    {u"SetupMode", &gEfiGlobalVariableGuid},
    {u"SecureBoot", &gEfiGlobalVariableGuid},
    {u"AuditMode", &gEfiGlobalVariableGuid},
    {u"DeployedMode", &gEfiGlobalVariableGuid},
    {u"VendorKeys", &gEfiGlobalVariableGuid},
    {u"SignatureSupport", &gEfiGlobalVariableGuid},
    {u"PKDefault", &gEfiGlobalVariableGuid},
    {u"KEKDefault", &gEfiGlobalVariableGuid},
    {u"dbDefault", &gEfiGlobalVariableGuid},
    {u"dbxDefault", &gEfiGlobalVariableGuid},
    {u"dbtDefault", &gEfiGlobalVariableGuid},
    {u"dbrDefault", &gEfiGlobalVariableGuid},
};

}  // namespace

bool ServiceOwned(const VariableId &id) {
  for (const Owned &owned : kOwned)
    if (std::memcmp(owned.guid, &id.guid, sizeof(EFI_GUID)) == 0 &&
        (owned.name == nullptr || id.name == owned.name))
      return true;
  return false;
}

}  // namespace cli
