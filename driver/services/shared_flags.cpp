#include "services/shared_flags.h"

#include "support/state.h"

DRIVER_STATE BOOLEAN RuntimeEntered = FALSE;
DRIVER_STATE BOOLEAN RuntimeRulesEnabled = TRUE;
DRIVER_STATE BOOLEAN ReadyToLockReached = FALSE;
DRIVER_STATE BOOLEAN ReadyToBootReached = FALSE;
