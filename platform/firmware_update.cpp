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
  // An empty area goes out as a null image of size 0, since data() of an empty vector need not be
  // null.
  return service->MigrateIntoImage(service, area.empty() ? nullptr : area.data(), area.size(),
                                   write_back);
}

EFI_STATUS FirmwareUpdate::InstallAreas(EFI_PHYSICAL_ADDRESS main_area,
                                        EFI_PHYSICAL_ADDRESS spare_area, uint64_t area_size) const {
  WHOLE_STORE_UPDATE_PROTOCOL *service = Service();
  if (service == nullptr) return EFI_NOT_FOUND;
  return service->InstallNewAreas(service, main_area, spare_area, area_size);
}

EFI_STATUS FirmwareUpdate::WriteFlash(EFI_PHYSICAL_ADDRESS address,
                                      const std::vector<uint8_t> &bytes) const {
  if (!machine_.Powered()) return EFI_NOT_FOUND;
  EFI_SMM_SYSTEM_TABLE2 *smst = machine_.Smst();
  VOID *interface = nullptr;
  FlashOperationTable *flash = nullptr;
  if (smst == nullptr ||
      EFI_ERROR(smst->SmmLocateProtocol(&gFlashServiceProtocolGuid, nullptr, &interface)) ||
      EFI_ERROR(static_cast<FlashServiceProtocol *>(interface)->GetFlashInterface(&flash)) ||
      flash == nullptr)
    return EFI_NOT_FOUND;
  if (bytes.empty()) return EFI_SUCCESS;
  EFI_STATUS status = flash->EnableFlashWrite();
  if (EFI_ERROR(status)) return status;
  status = flash->EraseFlash(address, bytes.size());
  if (!EFI_ERROR(status)) status = flash->WriteFlash(address, bytes.size(), bytes.data());
  EFI_STATUS closed = flash->DisableFlashWrite();
  return EFI_ERROR(status) ? status : closed;
}

}  // namespace platform
