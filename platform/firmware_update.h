// The SMM firmware-update code of the host platform: the caller of the
// variable service's whole-store update service. It finds the service in
// the SMM protocol database of the running boot, as an SMM driver would,
// and hands it the area images and the flash addresses of new areas.
//
//   platform::FirmwareUpdate update(machine);
//   std::vector<uint8_t> area = platform::EmptyArea(0x10000);
//   update.MigrateInto(area, /*write_back=*/false);   // area now carries the keys
//   update.InstallAreas(flash.Part().AddressOf(0x40000), 0, 0x10000);
#pragma once

#include <cstdint>
#include <vector>

#include "platform/machine.h"
#include "flash/flash_service.h"
#include "smm/update_service.h"

namespace platform {

class FirmwareUpdate {
 public:
  explicit FirmwareUpdate(Machine &machine) : machine_(machine) {}

  // The service of the running boot, or null when none is installed.
  WHOLE_STORE_UPDATE_PROTOCOL *Service() const;
  // MigrateIntoImage over `area` (changed in place). EFI_NOT_FOUND without
  // the service.
  EFI_STATUS MigrateInto(std::vector<uint8_t> &area, bool write_back) const;
  // InstallNewAreas. EFI_NOT_FOUND without the service.
  EFI_STATUS InstallAreas(EFI_PHYSICAL_ADDRESS main_area, EFI_PHYSICAL_ADDRESS spare_area,
                          uint64_t area_size) const;
  // Writes `bytes` at `address` (block-aligned) through the SMM flash
  // service, as the update code writes a new firmware's area while the
  // store runs on its image in SMRAM: the blocks are erased, then
  // programmed. EFI_NOT_FOUND without the flash service.
  EFI_STATUS WriteFlash(EFI_PHYSICAL_ADDRESS address, const std::vector<uint8_t> &bytes) const;

 private:
  Machine &machine_;
};

}  // namespace platform
