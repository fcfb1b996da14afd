#include "platform/firmware_image.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform/guid.h"
#include "platform/lzma_section.h"

namespace platform {
namespace {

// The flash descriptor: its signature at 0x10, FLMAP0 after it, the region
// table at FRBA (FLMAP0 bits 23:16, in units of 16 bytes), one u32 a region
// with base and limit in 4 KiB units (bits 14:0 and 30:16).
constexpr uint64_t kDescriptorSignatureOffset = 0x10;
constexpr uint32_t kDescriptorSignature = 0x0FF0A55A;
constexpr uint64_t kDescriptorSize = 0x1000;
constexpr const char *kRegionNames[] = {"descriptor", "BIOS",  "ME",       "GbE", "PDR",
                                        "DevExp1",    "BIOS2", "region 7", "EC",  "DevExp2"};
constexpr int kBiosRegion = 1;

// EFI_FIRMWARE_VOLUME_HEADER.
constexpr uint64_t kVolumeAlignment = 0x1000;  // where the walk looks for a volume
constexpr uint64_t kFileSystemOffset = 0x10;
constexpr uint64_t kLengthOffset = 0x20;
constexpr uint64_t kSignatureOffset = 0x28;
constexpr uint32_t kVolumeSignature = 0x4856465F;  // "_FVH"
constexpr uint64_t kAttributesOffset = 0x2C;
constexpr uint64_t kHeaderLengthOffset = 0x30;
constexpr uint64_t kExtHeaderOffsetOffset = 0x34;
constexpr uint64_t kBlockMapOffset = 0x38;
constexpr uint32_t kErasePolarity = 0x800;
// The block map holds one entry and its terminator at least.
constexpr uint64_t kMinimumVolumeHeader = kBlockMapOffset + 16;
// EFI_FIRMWARE_VOLUME_EXT_HEADER: FvName, then ExtHeaderSize.
constexpr uint64_t kExtHeaderMinimum = 20;

// EFI_FFS_FILE_HEADER (and the large-file header of FFS3).
constexpr uint64_t kFileHeaderSize = 24;
constexpr uint64_t kLargeFileHeaderSize = 32;
constexpr uint8_t kLargeFileAttribute = 0x01;
constexpr uint64_t kFileChecksumByte = 0x11;
constexpr uint64_t kFileStateByte = 0x17;
constexpr uint8_t kStateDataValid = 0x04;
constexpr uint8_t kStateDeleted = 0x10;
constexpr uint8_t kStateHeaderInvalid = 0x20;

// EFI_COMMON_SECTION_HEADER and the extended form for large sections.
constexpr uint64_t kSectionHeaderSize = 4;
constexpr uint64_t kLargeSectionHeaderSize = 8;
constexpr uint32_t kLargeSectionMark = 0xFFFFFF;
constexpr uint8_t kNotCompressed = 0;
constexpr uint8_t kStandardCompression = 1;
constexpr uint16_t kProcessingRequired = 0x01;

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string GuidText(const EFI_GUID &guid) {
  std::ostringstream out;
  out << guid;
  return out.str();
}

uint64_t Align(uint64_t value, uint64_t to) { return (value + to - 1) / to * to; }

uint32_t Get16(std::span<const uint8_t> b, uint64_t at) { return b[at] | b[at + 1] << 8; }
uint32_t Get24(std::span<const uint8_t> b, uint64_t at) { return Get16(b, at) | b[at + 2] << 16; }
uint32_t Get32(std::span<const uint8_t> b, uint64_t at) {
  return Get16(b, at) | Get16(b, at + 2) << 16;
}
uint64_t Get64(std::span<const uint8_t> b, uint64_t at) {
  return Get32(b, at) | uint64_t{Get32(b, at + 4)} << 32;
}
EFI_GUID GetGuid(std::span<const uint8_t> b, uint64_t at) {
  EFI_GUID guid;
  std::memcpy(&guid, b.data() + at, sizeof guid);
  return guid;
}

std::string GuidedAlgorithm(const EFI_GUID &guid) {
  if (SameGuid(guid, kLzmaSectionGuid)) return "LZMA";
  if (SameGuid(guid, kLzmaF86SectionGuid)) return "LZMA with the x86 branch filter";
  if (SameGuid(guid, kBrotliSectionGuid)) return "Brotli";
  if (SameGuid(guid, kCrc32SectionGuid)) return "CRC32";
  return "GUID-defined " + GuidText(guid);
}

}  // namespace

// The walk over one image (named, not local, so that the fuzzer's coverage
// report finds its functions).
class FirmwareImageParser {
 public:
  FirmwareImageParser(FirmwareImage *out, const ParseLimits &limits)
      : out_(*out), limits_(limits) {}

