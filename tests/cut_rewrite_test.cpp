// An area whose rewrite a power cut stopped, as the tool finds it: the
// partner of a lone NVRAM volume (erased, its header part erased or part
// programmed, a volume header without its NVRAM file) is still its spare,
// so that the next compaction writes there and not over the only copy; and
// a store without a spare whose rewrite in place was cut short opens again,
// re-created with the built-in defaults, with a note that says so.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/tool_run.h"
#include "cli/image/image_layout.h"
#include "tests/fixture/firmware_dump.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using json = nlohmann::json;

using Outcome = test_support::ToolOutcome;

constexpr const char *kGuid = "6d1a7c52-8e34-4b0f-9a21-3c557e0b4419";

class CutRewrite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("smmvar-cut-rewrite-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string &name) const { return (dir_ / name).string(); }
  static Outcome Tool(const std::vector<std::string> &args) { return test_support::RunTool(args); }
  Outcome On(const std::string &image, std::vector<std::string> args) const {
    args.insert(args.begin(), {"--image", Path(image)});
    return Tool(args);
  }
  Bytes Read(const std::string &name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void Write(const std::string &name, const Bytes &bytes) const {
    std::ofstream(Path(name), std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  // The variables of the main store, name to data, as `list` and `get` show them.
  std::map<std::string, std::string> Variables(const std::string &image) const {
    std::map<std::string, std::string> values;
    Outcome listed = On(image, {"--json", "list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    if (listed.status != 0) return values;
    const json parsed = json::parse(listed.out);
    for (const json &variable : parsed["variables"]) {
      if (variable["store"] != "main") continue;
      Outcome got = On(image, {"--json", "get", variable["name"], "--guid", variable["guid"]});
      values[variable["name"].get<std::string>() + " " + variable["guid"].get<std::string>()] =
          json::parse(got.out).value("data", std::string("?"));
    }
    return values;
  }
  // A store with variables of its own and some superseded values.
  void Populate(const std::string &image) const {
    for (const char *name : {"Alpha", "Beta", "Gamma"})
      ASSERT_EQ(On(image, {"set", name, "--guid", kGuid, "--string", std::string(name) + "!"}).status,
                0);
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(On(image, {"set", "Counter", "--guid", kGuid, "--u32", std::to_string(i)}).status, 0);
  }

  fs::path dir_;
};

// Bytes of a lone NVRAM volume's partner beside it, each as a cut in a
// rewrite leaves it, and data of another kind.
TEST_F(CutRewrite, LoneAreaKeepsAsSpareAPartnerInRewrite) {
  const fixture::Dump dump = fixture::BuildDump({});
  const uint64_t size = dump.area_size;
  // The area in use at the lower offset (the dump's main), its partner above.
  Bytes base = dump.bytes;
  const Bytes header(base.begin() + dump.main_offset, base.begin() + dump.main_offset + 0x60);
  struct Case {
    const char *what;
    std::function<void(uint8_t *partner)> make;
    bool spare;
  } cases[] = {
      {"erased", [&](uint8_t *p) { std::fill_n(p, size, 0xFF); }, true},
      {"header programmed up to the volume's signature",
       [&](uint8_t *p) {
         std::fill_n(p, size, 0xFF);
         std::copy_n(header.begin(), 0x2A, p);
       },
       true},
      {"volume header without its NVRAM file",
       [&](uint8_t *p) {
         std::fill_n(p, size, 0xFF);
         std::copy_n(header.begin(), 0x48, p);
       },
       true},
      {"NVRAM file name part programmed",
       [&](uint8_t *p) {
         std::fill_n(p, size, 0xFF);
         std::copy_n(header.begin(), 0x4E, p);
         p[0x4E] = header[0x4E] | 0x0F;  // a torn byte
       },
       true},
      {"header part erased, old records behind it",
       [&](uint8_t *p) {
         // The partner held the store; the erase of its first block was cut.
         for (size_t i = 0; i < 0x1000; ++i) p[i] |= uint8_t(0x11 << (i % 3));
       },
       true},
      {"first block erased, old records behind it",
       [&](uint8_t *p) { std::fill_n(p, 0x1000, 0xFF); }, true},
      {"other data", [&](uint8_t *p) { for (size_t i = 0; i < size; ++i) p[i] = uint8_t(i * 7); },
       false},
      {"a header with a bit the NVRAM header lacks",
       [&](uint8_t *p) {
         std::fill_n(p, size, 0xFF);
         std::copy_n(header.begin(), 0x48, p);
         p[0x2A] = 0x00;  // the signature's 'V'
       },
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = base;
    // The spare of the dump becomes the partner: it held a copy of the store.
    std::copy_n(bytes.begin() + dump.main_offset, size, bytes.begin() + dump.spare_offset);
    c.make(bytes.data() + dump.spare_offset);
    std::string error;
    std::optional<cli::AreaLayout> layout =
        cli::LocateAreas(platform::ParseFirmwareImage(bytes), &error);
    ASSERT_TRUE(layout) << error;
    EXPECT_EQ(layout->offset, dump.main_offset);
    if (c.spare)
      EXPECT_EQ(layout->spare_offset, dump.spare_offset);
    else
      EXPECT_FALSE(layout->spare_offset);
  }
}

// The fault end to end: a cut while a compaction writes the spare's headers,
// then a cut in the next compaction. Before, the first cut left one NVRAM
// volume, the tool ran the store without a spare, and the second cut erased
// the only copy.
TEST_F(CutRewrite, SecondCutAfterACutInTheSparesHeadersLosesNothing) {
  struct Case {
    const char *image;
    uint64_t first_cut;
  } cases[] = {
      {"factory", 140}, {"factory", 150}, {"factory", 158}, {"dump", 1}, {"dump", 120},
  };
  ASSERT_EQ(Tool({"--image", Path("factory"), "init"}).status, 0);
  ASSERT_NO_FATAL_FAILURE(Populate("factory"));
  Write("dump", fixture::BuildDump({}).bytes);
  ASSERT_NO_FATAL_FAILURE(Populate("dump"));
  for (const Case &c : cases) {
    const std::map<std::string, std::string> before = Variables(c.image);
    const Bytes start = Read(c.image);
    for (uint64_t second : {1, 30, 64, 65, 120, 300}) {
      SCOPED_TRACE(std::string(c.image) + ": compact cut at " + std::to_string(c.first_cut) +
                   ", then at " + std::to_string(second));
      Write("cut", start);
      ASSERT_EQ(On("cut", {"--cut-after", std::to_string(c.first_cut), "compact"}).status,
                cli::kExitPowerCut);
      Outcome info = On("cut", {"info"});
      ASSERT_EQ(info.status, 0) << info.err;
      EXPECT_EQ(info.err.find("no spare area"), std::string::npos) << info.err;
      EXPECT_EQ(info.out.find("no spare area"), std::string::npos) << info.out;
      if (std::string(c.image) == "factory")
        EXPECT_NE(info.out.find("being rewritten"), std::string::npos) << info.out;
      On("cut", {"--cut-after", std::to_string(second), "compact"});
      EXPECT_EQ(Variables("cut"), before);
      EXPECT_EQ(On("cut", {"set", "Probe", "--guid", kGuid, "--u8", "1"}).status, 0);
      Outcome check = On("cut", {"check"});
      EXPECT_EQ(check.status, 0) << check.out << check.err;
    }
  }
}

// A store without a spare, its compaction cut in the erase or while the
// headers are programmed again: the image opens, the store starts again
// with the built-in defaults, and the tool says what was lost.
TEST_F(CutRewrite, StoreWithoutSpareOpensAfterACutEarlyInItsCompaction) {
  ASSERT_EQ(Tool({"--image", Path("lone"), "init", "--no-spare", "--size", "0x1000"}).status, 0);
  ASSERT_NO_FATAL_FAILURE(Populate("lone"));
  const Bytes start = Read("lone");
  for (uint64_t cut : {1, 2, 30, 55, 74, 80, 96}) {
    for (bool area_option : {false, true}) {
      SCOPED_TRACE("cut at " + std::to_string(cut) + (area_option ? " with --area" : ""));
      Write("cut", start);
      ASSERT_EQ(On("cut", {"--cut-after", std::to_string(cut), "compact"}).status,
                cli::kExitPowerCut);
      std::vector<std::string> area;
      if (area_option) area = {"--area", "0:0x1000"};
      auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), area.begin(), area.end());
        return On("cut", args);
      };
      Outcome listed = with({"list"});
      ASSERT_EQ(listed.status, 0) << listed.err;
      EXPECT_NE(listed.err.find("every variable it held is lost"), std::string::npos)
          << listed.err;
      EXPECT_NE(listed.out.find("StdDefaults"), std::string::npos) << listed.out;
      EXPECT_EQ(listed.out.find("Alpha"), std::string::npos) << listed.out;
      ASSERT_EQ(with({"set", "Probe", "--guid", kGuid, "--u8", "1"}).status, 0);
      Outcome check = with({"check"});
      EXPECT_EQ(check.status, 0) << check.out << check.err;
      EXPECT_EQ(with({"list"}).err.find("is lost"), std::string::npos);
    }
  }
  // An erase cut off after it had wiped the header: the old records behind
  // it stay (compact/no-spare/1/683 of the pairs sweep).
  Bytes torn = start;
  std::fill_n(torn.begin(), 0x800, 0xFF);
  Write("cut", torn);
  Outcome listed = On("cut", {"list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.err.find("every variable it held is lost"), std::string::npos) << listed.err;
  // Noise is no area at all, and an erased one holds nothing to lose.
  Bytes noise(0x1000);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = uint8_t(i * 13 + 7);
  Write("cut", noise);
  EXPECT_EQ(On("cut", {"list"}).status, cli::kExitImage);
  Write("cut", Bytes(0x1000, 0xFF));
  listed = On("cut", {"list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.err.find("the areas are erased"), std::string::npos) << listed.err;
}

}  // namespace

namespace {

// An area switch cut twice: the first cut leaves a record begun in the new
// area, the second one a record whose signature is torn above it. The run
// after them carries the rest of the preserved variables; before, it
// appended over the torn bytes (a program that sets bits).
TEST_F(CutRewrite, AreaSwitchAfterTwoCutsCompactsTheNewAreaFirst) {
  ASSERT_EQ(On("board", {"init", "--size", "0x1000"}).status, 0);
  ASSERT_NO_FATAL_FAILURE(Populate("board"));
  ASSERT_EQ(On("board", {"set", "BootOrder", "--hex", "0100"}).status, 0);
  ASSERT_EQ(On("fresh", {"init", "--size", "0x1000", "--no-spare"}).status, 0);
  ASSERT_EQ(On("fresh", {"set", "Fresh", "--guid", kGuid, "--u8", "6"}).status, 0);
  Bytes image = Read("board");
  const Bytes fresh = Read("fresh");
  image.insert(image.end(), fresh.begin(), fresh.end());
  image.resize(0x4000, 0xFF);
  Write("image", image);
  const std::vector<std::string> install{"--area", "0:0x1000:0x1000", "install-areas", "--main",
                                         "0x2000", "--spare", "0x3000", "--size", "0x1000"};
  auto run = [&](std::optional<uint64_t> cut) {
    std::vector<std::string> args = install;
    if (cut) args.insert(args.begin(), {"--cut-after", std::to_string(*cut)});
    return On("image", args);
  };
  // The cuts in the switch's last events: the switch makes 27 of them.
  ASSERT_EQ(run(12).status, cli::kExitPowerCut);
  ASSERT_EQ(run(27).status, cli::kExitPowerCut);
  Outcome whole = run(std::nullopt);
  ASSERT_EQ(whole.status, 0) << whole.err;
  Outcome check = On("image", {"--area", "0x2000:0x1000:0x3000", "check"});
  EXPECT_EQ(check.status, 0) << check.out;
  Outcome listed = On("image", {"--area", "0x2000:0x1000:0x3000", "list"});
  for (const char *name : {"BootOrder", "Fresh", "DeploymentModeNv"})
    EXPECT_NE(listed.out.find(name), std::string::npos) << name << "\n" << listed.out;
}

// An area switch cut in its carry, then again in the compaction of the new
// area the next run starts with: that compaction had begun to fill the new
// spare. The run after them takes the spare it wrote itself and finishes
// the switch; before, every run was refused because the spare was not
// erased, and "BootOrder" never reached the new area.
TEST_F(CutRewrite, AreaSwitchCutInItsOwnCompactionFinishesOnTheNextRun) {
  ASSERT_EQ(On("board", {"init", "--size", "0x1000"}).status, 0);
  ASSERT_NO_FATAL_FAILURE(Populate("board"));
  ASSERT_EQ(On("board", {"set", "BootOrder", "--hex", "0100"}).status, 0);
  ASSERT_EQ(On("fresh", {"init", "--size", "0x1000", "--no-spare"}).status, 0);
  ASSERT_EQ(On("fresh", {"set", "Fresh", "--guid", kGuid, "--u8", "6"}).status, 0);
  Bytes image = Read("board");
  const Bytes fresh = Read("fresh");
  image.insert(image.end(), fresh.begin(), fresh.end());
  image.resize(0x4000, 0xFF);
  Write("image", image);
  const Outcome before = On("image", {"--area", "0:0x1000:0x1000", "get", "BootOrder"});
  ASSERT_EQ(before.status, 0) << before.err;
  const std::vector<std::string> install{"--area", "0:0x1000:0x1000", "install-areas", "--main",
                                         "0x2000", "--spare", "0x3000", "--size", "0x1000"};
  auto run = [&](std::optional<uint64_t> cut) {
    std::vector<std::string> args = install;
    if (cut) args.insert(args.begin(), {"--cut-after", std::to_string(*cut)});
    return On("image", args);
  };
  ASSERT_EQ(run(5).status, cli::kExitPowerCut);
  ASSERT_EQ(run(2).status, cli::kExitPowerCut);
  Outcome whole = run(std::nullopt);
  ASSERT_EQ(whole.status, 0) << whole.err;
  const std::vector<std::string> view{"--area", "0x2000:0x1000:0x3000"};
  auto on_new = [&](std::vector<std::string> args) {
    args.insert(args.begin(), view.begin(), view.end());
    return On("image", args);
  };
  Outcome check = on_new({"check"});
  EXPECT_EQ(check.status, 0) << check.out;
  Outcome boot_order = on_new({"get", "BootOrder"});
  EXPECT_EQ(boot_order.status, 0) << boot_order.err;
  EXPECT_EQ(boot_order.out, before.out);
  Outcome listed = on_new({"list"});
  for (const char *name : {"Fresh", "DeploymentModeNv"})
    EXPECT_NE(listed.out.find(name), std::string::npos) << name << "\n" << listed.out;
}

}  // namespace
