// A board booted as the factory leaves it: the setup settings behind the
// CMOS manufacturing switch and setup mode, then a fresh boot.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/host_boot.h"
#include "platform/variable_ids.h"

namespace bench {

inline bool StartFactoryBoard(platform::Machine &machine, platform::NvramFlash &flash,
                              std::unique_ptr<platform::HostBoot> &boot) {
  flash.FormatArea(flash.MainOffset());
  boot = std::make_unique<platform::HostBoot>(machine, &flash);
  if (EFI_ERROR(boot->StartDriver())) return false;
  machine.Cmos().Write(platform::Cmos::kIndexPort, 0x78);
  machine.Cmos().Write(platform::Cmos::kDataPort, 0x04);
  const uint8_t setup[7] = {0, 1, 1, 1, 4, 4, 4};
  const uint8_t mode = 1;
  boot->Client().SetVariable(u"SecureBootSetup", platform::kSecureBootSetupGuid, 7, 7, setup);
  machine.Cmos().Write(platform::Cmos::kDataPort, 0);
  boot->Client().SetVariable(u"DeploymentModeNv", platform::kDeploymentModeNvGuid, 7, 1, &mode);
  boot->PowerCycle();
  return !EFI_ERROR(boot->StartDriver());
}

}  // namespace bench