  void Run() {
    std::span<const uint8_t> image = out_.image;
    out_.bios_offset = 0;
    out_.bios_size = image.size();
    if (image.size() >= kDescriptorSize &&
        Get32(image, kDescriptorSignatureOffset) == kDescriptorSignature)
      ReadDescriptor();
    WalkRegion(out_.bios_offset, out_.bios_offset + out_.bios_size);
  }

 private:
  // A hostile image (nested packed sections, each damaged) can make notes
  // without end: past the limit they are counted only.
  void Note(ImagePlace place, std::string text) {
    if (out_.notes.size() < limits_.max_notes)
      out_.notes.push_back({place, std::move(text)});
    else
      ++out_.notes_dropped;
  }

  void ReadDescriptor() {
    std::span<const uint8_t> image = out_.image;
    out_.has_descriptor = true;
    const uint32_t map0 = Get32(image, kDescriptorSignatureOffset + 4);
    const uint32_t map1 = Get32(image, kDescriptorSignatureOffset + 8);
    const uint32_t map2 = Get32(image, kDescriptorSignatureOffset + 12);
    const uint64_t table = uint64_t{(map0 >> 16) & 0xFF} << 4;
    // The table ends where the next section of the descriptor begins
    // (components, masters, PCH straps, processor straps).
    uint64_t table_end = kDescriptorSize;
    for (uint64_t base : {uint64_t{map0 & 0xFF} << 4, uint64_t{map1 & 0xFF} << 4,
                          uint64_t{(map1 >> 16) & 0xFF} << 4, uint64_t{map2 & 0xFF} << 4})
      if (base > table && base < table_end) table_end = base;
    bool bios = false;
    for (int index = 0; index < static_cast<int>(std::size(kRegionNames)); ++index) {
      const uint64_t at = table + 4 * static_cast<uint64_t>(index);
      if (at + 4 > table_end) break;
      const uint32_t entry = Get32(image, at);
      const uint64_t base = uint64_t{entry & 0x7FFF} << 12;
      const uint64_t end = (uint64_t{(entry >> 16) & 0x7FFF} << 12) + 0x1000;
      if (base >= end) continue;           // an unused region
      if (base >= image.size()) continue;  // past a smaller part: not this image's
      if (end > image.size()) {
        Note({0, at}, std::string("the ") + kRegionNames[index] + " region " + Hex(base) + "-" +
                          Hex(end - 1) + " runs past the " + Hex(image.size()) +
                          "-byte image; ignored");
        continue;
      }
      out_.regions.push_back({kRegionNames[index], base, end - base});
      if (index == kBiosRegion) {
        bios = true;
        out_.bios_offset = base;
        out_.bios_size = end - base;
      }
    }
    if (!bios)
      Note({0, table}, "the flash descriptor names no BIOS region: the whole image is read");
    // Regions that share bytes: a descriptor no flash part is built from.
    for (size_t a = 0; a < out_.regions.size(); ++a)
      for (size_t b = a + 1; b < out_.regions.size(); ++b) {
        const FlashRegion &x = out_.regions[a], &y = out_.regions[b];
        if (x.offset < y.offset + y.size && y.offset < x.offset + x.size)
          Note({0, table}, "the " + x.name + " region " + Hex(x.offset) + "-" +
                               Hex(x.offset + x.size - 1) + " overlaps the " + y.name + " region " +
                               Hex(y.offset) + "-" + Hex(y.offset + y.size - 1));
      }
  }

