// A whole firmware image read as a board reads it: the Intel flash
// descriptor and its regions, the firmware volumes of the BIOS region, their
// FFS files and the sections of each file, with the volumes nested in
// firmware-volume-image files and sections and in LZMA-packed GUID-defined
// sections opened as well.
//
//   platform::FirmwareImage image = platform::ParseFirmwareImage(bytes);
//   for (const platform::ImageVolume &volume : image.volumes) ...
//   for (const platform::ImageNote &note : image.notes) ...  // what was skipped
//
// The image is outside input: every length and offset is checked against
// the object that holds it, nesting stops at a depth limit, unpacking at an
// output limit, and a damaged volume, file or section is skipped with a note
// instead of ending the walk. The parse copies nothing of the image; it must
// outlive the result (unpacked data is held by the result).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "uefi/base.h"

namespace platform {

// The largest image read, and the most unpacked data of one image.
inline constexpr uint64_t kMaximumFirmwareImage = uint64_t{64} << 20;

struct ParseLimits {
  int max_depth = 8;       // volumes and encapsulation sections inside each other
  size_t max_notes = 100;  // notes kept; the rest are only counted
  uint64_t unpack_limit = kMaximumFirmwareImage;            // one section's output
  uint64_t total_unpack_limit = 4 * kMaximumFirmwareImage;  // all sections' output
};

// Where a parsed object lies: at Offset of the image (Buffer 0) or of the
// data unpacked from a section (Buffer > 0).
struct ImagePlace {
  int buffer = 0;
  uint64_t offset = 0;
};

struct FlashRegion {
  std::string name;  // "descriptor", "BIOS", "ME", ...
  uint64_t offset = 0;
  uint64_t size = 0;
};

struct ImageSection {
  uint8_t type = 0;
  ImagePlace place;   // of the section header
  uint64_t size = 0;  // the whole section
  uint32_t header_size = 0;
};

struct ImageFile {
  EFI_GUID name{};
  uint8_t type = 0;
  uint8_t state = 0;  // the State byte as stored
  ImagePlace place;
  uint64_t size = 0;
  uint32_t header_size = 0;
  bool readable = false;  // a file the volume holds (not deleted, data valid)
  // The leaf sections of the file in order, those inside opened
  // encapsulation sections included.
  std::vector<ImageSection> sections;
};

struct ImageVolume {
  ImagePlace place;
  uint64_t length = 0;
  EFI_GUID file_system{};
  std::optional<EFI_GUID> name;  // from the extension header
  uint32_t header_length = 0;
  uint64_t first_file = 0;  // offset of the first file from the volume start
  bool erase_polarity = true;
  int depth = 0;    // 0: a volume of the flash itself
  int parent = -1;  // the volume that holds it
  std::vector<ImageFile> files;
  // A volume of the NVRAM file system that holds another firmware's
  // variable store where its files would start ("an EDK2 VSS2 variable
  // store"); its files are then not read. Empty otherwise.
  std::string variable_store;
};

// An encapsulation section the parse does not open.
struct SealedSection {
  ImagePlace place;
  std::string algorithm;  // "EFI standard compression", "Brotli", "GUID-defined FC1B...", ...
};

struct ImageNote {
  ImagePlace place;
  std::string text;
};

struct FirmwareImage {
  std::span<const uint8_t> image;
  bool has_descriptor = false;
  std::vector<FlashRegion> regions;  // of the descriptor
  uint64_t bios_offset = 0;          // the BIOS region (the whole image without a descriptor)
  uint64_t bios_size = 0;
  std::vector<ImageVolume> volumes;  // in the order found, a parent before its children
  std::vector<SealedSection> sealed;
  std::vector<ImageNote> notes;
  size_t notes_dropped = 0;  // notes past the limit, counted but not kept

  struct Unpacked {
    std::vector<uint8_t> bytes;
    ImagePlace origin;  // of the section it came from
    std::string algorithm;
  };
  std::vector<Unpacked> unpacked;  // buffer N is unpacked[N - 1]

  std::span<const uint8_t> Bytes(int buffer) const;
  // "0x210000", or "0x48 in the LZMA section at 0x210078".
  std::string Where(const ImagePlace &place) const;
  // The body of a section (after its header).
  std::span<const uint8_t> Body(const ImageSection &section) const;
};

FirmwareImage ParseFirmwareImage(std::span<const uint8_t> image, const ParseLimits &limits = {});

// The name of a file type, section type or file system, for reports.
std::string FileSystemName(const EFI_GUID &guid);

// Well-known names of the layouts.
inline constexpr EFI_GUID kFfs2FileSystemGuid = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
inline constexpr EFI_GUID kFfs3FileSystemGuid = {
    0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};
inline constexpr EFI_GUID kNvDataFileSystemGuid = {
    0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};
inline constexpr EFI_GUID kLzmaSectionGuid = {
    0xEE4E5898, 0x3914, 0x4259, {0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF}};
inline constexpr EFI_GUID kLzmaF86SectionGuid = {
    0xD42AE6BD, 0x1352, 0x4BFB, {0x90, 0x9A, 0xCA, 0x72, 0xA6, 0xEA, 0xE8, 0x89}};
inline constexpr EFI_GUID kBrotliSectionGuid = {
    0x3D532050, 0x5CDA, 0x4FD0, {0x87, 0x9E, 0x0F, 0x7F, 0x63, 0x0D, 0x5A, 0xFB}};
inline constexpr EFI_GUID kCrc32SectionGuid = {
    0xFC1BCDB0, 0x7D31, 0x49AA, {0x93, 0x6A, 0xA4, 0x60, 0x0D, 0x9D, 0xD0, 0x83}};
// The headers of EDK2's variable stores: the authenticated one ("VSS2")
// and the older one ("VSS").
inline constexpr EFI_GUID kEdk2AuthVariableStoreGuid = {
    0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};
inline constexpr EFI_GUID kEdk2VariableStoreGuid = {
    0xDDCF3616, 0x3275, 0x4164, {0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D}};
inline constexpr EFI_GUID kVolumeTopFileGuid = {
    0x1BA0062E, 0xC779, 0x4582, {0x85, 0x66, 0x33, 0x6A, 0xE8, 0xF7, 0x8F, 0x09}};

// FFS file types and section types the parse tells apart.
inline constexpr uint8_t kFileTypeRaw = 0x01;
inline constexpr uint8_t kFileTypeFreeform = 0x02;
inline constexpr uint8_t kFileTypeSecurityCore = 0x03;
inline constexpr uint8_t kFileTypeFirmwareVolumeImage = 0x0B;
inline constexpr uint8_t kFileTypePad = 0xF0;
inline constexpr uint8_t kSectionCompression = 0x01;
inline constexpr uint8_t kSectionGuidDefined = 0x02;
inline constexpr uint8_t kSectionFirmwareVolumeImage = 0x17;
inline constexpr uint8_t kSectionRaw = 0x19;
inline constexpr uint8_t kSectionUserInterface = 0x15;

}  // namespace platform
