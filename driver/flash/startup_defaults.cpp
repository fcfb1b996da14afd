// The defaults step of the main store's start-up.
#include "flash/nvram_area.h"

// Start-up rebuilds the defaults variables through the compaction code's
// RebuildDefaults(Main, UseBuiltIn, mode 3). Until that code is in the
// driver the loaded store is kept as it is.
EFI_STATUS RebuildMainStoreDefaults(StoreDescriptor *Main, BOOLEAN UseBuiltIn) {
  return EFI_SUCCESS;
}