  // The volumes of the flash from Begin to End, each at a 4 KiB boundary.
  void WalkRegion(uint64_t begin, uint64_t end) {
    std::span<const uint8_t> image = out_.image;
    for (uint64_t at = Align(begin, kVolumeAlignment); at < end && end - at >= kMinimumVolumeHeader;
         at += kVolumeAlignment) {
      if (Get32(image, at + kSignatureOffset) != kVolumeSignature) continue;
      uint64_t length = ReadVolume(0, at, end - at, 0, -1);
      if (length != 0) at = Align(at + length, kVolumeAlignment) - kVolumeAlignment;
    }
  }

  // The volume at At of Buffer, with Available bytes up to the end of what
  // holds it. Its length, or 0 when it is skipped.
  uint64_t ReadVolume(int buffer, uint64_t at, uint64_t available, int depth, int parent) {
    const ImagePlace place{buffer, at};
    std::span<const uint8_t> bytes = out_.Bytes(buffer);
    auto skip = [&](const std::string &why) {
      Note(place, "firmware volume skipped: " + why);
      return uint64_t{0};
    };
    if (available < kMinimumVolumeHeader) return skip("its header does not fit");
    std::span<const uint8_t> header = bytes.subspan(at, available);
    if (Get32(header, kSignatureOffset) != kVolumeSignature) return skip("no \"_FVH\" signature");
    const uint64_t header_length = Get16(header, kHeaderLengthOffset);
    const uint64_t length = Get64(header, kLengthOffset);
    if (header_length < kMinimumVolumeHeader || header_length % 2 != 0)
      return skip("header length " + Hex(header_length) + " is not a valid one");
    if (length < header_length || length > available)
      return skip("FvLength " + Hex(length) + " does not fit the " + Hex(available) +
                  " bytes that hold it");
    uint32_t sum = 0;
    for (uint64_t i = 0; i < header_length; i += 2) sum += Get16(header, i);
    if ((sum & 0xFFFF) != 0) return skip("its header checksum is wrong");
    if (depth > limits_.max_depth)
      return skip("nested deeper than " + std::to_string(limits_.max_depth) + " levels");

    ImageVolume volume;
    volume.place = place;
    volume.length = length;
    volume.file_system = GetGuid(header, kFileSystemOffset);
    volume.header_length = static_cast<uint32_t>(header_length);
    volume.erase_polarity = (Get32(header, kAttributesOffset) & kErasePolarity) != 0;
    volume.depth = depth;
    volume.parent = parent;
    uint64_t files = header_length;
    if (uint64_t ext = Get16(header, kExtHeaderOffsetOffset); ext != 0) {
      if (ext < header_length || ext > length || length - ext < kExtHeaderMinimum)
        return skip("extension header offset " + Hex(ext) + " lies outside the volume");
      const uint64_t ext_size = Get32(header, ext + 16);
      if (ext_size < kExtHeaderMinimum || ext_size > length - ext)
        return skip("extension header size " + Hex(ext_size) + " does not fit the volume");
      volume.name = GetGuid(header, ext);
      files = ext + ext_size;
    }
    volume.first_file = Align(files, 8);
    const int index = static_cast<int>(out_.volumes.size());
    out_.volumes.push_back(std::move(volume));

    const EFI_GUID &system = out_.volumes[index].file_system;
    if (SameGuid(system, kNvDataFileSystemGuid) && length - files >= sizeof(EFI_GUID)) {
      // Another firmware's variable store in place of FFS files.
      const EFI_GUID store = GetGuid(header, files);
      if (SameGuid(store, kEdk2AuthVariableStoreGuid))
        out_.volumes[index].variable_store = "EDK2 VSS2 variable store";
      else if (SameGuid(store, kEdk2VariableStoreGuid))
        out_.volumes[index].variable_store = "EDK2 VSS variable store";
      if (!out_.volumes[index].variable_store.empty()) return length;
    }
    if (SameGuid(system, kFfs2FileSystemGuid) || SameGuid(system, kFfs3FileSystemGuid) ||
        SameGuid(system, kNvDataFileSystemGuid))
      ReadFiles(index);
    else
      Note(place, "files not read: file system " + GuidText(system) + " is not FFS");
    return length;
  }

