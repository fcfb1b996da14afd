// The defaults step of the main store's start-up.
#include "flash/nvram_area.h"
#include "store/compaction.h"

// Every variable with a standard default falls back to it, except the
// preserved ones and the boot options.
EFI_STATUS RebuildMainStoreDefaults(StoreDescriptor *Main, BOOLEAN UseBuiltIn) {
  return RebuildDefaults(Main, UseBuiltIn, REBUILD_MODE_STARTUP);
}
