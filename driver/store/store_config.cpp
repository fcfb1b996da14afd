/*
 * Keeps one unowned configuration pointer and substitutes an all-null default while it is null, so
 * readers test only the members, not the pointer.
 */
#include "store/store_config.h"

#include "support/state.h"

namespace {

const StoreEngineConfig kDefaults = {};

DRIVER_STATE const StoreEngineConfig *sConfig = nullptr;

}  // namespace

VOID StoreEngineConfigure(const StoreEngineConfig *Config) { sConfig = Config; }

const StoreEngineConfig *StoreEngineSettings(VOID) {
  return sConfig != nullptr ? sConfig : &kDefaults;
}

BOOLEAN StoreReportsAllowed(VOID) {
  const StoreEngineConfig *Config = StoreEngineSettings();
  // The null test must come first: with kDefaults in force there is no callback to call, and the
  // result is TRUE.
  return Config->StatusReportsAllowed == nullptr || Config->StatusReportsAllowed();
}