  void ReadFiles(int index) {
    const ImageVolume volume = out_.volumes[index];  // a copy: the list grows below
    std::span<const uint8_t> bytes =
        out_.Bytes(volume.place.buffer).subspan(volume.place.offset, volume.length);
    const bool large_files = SameGuid(volume.file_system, kFfs3FileSystemGuid);
    const uint8_t erased = volume.erase_polarity ? 0xFF : 0x00;
    for (uint64_t at = volume.first_file;
         at < volume.length && volume.length - at >= kFileHeaderSize;) {
      const ImagePlace place{volume.place.buffer, volume.place.offset + at};
      bool free_space = true;
      for (uint64_t i = 0; i < kFileHeaderSize && free_space; ++i)
        free_space = bytes[at + i] == erased;
      if (free_space) break;
      ImageFile file;
      file.place = place;
      file.name = GetGuid(bytes, at);
      file.type = bytes[at + 0x12];
      file.state = bytes[at + kFileStateByte];
      const uint8_t attributes = bytes[at + 0x13];
      file.size = Get24(bytes, at + 0x14);
      file.header_size = kFileHeaderSize;
      if (large_files && (attributes & kLargeFileAttribute) != 0) {
        if (volume.length - at < kLargeFileHeaderSize) {
          Note(place, "file header runs past the volume end; the rest of the volume is not read");
          break;
        }
        file.header_size = kLargeFileHeaderSize;
        file.size = Get64(bytes, at + kFileHeaderSize);
      }
      if (file.size < file.header_size || file.size > volume.length - at) {
        Note(place, "file " + GuidText(file.name) + " of " + Hex(file.size) +
                        " bytes does not fit the volume; the rest of the volume is not read");
        break;
      }
      const uint64_t size = file.size;
      uint32_t sum = 0;
      for (uint64_t i = 0; i < file.header_size; ++i)
        if (i != kFileChecksumByte && i != kFileStateByte) sum += bytes[at + i];
      const uint8_t state = volume.erase_polarity ? static_cast<uint8_t>(~file.state) : file.state;
      if ((sum & 0xFF) != 0) {
        Note(place, "file " + GuidText(file.name) + " skipped: its header checksum is wrong");
      } else {
        file.readable =
            (state & kStateDataValid) != 0 && (state & (kStateDeleted | kStateHeaderInvalid)) == 0;
        if (file.type >= kFileTypeFreeform && file.type <= 0x0F)
          ReadSections(volume.place.buffer, place.offset + file.header_size,
                       place.offset + file.size, volume.depth, index, &file.sections);
        out_.volumes[index].files.push_back(std::move(file));
      }
      at = Align(at + size, 8);
    }
  }

  // The sections from Begin to End of Buffer; leaf sections go to Leaves.
  void ReadSections(int buffer, uint64_t begin, uint64_t end, int depth, int volume,
                    std::vector<ImageSection> *leaves) {
    for (uint64_t at = begin; at < end && end - at >= kSectionHeaderSize;) {
      std::span<const uint8_t> bytes = out_.Bytes(buffer);
      const ImagePlace place{buffer, at};
      ImageSection section;
      section.place = place;
      section.type = bytes[at + 3];
      section.size = Get24(bytes, at);
      section.header_size = kSectionHeaderSize;
      if (section.size == kLargeSectionMark) {
        if (end - at < kLargeSectionHeaderSize) {
          Note(place, "section header runs past its file; the rest of the file is not read");
          return;
        }
        section.size = Get32(bytes, at + 4);
        section.header_size = kLargeSectionHeaderSize;
      }
      if (section.size < section.header_size || section.size > end - at) {
        Note(place, "section of " + Hex(section.size) +
                        " bytes does not fit what holds it; the rest is not read");
        return;
      }
      const uint64_t body = at + section.header_size, stop = at + section.size;
      switch (section.type) {
        case kSectionCompression:
          ReadCompressed(buffer, place, body, stop, depth, volume, leaves);
          break;
        case kSectionGuidDefined:
          ReadGuided(buffer, place, body, stop, depth, volume, leaves);
          break;
        case kSectionFirmwareVolumeImage:
          leaves->push_back(section);
          if (depth + 1 > limits_.max_depth)
            Note(place, "volume image not read: nested deeper than " +
                            std::to_string(limits_.max_depth) + " levels");
          else
            ReadVolume(buffer, body, stop - body, depth + 1, volume);
          break;
        default:
          leaves->push_back(section);
          break;
      }
      at = begin + Align(stop - begin, 4);
    }
  }

