// The firmware-image parser over generated dumps (the layout a board's
// flash holds) and over hostile images: every lie about a length is
// refused with a note, the walk goes on past it, and nothing is read
// outside the input (which ends at a guard page).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "flash/nvram_layout.h"
#include "platform/firmware_image.h"
#include "platform/guid.h"
#include "platform/lzma_section.h"
#include "platform/variable_ids.h"
#include "tests/fixture/firmware_dump.h"
#include "tests/fixture/guarded_buffer.h"

namespace {

using fixture::DumpBytes;
using platform::FirmwareImage;
using platform::ImageVolume;

constexpr EFI_GUID kSoundFile = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr EFI_GUID kHostileFile = {
    0x66666666, 0x7777, 0x8888, {0x99, 0x99, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}};

const platform::ImageFile *FindFile(const FirmwareImage &image, const EFI_GUID &name,
                                    int *volume = nullptr) {
  for (size_t v = 0; v < image.volumes.size(); ++v)
    for (const platform::ImageFile &file : image.volumes[v].files)
      if (platform::SameGuid(file.name, name)) {
        if (volume != nullptr) *volume = static_cast<int>(v);
        return &file;
      }
  return nullptr;
}

std::string Notes(const FirmwareImage &image) {
  std::string text;
  for (const platform::ImageNote &note : image.notes)
    text += image.Where(note.place) + ": " + note.text + "\n";
  return text;
}

// The parse of Bytes placed to end right at a guard page.
FirmwareImage ParseGuarded(fixture::GuardedBuffer &buffer, const DumpBytes &bytes,
                           const platform::ParseLimits &limits = {}) {
  const uint8_t *at = buffer.PlaceAtEnd(bytes.data(), bytes.size());
  return platform::ParseFirmwareImage(std::span<const uint8_t>(at, bytes.size()), limits);
}

TEST(FirmwareImageTest, ReadsTheLayoutOfAWholeDump) {
  fixture::Dump dump = fixture::BuildDump({});
  FirmwareImage image = platform::ParseFirmwareImage(dump.bytes);
  EXPECT_EQ(Notes(image), "");
  ASSERT_TRUE(image.has_descriptor);
  ASSERT_EQ(image.regions.size(), 3u);
  EXPECT_EQ(image.regions[0].name, "descriptor");
  EXPECT_EQ(image.regions[1].name, "BIOS");
  EXPECT_EQ(image.regions[1].offset, 0x100000u);
  EXPECT_EQ(image.regions[1].size, 0x300000u);
  EXPECT_EQ(image.regions[2].name, "ME");
  EXPECT_EQ(image.bios_offset, 0x100000u);

  // The flash's own volumes, one after the other, then the one nested in
  // the DXE volume's LZMA section.
  std::vector<std::pair<uint64_t, uint64_t>> top;
  for (const ImageVolume &volume : image.volumes)
    if (volume.depth == 0) top.push_back({volume.place.offset, volume.length});
  EXPECT_EQ(top, (std::vector<std::pair<uint64_t, uint64_t>>{{0x100000, 0x100000},
                                                             {0x200000, 0x40000},
                                                             {0x240000, 0x40000},
                                                             {0x280000, 0x40000},
                                                             {0x300000, 0x100000}}));
  int holder = -1;
  const platform::ImageFile *defaults =
      FindFile(image, platform::kBuiltInDefaultsFileGuid, &holder);
  ASSERT_NE(defaults, nullptr);
  const ImageVolume &inner = image.volumes[holder];
  EXPECT_EQ(inner.depth, 2);  // in the LZMA section, in the volume-image section
  EXPECT_EQ(inner.parent, 0);
  EXPECT_NE(inner.place.buffer, 0);
  EXPECT_NE(image.Where(inner.place).find("in the LZMA section at 0x100060"), std::string::npos)
      << image.Where(inner.place);
  ASSERT_TRUE(defaults->readable);
  ASSERT_FALSE(defaults->sections.empty());
  EXPECT_EQ(defaults->sections[0].type, platform::kSectionRaw);
  EXPECT_GT(image.Body(defaults->sections[0]).size(), 0u);

  // The volume top file ends the PEI volume.
  const ImageVolume &pei = image.volumes.back();
  ASSERT_FALSE(pei.files.empty());
  const platform::ImageFile &last = pei.files.back();
  EXPECT_TRUE(platform::SameGuid(last.name, platform::kVolumeTopFileGuid));
  EXPECT_EQ(last.place.offset + last.size, pei.place.offset + pei.length);
}

TEST(FirmwareImageTest, VariantsPlaceTheSameVolumes) {
  struct Case {
    const char *variant;
    bool descriptor;
    uint64_t main;        // of the first NVRAM volume in the file
    uint64_t first_file;  // in every volume
  } cases[] = {
      {"plain", true, 0x200000, 0x48},
      {"bare", false, 0x100000, 0x48},
      {"ext", true, 0x200000, 0x60},
      {"offset4k", true, 0x201000, 0x48},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.variant);
    fixture::Dump dump = fixture::BuildDump(*fixture::DumpVariant(c.variant));
    FirmwareImage image = platform::ParseFirmwareImage(dump.bytes);
    EXPECT_EQ(Notes(image), "");
    EXPECT_EQ(image.has_descriptor, c.descriptor);
    bool found = false;
    for (const ImageVolume &volume : image.volumes) {
      EXPECT_EQ(volume.first_file, c.first_file);
      EXPECT_EQ(volume.name.has_value(), c.first_file != 0x48);
      if (volume.place.offset == c.main && volume.depth == 0) {
        ASSERT_FALSE(volume.files.empty());
        found = platform::SameGuid(volume.files[0].name, gNvramFileNameGuid);
      }
    }
    EXPECT_TRUE(found);
    EXPECT_NE(FindFile(image, platform::kBuiltInDefaultsFileGuid), nullptr);
  }
}

