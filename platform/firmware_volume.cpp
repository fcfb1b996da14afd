#include "platform/firmware_volume.h"

#include <algorithm>
#include <cstring>

#include "platform/firmware_image.h"
#include "uefi/guids.h"

namespace platform {

std::vector<VolumeFile> FilesOfVolume(const FirmwareImage &image, size_t index) {
  std::vector<VolumeFile> files;
  for (const ImageFile &file : image.volumes[index].files) {
    if (!file.readable) continue;
    VolumeFile copy;
    copy.name = file.name;
    for (const ImageSection &section : file.sections) {
      std::span<const uint8_t> body = image.Body(section);
      copy.sections.push_back({section.type, std::vector<uint8_t>(body.begin(), body.end())});
    }
    files.push_back(std::move(copy));
  }
  return files;
}

FirmwareVolume::FirmwareVolume(const EFI_GUID &file, std::vector<uint8_t> section)
    : FirmwareVolume(
          std::vector<VolumeFile>{VolumeFile{file, {{EFI_SECTION_RAW, std::move(section)}}}}) {}

FirmwareVolume::FirmwareVolume(std::vector<VolumeFile> files) : files(std::move(files)) {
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

const std::vector<uint8_t> *FirmwareVolume::Find(const EFI_GUID &name, EFI_SECTION_TYPE type,
                                                 UINTN instance) const {
  for (const VolumeFile &file : files) {
    if (std::memcmp(&file.name, &name, sizeof(EFI_GUID)) != 0) continue;
    // The first file of that name answers, as a volume holds a name once.
    for (const auto &[section_type, body] : file.sections)
      if (section_type == type && instance-- == 0) return &body;
    return nullptr;
  }
  return nullptr;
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
  const std::vector<uint8_t> *section = volume->Find(*NameGuid, SectionType, SectionInstance);
  if (section == nullptr) return EFI_NOT_FOUND;
  const size_t size = section->size();
  *AuthenticationStatus = 0;
  if (*Buffer == nullptr) {
    if (volume->pool_ == nullptr) return EFI_NOT_READY;
    EFI_STATUS status = volume->pool_->Allocate(EfiBootServicesData, size, Buffer);
    if (EFI_ERROR(status)) return status;
    // An empty section has no bytes to copy (and its vector no storage).
    if (size != 0) std::memcpy(*Buffer, section->data(), size);
    *BufferSize = size;
    ++volume->reads_;
    return EFI_SUCCESS;
  }
  const size_t copied = std::min<size_t>(*BufferSize, size);
  if (copied != 0) std::memcpy(*Buffer, section->data(), copied);
  const bool fits = *BufferSize >= size;
  *BufferSize = size;
  ++volume->reads_;
  return fits ? EFI_SUCCESS : EFI_WARN_BUFFER_TOO_SMALL;
}

}  // namespace platform
