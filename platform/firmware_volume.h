// A firmware volume that holds one file with one raw section, behind
// EFI_FIRMWARE_VOLUME2_PROTOCOL in the boot-services protocol database of
// every boot: the platform's built-in defaults image, as the test or the
// tool gives it.
//
//   platform::FirmwareVolume volume(gBuiltInDefaultsFileGuid, image);
//   machine.Attach(volume);   // installed at every power-on
//
// ReadSection answers only for that file, EFI_SECTION_RAW and instance 0.
// With a null *Buffer it allocates the copy from the boot-services pool
// (the caller frees it there); with a buffer it copies as much as fits and
// answers EFI_WARN_BUFFER_TOO_SMALL when the section is larger.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/machine.h"

namespace platform {

class FirmwareVolume : public Device {
 public:
  FirmwareVolume(const EFI_GUID &file, std::vector<uint8_t> section);
  FirmwareVolume(const FirmwareVolume &) = delete;
  FirmwareVolume &operator=(const FirmwareVolume &) = delete;

  void PowerOn(Boot &boot) override;
  void PowerOff() override;

  EFI_FIRMWARE_VOLUME2_PROTOCOL *Protocol() { return &instance_.protocol; }
  EFI_HANDLE Handle() const { return handle_; }
  // Sections read so far (successful ReadSection calls).
  uint64_t Reads() const { return reads_; }

  EFI_GUID file;
  std::vector<uint8_t> section;

 private:
  struct Instance {
    EFI_FIRMWARE_VOLUME2_PROTOCOL protocol;  // first: the protocol pointer is the instance
    FirmwareVolume *volume;
  };
  static EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                       const EFI_GUID *NameGuid, EFI_SECTION_TYPE SectionType,
                                       UINTN SectionInstance, VOID **Buffer, UINTN *BufferSize,
                                       UINT32 *AuthenticationStatus);

  Instance instance_{};
  EFI_HANDLE handle_ = nullptr;
  BootPool *pool_ = nullptr;  // of the boot it is installed in
  uint64_t reads_ = 0;
};

}  // namespace platform
