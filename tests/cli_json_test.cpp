// The tool's firmware JSON commands run whole (init --from-json, import
// --json, export --json), so that the sanitized build runs them too: a
// peer's file, an empty value, and files nested deeper than any real one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/tool_run.h"
#include "cli/formats/json_depth.h"

namespace {

namespace fs = std::filesystem;

const char kGlobal[] = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
const char kVendor[] = "abcdef01-2345-6789-abcd-ef0123456789";

using Outcome = test_support::ToolOutcome;

// Gives each test its own files in a temporary directory and runs the tool on them through
// RunTool.
class CliJson : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("smmvar-json-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string &file) const { return (dir_ / file).string(); }
  void Write(const std::string &file, const std::string &text) const {
    std::ofstream(Path(file), std::ios::binary) << text;
  }
  static Outcome Tool(const std::vector<std::string> &args) { return test_support::RunTool(args); }
  // The value's hex digits as get --json reports them.
  std::string Data(const std::string &image, const std::string &name, const char *guid) const {
    // Reading goes through the tool again, so a check on a value also covers the path from the
    // image back to JSON.
    Outcome got = Tool({"--image", Path(image), "--json", "get", name, "--guid", guid});
    EXPECT_EQ(got.status, 0) << got.err;
    size_t at = got.out.find("\"data\":\"");
    // The 8 skipped characters are the length of the searched key with its quotes and colon; the
    // digits run up to the next quote. This relies on JSON printed without spaces after the colon.
    return at == std::string::npos ? ""
                                   : got.out.substr(at + 8, got.out.find('"', at + 8) - at - 8);
  }

  fs::path dir_;
};

// A file as another tool would write it: a standard variable holding the 16-bit value 10, one
// without data, and a vendor variable.
std::string PeerFile() {
  return std::string("{\"version\": 2, \"variables\": [") + "{\"name\": \"Timeout\", \"guid\": \"" +
         kGlobal + "\", \"attr\": 7, \"data\": \"0a00\"}," + "{\"name\": \"Empty\", \"guid\": \"" +
         kVendor + "\", \"attr\": 7, \"data\": \"\"}," + "{\"name\": \"PeerVar\", \"guid\": \"" +
         kVendor + "\", \"attr\": 7, \"data\": \"beef\"}]}";
}

TEST_F(CliJson, PeerFileBuildsAnImageThatKeepsItsValues) {
  Write("peer.json", PeerFile());
  Outcome built = Tool({"--image", Path("a.img"), "init", "--from-json", Path("peer.json")});
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(Data("a.img", "Timeout", kGlobal), "0a00");
  // A later write must leave the variables from the file readable, so the image is checked again
  // after it.
  ASSERT_EQ(Tool({"--image", Path("a.img"), "set", "Later", "--guid", kVendor, "--u8", "1"}).status,
            0);
  EXPECT_EQ(Data("a.img", "Timeout", kGlobal), "0a00");
  EXPECT_EQ(Data("a.img", "Empty", kVendor), "");

  // An empty value cannot be made through SetVariable (a write of no data
  // deletes): the import refuses it, and takes the rest of an export.
  ASSERT_EQ(Tool({"--image", Path("b.img"), "init"}).status, 0);
  // The file that init accepted is refused by import, and the message has to name the variable at
  // fault.
  Outcome refused = Tool({"--image", Path("b.img"), "import", "--json", Path("peer.json")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("\"Empty\""), std::string::npos) << refused.err;
  // With that variable removed, the export of the first image can be imported in full into the
  // second one.
  ASSERT_EQ(Tool({"--image", Path("a.img"), "delete", "Empty", "--guid", kVendor}).status, 0);
  Outcome exported = Tool({"--image", Path("a.img"), "export", "--json", Path("a.json")});
  ASSERT_EQ(exported.status, 0) << exported.err;
  Outcome imported =
      Tool({"--image", Path("b.img"), "import", "--json", Path("a.json"), "--no-delete"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(Data("b.img", "PeerVar", kVendor), "beef");
  EXPECT_EQ(Data("b.img", "Timeout", kGlobal), "0a00");
}

TEST_F(CliJson, DeepNestingIsRefusedBeforeItIsParsed) {
  // The brackets are balanced, so depth is the only thing the tool can object to. A parser that
  // recursed per level could run out of stack on 100000 of them.
  const std::string deep = std::string("{\"version\": 2, \"variables\": ") +
                           std::string(100000, '[') + std::string(100000, ']') + "}";
  Write("deep.json", deep);
  ASSERT_EQ(Tool({"--image", Path("a.img"), "init"}).status, 0);
  // The three places where a JSON file enters the tool: building an image, importing into one, and
  // describing a board.
  for (std::vector<std::string> command :
       {std::vector<std::string>{"--image", Path("new.img"), "init", "--from-json",
                                 Path("deep.json")},
        {"--image", Path("a.img"), "import", "--json", Path("deep.json")},
        {"--image", Path("a.img"), "--board", Path("deep.json"), "list"}}) {
    Outcome refused = Tool(command);
    EXPECT_NE(refused.status, 0) << command[2];
    EXPECT_NE(refused.err.find("nested deeper than"), std::string::npos) << refused.err;
  }
  // The refusal has to come before init creates its image, so no file may be left behind.
  EXPECT_FALSE(fs::exists(Path("new.img")));
}

// The depth that counts is the largest number of brackets open at once. The first text opens an
// object, an array and an object, so it passes with limit 3 and fails with 2, while "[[]][[]]"
// stays at 2 although it opens four. An escaped quote does not end a string, and closing brackets
// without a partner must not upset the count for the one that follows.
TEST(CliJsonDepth, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    const char *text;
    size_t limit;
    bool within;
  } cases[] = {
      {R"({"version": 2, "variables": [{"name": "A"}]})", 3, true},
      {R"({"version": 2, "variables": [{"name": "A"}]})", 2, false},
      {R"({"name": "[[[[{{{{"})", 1, true},
      {R"({"name": "a\"[[[[["})", 1, true},
      {R"([[]][[]])", 2, true},
      {"]]]][", 1, true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(cli::JsonNestingWithin(c.text, c.limit), c.within) << c.text;
}

}  // namespace
