// The variables no caller of the service can write or delete: the defaults
// stores' own, those the service writes itself at start-up and at the
// boot's lock points, the Secure Boot mode variables it keeps read-only,
// and the setup's Secure Boot settings it guards. An import leaves them as the target image has
// them.
#pragma once

#include "cli/service/session.h"

namespace cli {

bool ServiceOwned(const VariableId &id);

}  // namespace cli
