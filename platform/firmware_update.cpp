#include "platform/firmware_update.h"

namespace platform {

WHOLE_STORE_UPDATE_PROTOCOL *FirmwareUpdate::Service() const {
  if (!machine_.Powered()) return nullptr;
  EFI_SMM_SYSTEM_TABLE2 *smst = machine_.Smst();
  VOID *interface = nullptr;
  if (smst == nullptr ||
      EFI_ERROR(smst->SmmLocateProtocol(&gWholeStoreUpdateProtocolGuid, nullptr, &interface)))
    return nullptr;
  return static_cast<WHOLE_STORE_UPDATE_PROTOCOL *>(interface);
}

EFI_STATUS FirmwareUpdate::MigrateInto(std::vector<uint8_t> &area, bool write_back) const {
  WHOLE_STORE_UPDATE_PROTOCOL *service = Service();
  if (service == nullptr) return EFI_NOT_FOUND;
  return service->MigrateIntoImage(service, area.empty() ? nullptr : area.data(), area.size(),
                                   write_back);
}

EFI_STATUS FirmwareUpdate::InstallAreas(EFI_PHYSICAL_ADDRESS main_area,
                                        EFI_PHYSICAL_ADDRESS spare_area, uint64_t area_size) const {
  WHOLE_STORE_UPDATE_PROTOCOL *service = Service();
  if (service == nullptr) return EFI_NOT_FOUND;
  return service->InstallNewAreas(service, main_area, spare_area, area_size);
}

}  // namespace platform
