// The tool over whole firmware dumps: the NVRAM areas found without
// --area, the boot taking the dump's own defaults from its volumes, writes
// that change nothing outside the areas, and the dumps it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/tool_run.h"
#include "cli/service/defaults.h"
#include "cli/image/image_layout.h"
#include "cli/tool/numbers.h"
#include "tests/fixture/firmware_dump.h"

namespace {

namespace fs = std::filesystem;
using fixture::DumpBytes;
using json = nlohmann::json;

using Outcome = test_support::ToolOutcome;

class FirmwareDumpTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("smmvar-dumps-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    dumps_ = new std::map<std::string, fixture::Dump>;
    for (const std::string &name : fixture::DumpVariantNames()) {
      fixture::Dump dump = fixture::BuildDump(*fixture::DumpVariant(name));
      Write(name, dump.bytes);
      dumps_->emplace(name, std::move(dump));
    }
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    delete dumps_;
  }
  static std::string Path(const std::string &name) { return (*dir_ / (name + ".bin")).string(); }
  static void Write(const std::string &name, const DumpBytes &bytes) {
    std::ofstream(Path(name), std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  static DumpBytes Read(const std::string &name) {
    std::ifstream in(Path(name), std::ios::binary);
    return DumpBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static Outcome Tool(const std::vector<std::string> &args) { return test_support::RunTool(args); }
  // The value of a variable as `get --json` reports it, as text ("" when absent).
  static std::string Value(const std::string &dump, const std::string &name,
                           const char *guid = nullptr) {
    std::vector<std::string> args{"--image", Path(dump), "--json", "get", name};
    if (guid != nullptr) args.insert(args.end(), {"--guid", guid});
    Outcome got = Tool(args);
    if (got.status != 0) return "";
    return json::parse(got.out).value("data", std::string("?"));
  }
  static const fixture::Dump &Dump(const std::string &name) { return dumps_->at(name); }

  static fs::path *dir_;
  static std::map<std::string, fixture::Dump> *dumps_;
};
fs::path *FirmwareDumpTool::dir_ = nullptr;
std::map<std::string, fixture::Dump> *FirmwareDumpTool::dumps_ = nullptr;

constexpr const char *kVendor = "6d1a7c52-8e34-4b0f-9a21-3c557e0b4419";

TEST_F(FirmwareDumpTool, LocatesTheAreasOfEachVariant) {
  struct Case {
    const char *variant;
    uint64_t main, size, spare;  // 0 size: refused
    const char *error = "";
  } cases[] = {
      {"plain", 0x200000, 0x40000, 0x240000},
      {"bare", 0x100000, 0x40000, 0x140000},
      {"ext", 0x200000, 0x40000, 0x240000},
      {"offset4k", 0x201000, 0x40000, 0x241000},
      {"damaged", 0x200000, 0x40000, 0x240000},
      {"no-nvram", 0, 0, 0, "no NVRAM volume in the BIOS region 0x100000-0x3FFFFF"},
      {"two-pairs", 0, 0, 0,
       "2 candidate NVRAM areas in the BIOS region 0x100000-0x3FFFFF: 0x40000 bytes at 0x200000, "
       "spare at "
       "0x240000 (--area 0x200000:0x40000:0x240000); 0x20000 bytes at 0x2C0000, spare at 0x2E0000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.variant);
    const platform::FirmwareImage image = platform::ParseFirmwareImage(Dump(c.variant).bytes);
    std::string error;
    std::optional<cli::AreaLayout> layout = cli::LocateAreas(image, &error);
    if (c.size == 0) {
      EXPECT_FALSE(layout);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(layout) << error;
    EXPECT_EQ(layout->offset, c.main);
    EXPECT_EQ(layout->size, c.size);
    EXPECT_EQ(layout->spare_offset, c.spare);
  }
}

TEST_F(FirmwareDumpTool, AnErasedRangeBesideAnAreaIsItsSpare) {
  // The spare erased after the main area, or before it.
  for (bool before : {false, true}) {
    SCOPED_TRACE(before ? "before" : "after");
    DumpBytes bytes = Dump("plain").bytes;
    const uint64_t main = 0x200000, size = 0x40000;
    if (before) {
      std::copy_n(bytes.begin() + main, size, bytes.begin() + main + size);
      std::fill_n(bytes.begin() + main, size, 0xFF);
    } else {
      std::fill_n(bytes.begin() + main + size, size, 0xFF);
    }
    std::string error;
    std::optional<cli::AreaLayout> layout =
        cli::LocateAreas(platform::ParseFirmwareImage(bytes), &error);
    ASSERT_TRUE(layout) << error;
    EXPECT_EQ(layout->offset, before ? main + size : main);
    EXPECT_EQ(layout->spare_offset, before ? main : main + size);
  }
  // A file of only the areas keeps the rule of before: halves of the file.
  cli::AreaLayout blank;
  DumpBytes areas = cli::BlankImage(0x10000, true, &blank);
  std::string error;
  std::optional<cli::AreaLayout> layout =
      cli::LocateAreas(platform::ParseFirmwareImage(areas), &error);
  ASSERT_TRUE(layout) << error;
  EXPECT_EQ(layout->offset, 0u);
  EXPECT_EQ(layout->spare_offset, 0x10000u);
}

TEST_F(FirmwareDumpTool, BootsWithTheDumpsOwnDefaults) {
  const std::string de = "64652d444500", en = "656e2d555300";
  struct Case {
    const char *variant;
    std::string language;
    std::string fan;  // the default only the dump's defaults file holds
  } cases[] = {
      {"plain", de, "02"},     {"bare", de, "02"},       {"ext", de, "02"}, {"offset4k", de, "02"},
      {"damaged", de, "02"},   {"own-defaults", en, ""},  // the store's own "StdDefaults" stand
      {"no-defaults", en, ""},                            // no defaults file: the built-in ones
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.variant);
    EXPECT_EQ(Value(c.variant, "PlatformLang"), c.language);
    EXPECT_EQ(Value(c.variant, "BoardFanProfile", kVendor), c.fan);
    EXPECT_EQ(Value(c.variant, "BoardSerial", kVendor), "534e2d3030303100");
  }
}

TEST_F(FirmwareDumpTool, WritesChangeOnlyTheAreas) {
  for (const char *variant : {"plain", "bare", "ext", "offset4k", "damaged", "own-defaults"}) {
    SCOPED_TRACE(variant);
    const std::string copy = std::string(variant) + "-written";
    const fixture::Dump &dump = Dump(variant);
    Write(copy, dump.bytes);
    Outcome set = Tool(
        {"--image", Path(copy), "set", "BoardSerial", "--guid", kVendor, "--string", "SN-0002"});
    ASSERT_EQ(set.status, 0) << set.err;
    // A compaction rewrites the areas through the spare.
    Outcome compacted = Tool({"--image", Path(copy), "compact"});
    ASSERT_EQ(compacted.status, 0) << compacted.err;
    const DumpBytes written = Read(copy);
    ASSERT_EQ(written.size(), dump.bytes.size());
    size_t outside = 0, inside = 0;
    for (size_t at = 0; at < written.size(); ++at) {
      const bool in_area = (at >= dump.main_offset && at < dump.main_offset + dump.area_size) ||
                           (at >= dump.spare_offset && at < dump.spare_offset + dump.area_size);
      if (written[at] != dump.bytes[at]) ++(in_area ? inside : outside);
    }
    EXPECT_EQ(outside, 0u);
    EXPECT_GT(inside, 0u);
    EXPECT_EQ(Value(copy, "BoardSerial", kVendor), "534e2d3030303200");
    // --area still places the areas (here where they are).
    Outcome placed = Tool({"--image", Path(copy), "--area",
                           cli::Hex(dump.main_offset) + ":" + cli::Hex(dump.area_size) + ":" +
                               cli::Hex(dump.spare_offset),
                           "get", "BoardSerial", "--guid", kVendor});
    EXPECT_EQ(placed.status, 0) << placed.err;
  }
}

TEST_F(FirmwareDumpTool, RefusesDumpsWithoutOneCandidateInOneLine) {
  for (const char *variant : {"no-nvram", "two-pairs"}) {
    SCOPED_TRACE(variant);
    const DumpBytes before = Read(variant);
    Outcome listed = Tool({"--image", Path(variant), "set", "X", "--guid", kVendor, "--u8", "1"});
    EXPECT_EQ(listed.status, cli::kExitImage);
    EXPECT_EQ(std::count(listed.err.begin(), listed.err.end(), '\n'), 1) << listed.err;
    EXPECT_NE(listed.err.find("--area"), std::string::npos) << listed.err;
    EXPECT_EQ(Read(variant), before);
  }
  // --area picks one of the two pairs.
  Outcome second = Tool({"--image", Path("two-pairs"), "--area", "0x2C0000:0x20000:0x2E0000", "get",
                         "BoardSerial", "--guid", kVendor});
  EXPECT_EQ(second.status, 0) << second.err;
}

TEST_F(FirmwareDumpTool, InfoAndMapNameTheLayoutAndTheDefaultsUsed) {
  struct Case {
    const char *variant;
    const char *source;  // of the defaults the boot used
    size_t notes, sealed;
  } cases[] = {
      {"plain", "image", 0, 0},
      {"damaged", "image", 2, 1},
      {"own-defaults", "store", 0, 0},
      {"no-defaults", "built-in", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.variant);
    Outcome info = Tool({"--image", Path(c.variant), "--json", "info"});
    ASSERT_EQ(info.status, 0) << info.err;
    const json object = json::parse(info.out);
    EXPECT_EQ(object["defaults"]["source"], c.source);
    if (std::string(c.source) == "image")
      EXPECT_EQ(object["defaults"]["volume"], "0x4 in the LZMA section at 0x100060");
    const json &image = object["image"];
    EXPECT_EQ(image["descriptor"], true);
    EXPECT_EQ(image["regions"].size(), 3u);
    std::map<uint64_t, std::string> roles;
    for (const json &volume : image["volumes"])
      if (volume.contains("offset"))
        roles[volume["offset"]] = volume["nvram_area"].is_null() ? "" : volume["nvram_area"];
    EXPECT_EQ(roles, (std::map<uint64_t, std::string>{{0x100000, ""},
                                                      {0x200000, "main"},
                                                      {0x240000, "spare"},
                                                      {0x280000, ""},
                                                      {0x300000, ""}}));
    EXPECT_EQ(image["notes"].size(), c.notes);
    EXPECT_EQ(image["sealed_sections"].size(), c.sealed);
    if (c.sealed != 0)
      EXPECT_EQ(image["sealed_sections"][0]["algorithm"], "EFI standard compression");

    Outcome map = Tool({"--image", Path(c.variant), "map"});
    ASSERT_EQ(map.status, 0) << map.err;
    EXPECT_NE(map.out.find("[dmmmmmmmmmmmmmmmVVVVVVVVVVVVVVVVNNNNSSSSVVVV"), std::string::npos)
        << map.out;
  }
  // A file of only the areas shows no image layout.
  Outcome init = Tool({"--image", Path("areas-only"), "init"});
  ASSERT_EQ(init.status, 0) << init.err;
  const json object = json::parse(Tool({"--image", Path("areas-only"), "--json", "info"}).out);
  EXPECT_FALSE(object.contains("image"));
  EXPECT_EQ(object["defaults"]["source"], "store");
}

}  // namespace
