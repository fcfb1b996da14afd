// The board assembled: the members of the variable service's hook lists in
// their order, the parts the service takes from above it (the Super I/O
// bracket, the verification of authenticated writes, the password answer),
// and the store engine's configuration with the variables this board keeps.
#include "board/board_composition.h"

#include "auth/auth_verify.h"
#include "auth/secure_boot.h"
#include "board/board_hooks.h"
#include "board/essential_variables.h"
#include "board/kept_variables.h"
#include "board/board_settings.h"
#include "board/setup_password.h"
#include "board/superio_bracket.h"
#include "policy/variable_policy.h"
#include "services/hook_lists.h"
#include "services/service_parts.h"
#include "services/store_policy.h"

const GetVariableHook GetVariableHooks[] = {BoardItemGetHook, BoardItemControlGetHook,
                                            SetupStateGetHook, nullptr};
const GetNextVariableNameHook GetNextVariableNameHooks[] = {nullptr};
// The setup password first: a password request is never stored. The Secure
// Boot hooks before the board's, which never sees a key variable.
const SetVariableHook SetVariableHooks[] = {SetupPasswordSetHook, SecureBootSetupGuardHook,
                                            KeyVariableSetHook,   ReadOnlySecureBootVariableHook,
                                            BootFlowSetHook,      nullptr};
const SetVariablePostHook SetVariablePostHooks[] = {BoardItemPostHook, nullptr};

namespace {

BOOLEAN PasswordRequestDone(EFI_STATUS Status) { return Status == PASSWORD_REQUEST_DONE; }

}  // namespace

const VariableServiceParts gVariableServiceParts = {
    SuperIoBracketEntry,       // WriteBracketEntry
    SuperIoBracketExit,        // WriteBracketExit
    VerifyAuthenticatedWrite,  // VerifyWrite
    PasswordRequestDone,       // CarriedOut
};

const StoreEngineConfig gBoardStoreConfig = {
    DeservesSecondCompaction,     // DeservesSecondAttempt
    MatchAnyFilter,               // PressureFilter
    EssentialVariableFilters,     // PressureContext
    CompactionCopyStep,           // PressureStep
    ServiceStatusReportsAllowed,  // StatusReportsAllowed
    MatchAnyFilter,               // KeptFilter
    CompactionKeptFilters,        // KeptContext
    EssentialVariableTable,       // EssentialVariables
    IsOutsideOwnVariable,         // QuotaFilter
    nullptr,                      // QuotaContext
    IsKeyDatabaseVariable,        // KeyReserveFilter
    nullptr,                      // KeyReserveContext
    IsBootOrBoardVariable,        // BootReserveFilter
    nullptr,                      // BootReserveContext
    BOARD_OUTSIDE_SHARE_PERCENT,  // OutsideSharePercent
    BOARD_KEY_RESERVE_PERCENT,    // KeyReservePercent
    BOARD_BOOT_RESERVE_PERCENT,   // BootReservePercent
    IsBootRoomVariable,           // BootRoomFilter
    nullptr,                      // BootRoomContext
};

VOID LockBoardVariables(VOID) { RequestVariableLock(u"ZorPeiVarStr", &gZorPeiVarStrGuid); }