  bool Deeper(ImagePlace place, int depth) {
    if (depth + 1 <= limits_.max_depth) return true;
    Note(place,
         "section not opened: nested deeper than " + std::to_string(limits_.max_depth) + " levels");
    return false;
  }

  void ReadCompressed(int buffer, ImagePlace place, uint64_t body, uint64_t stop, int depth,
                      int volume, std::vector<ImageSection> *leaves) {
    if (stop - body < 5) {
      Note(place, "compression section too short for its header");
      return;
    }
    const uint8_t type = out_.Bytes(buffer)[body + 4];
    if (type == kNotCompressed) {
      if (Deeper(place, depth)) ReadSections(buffer, body + 5, stop, depth + 1, volume, leaves);
      return;
    }
    out_.sealed.push_back({place, type == kStandardCompression
                                      ? "EFI standard compression"
                                      : "compression type " + std::to_string(type)});
  }

  void ReadGuided(int buffer, ImagePlace place, uint64_t body, uint64_t stop, int depth, int volume,
                  std::vector<ImageSection> *leaves) {
    std::span<const uint8_t> bytes = out_.Bytes(buffer);
    if (stop - body < 20) {
      Note(place, "GUID-defined section too short for its header");
      return;
    }
    const EFI_GUID guid = GetGuid(bytes, body);
    const uint64_t data = place.offset + Get16(bytes, body + 16);
    const uint16_t attributes = static_cast<uint16_t>(Get16(bytes, body + 18));
    if (data < body + 20 || data > stop) {
      Note(place, "GUID-defined section: its data offset lies outside the section");
      return;
    }
    if (SameGuid(guid, kLzmaSectionGuid)) {
      if (!Deeper(place, depth)) return;
      const uint64_t room = limits_.total_unpack_limit - unpacked_;
      std::vector<uint8_t> unpacked;
      std::string why;
      if (!UnpackLzma(bytes.subspan(data, stop - data), std::min(limits_.unpack_limit, room),
                      &unpacked, &why)) {
        Note(place, "LZMA section not opened: " + why);
        return;
      }
      unpacked_ += unpacked.size();
      const uint64_t size = unpacked.size();
      out_.unpacked.push_back({std::move(unpacked), place, "LZMA"});
      const int inner = static_cast<int>(out_.unpacked.size());
      ReadSections(inner, 0, size, depth + 1, volume, leaves);
      return;
    }
    if ((attributes & kProcessingRequired) == 0) {
      // The data is the sections themselves, readable as they stand.
      if (Deeper(place, depth)) ReadSections(buffer, data, stop, depth + 1, volume, leaves);
      return;
    }
    out_.sealed.push_back({place, GuidedAlgorithm(guid)});
  }

  FirmwareImage &out_;
  const ParseLimits &limits_;
  uint64_t unpacked_ = 0;
};

std::span<const uint8_t> FirmwareImage::Bytes(int buffer) const {
  if (buffer == 0) return image;
  return unpacked[static_cast<size_t>(buffer - 1)].bytes;
}

std::string FirmwareImage::Where(const ImagePlace &place) const {
  if (place.buffer == 0) return Hex(place.offset);
  const Unpacked &from = unpacked[static_cast<size_t>(place.buffer - 1)];
  return Hex(place.offset) + " in the " + from.algorithm + " section at " + Where(from.origin);
}

std::span<const uint8_t> FirmwareImage::Body(const ImageSection &section) const {
  return Bytes(section.place.buffer)
      .subspan(section.place.offset + section.header_size, section.size - section.header_size);
}

std::string FileSystemName(const EFI_GUID &guid) {
  if (SameGuid(guid, kFfs2FileSystemGuid)) return "FFS2";
  if (SameGuid(guid, kFfs3FileSystemGuid)) return "FFS3";
  if (SameGuid(guid, kNvDataFileSystemGuid)) return "NVRAM";
  return GuidText(guid);
}

FirmwareImage ParseFirmwareImage(std::span<const uint8_t> image, const ParseLimits &limits) {
  FirmwareImage result;
  result.image = image;
  FirmwareImageParser(&result, limits).Run();
  return result;
}

}  // namespace platform