TEST(FirmwareImageTest, DamagedDumpIsReadAroundItsDamage) {
  fixture::Dump dump = fixture::BuildDump(*fixture::DumpVariant("damaged"));
  FirmwareImage image = platform::ParseFirmwareImage(dump.bytes);
  const std::string notes = Notes(image);
  EXPECT_NE(notes.find("0x2C0000: firmware volume skipped: its header checksum is wrong"),
            std::string::npos)
      << notes;
  EXPECT_NE(notes.find("LZMA section not opened: LZMA data ends or is damaged after 0x2000 of "
                       "0x4000 unpacked bytes"),
            std::string::npos)
      << notes;
  ASSERT_EQ(image.sealed.size(), 1u);
  EXPECT_EQ(image.sealed[0].algorithm, "EFI standard compression");
  // The rest stands: the defaults, the areas, the PEI volume.
  EXPECT_NE(FindFile(image, platform::kBuiltInDefaultsFileGuid), nullptr);
  EXPECT_NE(FindFile(image, platform::kVolumeTopFileGuid), nullptr);
}

void Put16(DumpBytes &b, size_t at, uint64_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(DumpBytes &b, size_t at, uint64_t v) {
  Put16(b, at, v);
  Put16(b, at + 2, v >> 16);
}
void Put64(DumpBytes &b, size_t at, uint64_t v) {
  Put32(b, at, v);
  Put32(b, at + 4, v >> 32);
}
// Makes the volume header at At sum to zero again after a change.
void Rechecksum(DumpBytes &b, size_t at = 0) {
  Put16(b, at + 0x32, 0);
  uint16_t sum = 0;
  const size_t length = b[at + 0x30] | b[at + 0x31] << 8;
  for (size_t i = 0; i < length; i += 2)
    sum = static_cast<uint16_t>(sum + (b[at + i] | b[at + i + 1] << 8));
  Put16(b, at + 0x32, static_cast<uint16_t>(0x10000 - sum));
}

// A volume of 0x4000 bytes holding one file of Data (its first section at
// 0x60 of the volume), followed by a sound volume of 0x1000 with one file.
DumpBytes HostileImage(const DumpBytes &data, uint8_t type = 0x02) {
  DumpBytes image = fixture::Volume({fixture::File(kHostileFile, type, data)}, {.size = 0x4000});
  DumpBytes sound = fixture::Volume(
      {fixture::File(kSoundFile, 0x02, fixture::Section(0x19, {1, 2, 3}))}, {.size = 0x1000});
  image.insert(image.end(), sound.begin(), sound.end());
  return image;
}
constexpr size_t kFirstSection = 0x48 + 24;

DumpBytes Lzma(const DumpBytes &sections, const std::function<void(DumpBytes &)> &change) {
  DumpBytes packed = platform::PackLzma(sections);
  change(packed);
  return fixture::GuidedSection(platform::kLzmaSectionGuid, 1, packed);
}

TEST(FirmwareImageTest, HostileLengthsAreRefusedWithANote) {
  const DumpBytes inner = fixture::Sections(
      {fixture::Section(0x19, DumpBytes(0x3000, 0x41)), fixture::NameSection("x")});
  struct Case {
    const char *what;
    std::function<DumpBytes()> build;
    const char *note;
    bool sound_volume_found = true;
  } cases[] = {
      {"FvLength past the image",
       [] {
         DumpBytes b = HostileImage({});
         Put64(b, 0x20, 0x10000);
         Rechecksum(b);
         b.resize(0x4000);
         return b;
       },
       "0x0: firmware volume skipped: FvLength 0x10000 does not fit the 0x4000 bytes", false},
      {"FvLength below the header",
       [] {
         DumpBytes b = HostileImage({});
         Put64(b, 0x20, 0x40);
         Rechecksum(b);
         return b;
       },
       "FvLength 0x40 does not fit"},
      {"header length below the block map",
       [] {
         DumpBytes b = HostileImage({});
         Put16(b, 0x30, 0x38);
         Rechecksum(b);
         return b;
       },
       "header length 0x38 is not a valid one"},
      {"header checksum",
       [] {
         DumpBytes b = HostileImage({});
         b[0x2C] ^= 0x10;
         return b;
       },
       "its header checksum is wrong"},
      {"extension header past the volume",
       [] {
         DumpBytes b = HostileImage({});
         Put16(b, 0x34, 0x3FF0);
         Rechecksum(b);
         return b;
       },
       "extension header offset 0x3FF0 lies outside the volume"},
      {"extension header size past the volume",
       [] {
         DumpBytes b = HostileImage({});
         Put16(b, 0x34, 0x48);
         Rechecksum(b);
         Put32(b, 0x58, 0x7FFFFFFF);
         return b;
       },
       "extension header size 0x7FFFFFFF does not fit the volume"},
      {"file larger than its volume",
       [] {
         DumpBytes b = HostileImage({});
         b[0x48 + 0x16] = 0x01;
         return b;
       },
       "of 0x10018 bytes does not fit the volume"},
      {"file header checksum",
       [] {
         DumpBytes b = HostileImage({});
         b[0x48 + 0x13] = 0x40;
         return b;
       },
       "skipped: its header checksum is wrong"},
      {"section larger than its file",
       [] {
         DumpBytes b = HostileImage(fixture::Section(0x19, {1, 2, 3, 4}));
         b[kFirstSection] = 0x40;
         return b;
       },
       "section of 0x40 bytes does not fit what holds it"},
      {"large section header cut off",
       [] {
         DumpBytes b = HostileImage(DumpBytes{0xFF, 0xFF, 0xFF, 0x19});
         return b;
       },
       "section header runs past its file"},
      {"GUID-defined data offset past the section",
       [] {
         DumpBytes s = fixture::GuidedSection(platform::kLzmaSectionGuid, 1, DumpBytes(16, 0));
         Put16(s, 4 + 16, 0x400);
         return HostileImage(s);
       },
       "its data offset lies outside the section"},
      {"LZMA stream cut short",
       [&] { return HostileImage(Lzma(inner, [](DumpBytes &p) { p.resize(p.size() / 2); })); },
       "LZMA section not opened: LZMA data ends after"},
      {"LZMA states more than it holds",
       [&] {
         return HostileImage(Lzma(inner, [&](DumpBytes &p) { Put64(p, 5, inner.size() + 0x100); }));
       },
       "LZMA data ends or is damaged after 0x300C of 0x310C unpacked bytes"},
      {"LZMA states less than it holds",
       [&] { return HostileImage(Lzma(inner, [](DumpBytes &p) { Put64(p, 5, 0x100); })); },
       "LZMA data unpacks to more than its stated 0x100 bytes"},
      {"LZMA states more than the limit",
       [&] {
         return HostileImage(Lzma(inner, [](DumpBytes &p) { Put64(p, 5, uint64_t{1} << 40); }));
       },
       "states 0x10000000000 unpacked bytes, more than the limit of 0x4000000"},
      {"LZMA stream damaged",
       [&] {
         return HostileImage(Lzma(inner, [](DumpBytes &p) {
           for (size_t i = 20; i < p.size(); i += 3) p[i] ^= 0xA5;
         }));
       },
       "LZMA section not opened: LZMA data"},
      {"LZMA shorter than its header",
       [] {
         return HostileImage(
             fixture::GuidedSection(platform::kLzmaSectionGuid, 1, DumpBytes(7, 0x5D)));
       },
       "LZMA data of 7 bytes is shorter than its header"},
      {"descriptor region past the image",
       [] {
         DumpBytes b(0x1000, 0xFF);
         Put32(b, 0x10, 0x0FF0A55A);
         Put32(b, 0x14, 0x00040000);
         Put32(b, 0x40, 0x00000000);
         Put32(b, 0x44, 0x0FFF0000);  // BIOS from 0 to 0xFFFFFF in a 4 KiB file
         DumpBytes rest = HostileImage({});
         b.insert(b.end(), rest.begin(), rest.end());
         return b;
       },
       "the BIOS region 0x0-0xFFFFFF runs past the 0x6000-byte image; ignored"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const DumpBytes bytes = c.build();
    fixture::GuardedBuffer buffer(bytes.size());
    FirmwareImage image = ParseGuarded(buffer, bytes);
    const std::string notes = Notes(image);
    EXPECT_NE(notes.find(c.note), std::string::npos) << notes;
    EXPECT_EQ(FindFile(image, kSoundFile) != nullptr, c.sound_volume_found) << notes;
  }
}

TEST(FirmwareImageTest, NestingStopsAtTheDepthLimit) {
  // Volumes inside volume-image sections inside files, twelve deep.
  DumpBytes volume = fixture::Volume({fixture::File(kSoundFile, 0x02, fixture::Section(0x19, {1}))},
                                     {.size = 0x1000});
  for (int level = 0; level < 12; ++level)
    volume = fixture::Volume(
        {fixture::File(kHostileFile, platform::kFileTypeFirmwareVolumeImage,
                       fixture::Section(platform::kSectionFirmwareVolumeImage, volume))},
        {.size = (volume.size() + 0x1000)});
  fixture::GuardedBuffer buffer(volume.size());
  FirmwareImage image = ParseGuarded(buffer, volume);
  EXPECT_NE(Notes(image).find("nested deeper than 8 levels"), std::string::npos) << Notes(image);
  int deepest = 0;
  for (const ImageVolume &v : image.volumes) deepest = std::max(deepest, v.depth);
  EXPECT_EQ(deepest, 8);
  EXPECT_EQ(FindFile(image, kSoundFile), nullptr);
}

TEST(FirmwareImageTest, UnpackingKeepsToItsLimits) {
  const DumpBytes data(0x20000, 0x33);
  DumpBytes packed = platform::PackLzma(data);
  std::vector<uint8_t> out;
  std::string why;
  // A stated dictionary of 4 GiB decodes as well: the dictionary never
  // needs to be larger than the output.
  DumpBytes huge_dictionary = packed;
  Put32(huge_dictionary, 1, 0xFFFFFFFF);
  ASSERT_TRUE(platform::UnpackLzma(huge_dictionary, 1 << 20, &out, &why)) << why;
  EXPECT_EQ(out, data);
  // A size left open stops at the limit.
  DumpBytes open = packed;
  Put64(open, 5, UINT64_MAX);
  EXPECT_FALSE(platform::UnpackLzma(open, 0x1000, &out, &why));
  EXPECT_EQ(why, "LZMA data unpacks to more than the limit of 0x1000 bytes");
  EXPECT_TRUE(out.empty());
  // All sections of an image together stay under the image's limit.
  DumpBytes files =
      HostileImage(fixture::Sections({fixture::LzmaSection(fixture::Section(0x19, data)),
                                      fixture::LzmaSection(fixture::Section(0x19, data))}));
  FirmwareImage image = platform::ParseFirmwareImage(files, {.total_unpack_limit = 0x30000});
  EXPECT_NE(Notes(image).find("states 0x20004 unpacked bytes, more than the limit of 0xFFFC"),
            std::string::npos)
      << Notes(image);
  EXPECT_EQ(image.unpacked.size(), 1u);
}

}  // namespace
