// Whole images handled safely and reported as the file holds them: what a
// range an explicit --area names holds, the refusal of another firmware's
// variable store, info's area states from the file, an empty defaults
// section, the notes of a hostile image, and the map strip of large parts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/tool_run.h"
#include "cli/image/area_ranges.h"
#include "platform/firmware_image.h"
#include "platform/firmware_volume.h"
#include "platform/guid.h"
#include "platform/lzma_section.h"
#include "tests/fixture/firmware_dump.h"
#include "uefi/guids.h"

namespace {

namespace fs = std::filesystem;
using fixture::DumpBytes;
using json = nlohmann::json;

constexpr EFI_GUID kSomeFile = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// A volume of the NVRAM file system holding an EDK2 authenticated
// variable store header where the files would start, as OVMF's VARS
// volume does.
DumpBytes Vss2Volume(uint64_t size) {
  DumpBytes volume =
      fixture::Volume({}, {.size = size, .file_system = &platform::kNvDataFileSystemGuid});
  const uint64_t at = volume[0x30] | volume[0x31] << 8;
  std::memcpy(volume.data() + at, &platform::kEdk2AuthVariableStoreGuid, sizeof(EFI_GUID));
  volume[at + 16] = 0xB8;  // the store's size and format bytes
  volume[at + 17] = 0xFF;
  volume[at + 20] = 0x5A;
  return volume;
}

using Outcome = test_support::ToolOutcome;

class WholeImage : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("smmvar-whole-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string &name, const DumpBytes &bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  static DumpBytes Read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return DumpBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static Outcome Tool(const std::vector<std::string> &args) { return test_support::RunTool(args); }
  static fixture::Dump Dump(const std::string &variant) {
    return fixture::BuildDump(*fixture::DumpVariant(variant));
  }
  fs::path dir_;
};

TEST_F(WholeImage, RangeContentNamesWhatAnAreaWouldOverwrite) {
  fixture::Dump dump = Dump("plain");
  DumpBytes bytes = dump.bytes;
  // The main area with its volume header's checksum broken: still an area.
  bytes[dump.main_offset + 0x32] ^= 0x01;
  // An OVMF-like variable store in the free range after the non-NVRAM volume.
  const uint64_t vss = dump.main_offset + 3 * dump.area_size;
  const DumpBytes store = Vss2Volume(0x20000);
  std::copy(store.begin(), store.end(), bytes.begin() + static_cast<ptrdiff_t>(vss));
  const platform::FirmwareImage image = platform::ParseFirmwareImage(bytes);
  struct Case {
    const char *what;
    uint64_t offset, size;
    const char *held;  // "": an area may lie there
  } cases[] = {
      {"the spare's volume", dump.spare_offset, dump.area_size, ""},
      {"a damaged main area", dump.main_offset, dump.area_size, ""},
      {"erased flash", vss + 0x20000, 0x10000, ""},
      {"the DXE volume", dump.bios_offset, 0x40000, "a firmware volume with 4 files at 0x100000"},
      {"the middle of the DXE volume", dump.bios_offset + 0x1000, 0x1000,
       "part of a firmware volume"},
      {"an area running into the next volume", dump.spare_offset, 2 * dump.area_size,
       "a firmware volume with 1 file at 0x280000"},
      {"the descriptor", 0, 0x1000, "the descriptor region 0x0-0xFFF"},
      {"the ME region", 0x1000, 0x1000, "the ME region 0x1000-0xFFFFF"},
      {"another firmware's store", vss, 0x20000,
       "an EDK2 VSS2 variable store at 0x2C0000 (smmvar serves NVAR stores)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::string> held = cli::RangeContent(image, c.offset, c.size);
    if (*c.held == '\0') {
      EXPECT_FALSE(held) << *held;
    } else {
      ASSERT_TRUE(held);
      EXPECT_NE(held->find(c.held), std::string::npos) << *held;
    }
  }
  // Bytes that are neither erased nor any volume.
  DumpBytes loose = dump.bytes;
  loose[vss + 0x123] = 0x00;
  std::optional<std::string> held =
      cli::RangeContent(platform::ParseFirmwareImage(loose), vss, 0x1000);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, "data that is no NVRAM volume (its first byte that is not erased at 0x2C0123)");
}

TEST_F(WholeImage, AreaOptionsOverForeignContentAreRefusedAndWriteNothing) {
  fixture::Dump dump = Dump("plain");
  const std::string path = Write("dump.bin", dump.bytes);
  struct Case {
    std::vector<std::string> args;
    const char *error;
  } cases[] = {
      {{"--area", "0x100000:0x40000", "set", "X", "--guid", "6d1a7c52-8e34-4b0f-9a21-3c557e0b4419",
        "--hex", "01"},
       "the main area 0x100000-0x13FFFF holds a firmware volume with 4 files at 0x100000"},
      {{"--area", "0x200000:0x40000:0x280000", "compact"},
       "the spare area 0x280000-0x2BFFFF holds a firmware volume with 1 file at 0x280000"},
      {{"--area", "0x0:0x40000", "list"}, "holds the descriptor region"},
      {{"migrate", path, "--new-area", "0x300000:0x40000", "--dry-run"},
       "the main area 0x300000-0x33FFFF holds a firmware volume"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args{"--image", path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome got = Tool(args);
    EXPECT_EQ(got.status, 3) << got.err;
    EXPECT_NE(got.err.find(c.error), std::string::npos) << got.err;
    EXPECT_NE(got.err.find("--reinit-area"), std::string::npos) << got.err;
    EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
    EXPECT_EQ(Read(path), dump.bytes);
  }
  // --reinit-area means it: the range is the store now, and only it changed.
  Outcome forced = Tool({"--image", path, "--reinit-area", "--area", "0x280000:0x40000", "set", "X",
                         "--guid", "6d1a7c52-8e34-4b0f-9a21-3c557e0b4419", "--hex", "01"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  DumpBytes after = Read(path);
  ASSERT_EQ(after.size(), dump.bytes.size());
  for (uint64_t i = 0; i < after.size(); ++i)
    if (i < 0x280000 || i >= 0x2C0000) ASSERT_EQ(after[i], dump.bytes[i]) << "at " << i;
}

TEST_F(WholeImage, AnotherFirmwaresVariableStoreIsNamed) {
  DumpBytes bytes = Vss2Volume(0x40000);
  const std::string path = Write("vars.fd", bytes);
  Outcome got = Tool({"--image", path, "info"});
  EXPECT_EQ(got.status, 3);
  EXPECT_NE(got.err.find("it holds an EDK2 VSS2 variable store at 0x0 (smmvar serves NVAR stores)"),
            std::string::npos)
      << got.err;
  // Its header is no FFS file with a wrong checksum.
  EXPECT_EQ((got.err + got.out).find("checksum"), std::string::npos) << got.out;
  // info shows the layout it walked.
  EXPECT_NE(got.out.find("volume at 0x0, 0x40000 bytes, NVRAM, an EDK2 VSS2 variable store"),
            std::string::npos)
      << got.out;
  Outcome machine = Tool({"--image", path, "--json", "info"});
  json object = json::parse(machine.out);
  EXPECT_EQ(object["reason"], "an EDK2 VSS2 variable store at 0x0 (smmvar serves NVAR stores)");
  EXPECT_EQ(object["image"]["volumes"][0]["variable_store"], "EDK2 VSS2 variable store");
  EXPECT_EQ(object["image"]["volumes"][0]["nvram_area"], nullptr);
  // The store's own range is refused as an area, whatever the command.
  Outcome placed = Tool({"--image", path, "--area", "0:0x40000", "set", "NewVar", "--guid",
                         "6d1a7c52-8e34-4b0f-9a21-3c557e0b4419", "--string", "x"});
  EXPECT_EQ(placed.status, 3);
  EXPECT_NE(placed.err.find("an EDK2 VSS2 variable store"), std::string::npos) << placed.err;
  EXPECT_EQ(Read(path), bytes);
}

TEST_F(WholeImage, InfoReportsTheAreaStatesTheFileHolds) {
  // The plain dump's store lacks "StdDefaults": the boot rebuilds it into
  // the spare in memory, which info does not write.
  fixture::Dump dump = Dump("plain");
  const std::string path = Write("dump.bin", dump.bytes);
  Outcome got = Tool({"--image", path, "--json", "info"});
  ASSERT_EQ(got.status, 0) << got.err;
  json object = json::parse(got.out);
  EXPECT_EQ(object["main_area"]["state_byte"], 0xF0);
  EXPECT_EQ(object["main_area"]["picked"], true);
  EXPECT_EQ(object["spare_area"]["state_byte"], 0xE0);
  EXPECT_EQ(object["boot_in_memory"]["main_area"]["state_byte"], 0xE0);
  EXPECT_EQ(object["boot_in_memory"]["spare_area"]["state_byte"], 0xF0);
  Outcome text = Tool({"--image", path, "info"});
  EXPECT_NE(text.out.find("main  area at 0x200000: state 0xF0 in use (the store)"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("the boot changed the areas in memory only"), std::string::npos)
      << text.out;
  EXPECT_EQ(Read(path), dump.bytes);
}

TEST_F(WholeImage, AnEmptyDefaultsSectionIsReadSafelyAndNotClaimed) {
  // The protocol hands out an empty section without touching a buffer.
  platform::FirmwareVolume volume(
      {platform::VolumeFile{kSomeFile, {{EFI_SECTION_RAW, std::vector<uint8_t>{}}}}});
  uint8_t buffer[4] = {1, 2, 3, 4};
  VOID *into = buffer;
  UINTN size = sizeof buffer;
  UINT32 authentication = 1;
  EXPECT_EQ(volume.Protocol()->ReadSection(volume.Protocol(), &kSomeFile, EFI_SECTION_RAW, 0, &into,
                                           &size, &authentication),
            EFI_SUCCESS);
  EXPECT_EQ(size, 0u);

  const std::string path = Write("empty.bin", Dump("empty-defaults").bytes);
  Outcome got = Tool({"--image", path, "--json", "info"});
  ASSERT_EQ(got.status, 0) << got.err;
  json object = json::parse(got.out);
  EXPECT_EQ(object["defaults"]["source"], "none");
  EXPECT_NE(object["defaults"]["text"].get<std::string>().find("holds a RAW section of 0 bytes"),
            std::string::npos)
      << object["defaults"];
  Outcome listed = Tool({"--image", path, "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
}

TEST_F(WholeImage, HostileNotesAreCappedAndCounted) {
  // Thousands of GUID-defined sections too short for their header, packed
  // into one LZMA section: each would be a note.
  std::vector<DumpBytes> stubs(3000, fixture::Section(platform::kSectionGuidDefined, {0, 0, 0, 0}));
  DumpBytes bomb = fixture::Volume({fixture::File(kSomeFile, platform::kFileTypeFreeform,
                                                  fixture::LzmaSection(fixture::Sections(stubs)))},
                                   {.size = 0x10000});
  const platform::FirmwareImage image = platform::ParseFirmwareImage(bomb);
  EXPECT_EQ(image.notes.size(), 100u);
  EXPECT_EQ(image.notes.size() + image.notes_dropped, 3000u);
}

TEST_F(WholeImage, OverlappingRegionsAndASpareBelowAreNoted) {
  const platform::FirmwareImage overlap = platform::ParseFirmwareImage(Dump("overlap").bytes);
  std::string notes;
  for (const platform::ImageNote &note : overlap.notes) notes += note.text + "\n";
  EXPECT_NE(notes.find("the BIOS region 0x100000-0x3FFFFF overlaps the ME region 0x1000-0x10FFFF"),
            std::string::npos)
      << notes;

  fixture::Dump lone = Dump("lone-below");
  const std::string path = Write("lone.bin", lone.bytes);
  Outcome got = Tool({"--image", path, "list"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_NE(got.err.find("the erased 0x40000 bytes at 0x200000, below the lone NVRAM volume at "
                         "0x240000, are taken as its spare"),
            std::string::npos)
      << got.err;
}

TEST_F(WholeImage, MapStripShowsEveryAreaAndRegionOnLargeParts) {
  for (const char *variant : {"16m-plain", "32m-plain", "pdr"}) {
    SCOPED_TRACE(variant);
    const std::string path = Write(std::string(variant) + ".bin", Dump(variant).bytes);
    Outcome got = Tool({"--image", path, "map"});
    ASSERT_EQ(got.status, 0) << got.err;
    const std::string strip = got.out.substr(got.out.find('['), 66);
    for (char letter : {'d', 'm', 'N', 'S', 'V'})
      EXPECT_NE(strip.find(letter), std::string::npos) << letter << " in " << strip;
    // The main area before the spare, each with a cell of its own.
    EXPECT_LT(strip.find('N'), strip.find('S')) << strip;
    if (std::string(variant) == "pdr") {
      EXPECT_NE(strip.find('p'), std::string::npos) << strip;
      EXPECT_NE(got.out.find("p PDR"), std::string::npos) << got.out;
    }
  }
}

}  // namespace
