// A firmware volume behind EFI_FIRMWARE_VOLUME2_PROTOCOL in the
// boot-services protocol database of every boot: either one file with one
// raw section (the platform's built-in defaults image, as the test or the
// tool gives it), or the files of a volume of a firmware image with the
// sections each holds (those inside opened encapsulation sections
// included), as the board's DXE core installs one instance per volume.
//
//   platform::FirmwareVolume volume(gBuiltInDefaultsFileGuid, image);
//   machine.Attach(volume);   // installed at every power-on
//
// ReadSection answers for a file the volume holds with the Nth section of
// the type asked for. With a null *Buffer it allocates the copy from the
// boot-services pool (the caller frees it there); with a buffer it copies
// as much as fits and answers EFI_WARN_BUFFER_TOO_SMALL when the section is
// larger.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/machine.h"

namespace platform {

struct FirmwareImage;

struct VolumeFile {
  EFI_GUID name{};
  // Section type and body, in the file's order.
  std::vector<std::pair<EFI_SECTION_TYPE, std::vector<uint8_t>>> sections;
};

// The readable files of volume Index of a parsed image, with copies of
// their sections.
std::vector<VolumeFile> FilesOfVolume(const FirmwareImage &image, size_t index);

class FirmwareVolume : public Device {
 public:
  FirmwareVolume(const EFI_GUID &file, std::vector<uint8_t> section);
  explicit FirmwareVolume(std::vector<VolumeFile> files);
  FirmwareVolume(const FirmwareVolume &) = delete;
  FirmwareVolume &operator=(const FirmwareVolume &) = delete;

  void PowerOn(Boot &boot) override;
  void PowerOff() override;

  EFI_FIRMWARE_VOLUME2_PROTOCOL *Protocol() { return &instance_.protocol; }
  EFI_HANDLE Handle() const { return handle_; }
  // Sections read so far (successful ReadSection calls).
  uint64_t Reads() const { return reads_; }

  std::vector<VolumeFile> files;

 private:
  struct Instance {
    EFI_FIRMWARE_VOLUME2_PROTOCOL protocol;  // first: the protocol pointer is the instance
    FirmwareVolume *volume;
  };
  static EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                       const EFI_GUID *NameGuid, EFI_SECTION_TYPE SectionType,
                                       UINTN SectionInstance, VOID **Buffer, UINTN *BufferSize,
                                       UINT32 *AuthenticationStatus);
  const std::vector<uint8_t> *Find(const EFI_GUID &name, EFI_SECTION_TYPE type,
                                   UINTN instance) const;

  Instance instance_{};
  EFI_HANDLE handle_ = nullptr;
  BootPool *pool_ = nullptr;  // of the boot it is installed in
  uint64_t reads_ = 0;
};

}  // namespace platform
