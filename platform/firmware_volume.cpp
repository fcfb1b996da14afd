/*
 * Serves one raw section through the firmware volume protocol. PowerOn publishes the protocol and
 * keeps the boot's pool, which ReadSection allocates from until PowerOff drops it. ReadSection is
 * a static callback and finds its object through the instance that wraps the protocol.
 */
#include "platform/firmware_volume.h"

#include <algorithm>
#include <cstring>

#include "uefi/guids.h"

namespace platform {

FirmwareVolume::FirmwareVolume(const EFI_GUID &file, std::vector<uint8_t> section)
    : file(file), section(std::move(section)) {
  instance_.protocol.ReadSection = ReadSection;
  instance_.volume = this;
}

void FirmwareVolume::PowerOn(Boot &boot) {
  pool_ = &boot.Services().Pool();
  handle_ = nullptr;
  boot.Services().Protocols().Install(&handle_, &gEfiFirmwareVolume2ProtocolGuid,
                                      EFI_NATIVE_INTERFACE, Protocol());
}

void FirmwareVolume::PowerOff() {
  pool_ = nullptr;
  handle_ = nullptr;
}

EFI_STATUS EFIAPI FirmwareVolume::ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                              const EFI_GUID *NameGuid,
                                              EFI_SECTION_TYPE SectionType, UINTN SectionInstance,
                                              VOID **Buffer, UINTN *BufferSize,
                                              UINT32 *AuthenticationStatus) {
  if (This == nullptr || NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr ||
      AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  FirmwareVolume *volume = reinterpret_cast<const Instance *>(This)->volume;
  if (std::memcmp(NameGuid, &volume->file, sizeof(EFI_GUID)) != 0 ||
      SectionType != EFI_SECTION_RAW || SectionInstance != 0)
    return EFI_NOT_FOUND;
  const size_t size = volume->section.size();
  *AuthenticationStatus = 0;
  if (*Buffer == nullptr) {
    // The pool is needed just for this path; a read into the caller's own buffer also works while
    // powered off.
    if (volume->pool_ == nullptr) return EFI_NOT_READY;
    EFI_STATUS status = volume->pool_->Allocate(EfiBootServicesData, size, Buffer);
    if (EFI_ERROR(status)) return status;
    std::memcpy(*Buffer, volume->section.data(), size);
    *BufferSize = size;
    ++volume->reads_;
    return EFI_SUCCESS;
  }
  // With a 16-byte buffer and a 40-byte section, 16 bytes are copied, *BufferSize becomes 40 and
  // the warning is returned, which tells the caller the full size.
  const size_t copied = std::min<size_t>(*BufferSize, size);
  std::memcpy(*Buffer, volume->section.data(), copied);
  // Decided before *BufferSize is overwritten with the section size; after that the test would
  // hold for every buffer.
  const bool fits = *BufferSize >= size;
  *BufferSize = size;
  ++volume->reads_;
  return fits ? EFI_SUCCESS : EFI_WARN_BUFFER_TOO_SMALL;
}

}  // namespace platform
