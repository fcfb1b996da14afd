// The firmware-image parser and its LZMA unpacking over bytes an attacker
// chooses: a flash dump, a BIOS region or any file handed to the tool.
// Every object the parse reports must lie inside the buffer it was found
// in, and every section body is read (AddressSanitizer sees a read past
// its end); the volumes' files are copied as the boot's firmware-volume
// protocol copies them.
//
// Input byte 0: bit 0 set, the rest is LZMA data for the unpacker alone
// (with a limit from byte 1); clear, the rest is the image, and with bit 1
// set the harness first makes the checksums right that a mutation broke:
// those of every volume header ("_FVH" at any 8-byte boundary, nested ones
// included) and of the file headers of each such volume, so that the
// mutated headers get past the checksums into the rules behind them.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/firmware_image.h"
#include "platform/firmware_volume.h"
#include "platform/lzma_section.h"

namespace {

constexpr const char *kTarget = "firmware_fuzz";

// Smaller than the tool's limits, so that a run stays fast; the checks are
// the same.
constexpr uint64_t kUnpackLimit = uint64_t{4} << 20;
constexpr uint64_t kTotalUnpackLimit = uint64_t{16} << 20;

void Inside(const platform::FirmwareImage &image, const platform::ImagePlace &place, uint64_t size,
            const char *what) {
  const size_t length = image.Bytes(place.buffer).size();
  if (place.offset > length || size > length - place.offset)
    fuzz::Finding(kTarget,
                  std::string(what) + " at " + image.Where(place) + " runs past its buffer");
}

volatile uint8_t gSink;

void Touch(std::span<const uint8_t> bytes) {
  uint8_t sum = 0;
  for (uint8_t byte : bytes) sum = static_cast<uint8_t>(sum + byte);
  gSink = sum;
}

uint32_t Get(const std::vector<uint8_t> &bytes, size_t at, int width) {
  uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[at + i];
  return value;
}

constexpr uint8_t kFfs3[16] = {0x7A, 0xC0, 0x73, 0x54, 0xCB, 0x3D, 0xCA, 0x4D,
                               0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A};

// The file headers of the volume at `at` of `length` bytes.
void FixFiles(std::vector<uint8_t> &image, size_t at, size_t length, size_t header_length) {
  const bool erased_ones = (Get(image, at + 0x2C, 4) & 0x800) != 0;
  const bool large_files = std::memcmp(&image[at + 0x10], kFfs3, sizeof kFfs3) == 0;
  size_t first = header_length;
  if (const size_t ext = Get(image, at + 0x34, 2); ext != 0 && ext + 20 <= length)
    first = ext + Get(image, at + ext + 16, 4);
  for (size_t file = (first + 7) & ~size_t{7}; file < length && length - file >= 24;) {
    uint8_t *header = &image[at + file];
    bool free_space = true;
    for (size_t i = 0; i < 24 && free_space; ++i) free_space = header[i] == (erased_ones ? 0xFF : 0);
    if (free_space) return;
    size_t header_size = 24;
    uint64_t size = Get(image, at + file + 0x14, 3);
    if (large_files && (header[0x13] & 1) != 0 && length - file >= 32) {
      header_size = 32;
      size = Get(image, at + file + 24, 4) | uint64_t{Get(image, at + file + 28, 4)} << 32;
    }
    if (size < header_size || size > length - file) return;
    header[0x10] = 0;
    uint8_t sum = 0;
    for (size_t i = 0; i < header_size; ++i)
      if (i != 0x11 && i != 0x17) sum = static_cast<uint8_t>(sum + header[i]);
    header[0x10] = static_cast<uint8_t>(-sum);
    file = (file + size + 7) & ~size_t{7};
  }
}

void FixChecksums(std::vector<uint8_t> &image) {
  for (size_t at = 0; at + 0x48 <= image.size(); at += 8) {
    if (Get(image, at + 0x28, 4) != 0x4856465F) continue;  // "_FVH"
    const size_t header_length = Get(image, at + 0x30, 2);
    if (header_length < 0x48 || header_length % 2 != 0 || header_length > image.size() - at)
      continue;
    image[at + 0x32] = image[at + 0x33] = 0;
    uint32_t sum = 0;
    for (size_t i = 0; i < header_length; i += 2) sum += Get(image, at + i, 2);
    const uint16_t fix = static_cast<uint16_t>(-sum);
    image[at + 0x32] = static_cast<uint8_t>(fix);
    image[at + 0x33] = static_cast<uint8_t>(fix >> 8);
    const uint64_t length = Get(image, at + 0x20, 4) | uint64_t{Get(image, at + 0x24, 4)} << 32;
    if (length >= header_length && length <= image.size() - at)
      FixFiles(image, at, static_cast<size_t>(length), header_length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    if (size < 2) return 0;
    const uint64_t limit = uint64_t{data[1]} << 12;
    std::vector<uint8_t> out;
    std::string why;
    const bool ok =
        platform::UnpackLzma(std::span<const uint8_t>(data + 2, size - 2), limit, &out, &why);
    if (ok && out.size() > limit) fuzz::Finding(kTarget, "unpacked past the limit");
    if (!ok && (!out.empty() || why.empty()))
      fuzz::Finding(kTarget, "a refusal without its reason");
    return 0;
  }
  std::vector<uint8_t> bytes(data + 1, data + size);
  if (data[0] & 2) FixChecksums(bytes);
  const platform::FirmwareImage image = platform::ParseFirmwareImage(
      std::span<const uint8_t>(bytes),
      {.unpack_limit = kUnpackLimit, .total_unpack_limit = kTotalUnpackLimit});
  for (const platform::FlashRegion &region : image.regions)
    Inside(image, {0, region.offset}, region.size, "a region");
  uint64_t unpacked = 0;
  for (const platform::FirmwareImage::Unpacked &part : image.unpacked)
    unpacked += part.bytes.size();
  if (unpacked > kTotalUnpackLimit) fuzz::Finding(kTarget, "unpacked more than the image's limit");
  for (size_t index = 0; index < image.volumes.size(); ++index) {
    const platform::ImageVolume &volume = image.volumes[index];
    Inside(image, volume.place, volume.length, "a volume");
    if (volume.depth > 8) fuzz::Finding(kTarget, "a volume nested past the depth limit");
    for (const platform::ImageFile &file : volume.files) {
      Inside(image, file.place, file.size, "a file");
      for (const platform::ImageSection &section : file.sections) {
        Inside(image, section.place, section.size, "a section");
        Touch(image.Body(section));
      }
    }
    platform::FilesOfVolume(image, index);
  }
  for (const platform::ImageNote &note : image.notes) image.Where(note.place);
  for (const platform::SealedSection &sealed : image.sealed) image.Where(sealed.place);
  return 0;
}
