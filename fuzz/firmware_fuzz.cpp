// The firmware-image parser and its LZMA unpacking over bytes an attacker
// chooses: a flash dump, a BIOS region or any file handed to the tool.
// Every object the parse reports must lie inside the buffer it was found
// in, and every section body is read (AddressSanitizer sees a read past
// its end); the volumes' files are copied as the boot's firmware-volume
// protocol copies them.
//
// Input byte 0: bit 0 set, the rest is LZMA data for the unpacker alone
// (with a limit from byte 1); clear, the rest is the image.
#include <cstdint>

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
  const platform::FirmwareImage image = platform::ParseFirmwareImage(
      std::span<const uint8_t>(data + 1, size - 1),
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
