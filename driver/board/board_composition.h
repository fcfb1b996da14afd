// The board assembled (board_composition.cpp): it defines the variable
// service's hook lists and parts (services/hook_lists.h,
// services/service_parts.h) and gives start-up what only the board knows.
#pragma once

#include "store/store_config.h"
#include "uefi/base.h"

// The store engine's configuration on this board: the service's policy
// for a full store, the variables the board keeps under pressure and the
// board's essential variables. Start-up hands it to StoreEngineConfigure.
extern const StoreEngineConfig gBoardStoreConfig;

// Start-up, before ready-to-lock: the locks the board puts on variables of
// its own ("ZorPeiVarStr", which only start-up writes).
VOID LockBoardVariables(VOID);
