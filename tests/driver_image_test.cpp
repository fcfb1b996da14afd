/*
 * Checks that reloading the driver image puts the global service pointers back to null, their
 * load-time value.
 */
#include <gtest/gtest.h>

#include "platform/driver_image.h"
#include "support/services.h"

TEST(DriverImage, ReloadPutsDriverStateBackToLoadTimeValues) {
  static EFI_SYSTEM_TABLE table{};
  gST = &table;
  gBS = reinterpret_cast<EFI_BOOT_SERVICES *>(&table);
  platform::ReloadDriverImage();
  EXPECT_EQ(gST, nullptr);
  EXPECT_EQ(gBS, nullptr);
}
