// The tool's explanations: each refusal the service gives for a reason the
// tool can tell states that reason after the status, and each accepted
// request with a surprising effect gets a note. Every case runs the whole
// command line over a copy of a fresh image.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/tool/app.h"

namespace {

namespace fs = std::filesystem;

const char kVendor[] = "5f6e1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b";

struct Outcome {
  int status;
  std::string out, err;
};

// The images are made once for the whole suite and serve as templates; the tests change only
// copies of them, so they do not depend on their order.
class CliReasons : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("smmvar-reasons-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    ASSERT_EQ(Tool({"--image", Path("fresh.img"), "init"}).status, 0);
    // Two blocks without a spare make a store small enough for one value to fill.
    ASSERT_EQ(Tool({"--image", Path("small.img"), "init", "--size", "0x2000", "--no-spare"}).status,
              0);
    // 8064 bytes are too many for the small store once the record's header and name are added,
    // while 0x10000 bytes are one more than the 65535 a value may hold in any store.
    std::ofstream(Path("big.bin"), std::ios::binary) << std::string(8064, 'x');
    std::ofstream(Path("huge.bin"), std::ios::binary) << std::string(0x10000, 'x');
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static std::string Path(const std::string &file) { return (*dir_ / file).string(); }

  // Runs the command line inside the test process with its own input and output streams. The
  // arguments are taken by value, so the pointers in argv stay valid until Run returns.
  static Outcome Tool(std::vector<std::string> args, const std::string &input = "") {
    std::vector<const char *> argv{"smmvar"};
    for (const std::string &arg : args) argv.push_back(arg.c_str());
    std::istringstream in(input);
    std::ostringstream out, err;
    int status = cli::Run(static_cast<int>(argv.size()), argv.data(), {in, out, err});
    return {status, out.str(), err.str()};
  }

  // Runs Args over a fresh copy of Image.
  static Outcome OnCopy(const std::string &image, std::vector<std::string> args,
                        const std::string &input = "") {
    // The copy is overwritten on each call and left in place afterwards, so a test can look at the
    // result of its latest run in work.img.
    fs::copy_file(Path(image), Path("work.img"), fs::copy_options::overwrite_existing);
    args.insert(args.begin(), {"--image", Path("work.img")});
    return Tool(args, input);
  }

  // Static because the suite-wide setup creates it and each test has its own fixture object.
  static fs::path *dir_;
};

fs::path *CliReasons::dir_ = nullptr;

TEST_F(CliReasons, RefusalsStateTheirReasonAfterTheStatus) {
  const std::string vendor = kVendor;
  // The fields with defaults stand last, so a row names an image or a second fragment only when it
  // needs one. The full store needs both: its reason contains the number of free bytes, which the
  // row leaves open by matching the text before and after it. The 8079 bytes it asks for are 11
  // for the header, 4 for the name with its terminator, and 8064 for the value.
  struct Case {
    const char *what;
    std::vector<std::string> setup;  // run first, must succeed
    std::vector<std::string> args;
    const char *status;
    const char *reason;
    const char *image = "fresh.img";
    const char *also = "";  // further on in the reason
  } cases[] = {
      {"unlisted global name",
       {},
       {"set", "Foo", "--hex", "01"},
       "EFI_INVALID_PARAMETER",
       "\"Foo\" is not one of the variables UEFI defines under the global GUID"},
      {"global name with other attributes",
       {},
       {"set", "Timeout", "--attrs", "NV|BS", "--u16", "1"},
       "EFI_INVALID_PARAMETER",
       "\"Timeout\" under the global GUID is written with NV|BS|RT (0x7) only"},
      {"attributes differ from the stored ones",
       {"set", "X", "--guid", vendor, "--attrs", "NV|BS", "--u8", "1"},
       {"set", "X", "--guid", vendor, "--u8", "2"},
       "EFI_INVALID_PARAMETER",
       "the stored \"X\" has NV|BS (0x3); a write must carry the same attributes"},
      {"runtime write without RT",
       {},
       {"--phase", "runtime", "set", "Y", "--guid", vendor, "--attrs", "NV|BS", "--u8", "1"},
       "EFI_INVALID_PARAMETER",
       "at runtime a write needs RT"},
      {"runtime write of a volatile variable",
       {},
       {"--phase", "runtime", "set", "Y", "--guid", vendor, "--attrs", "BS|RT", "--u8", "1"},
       "EFI_INVALID_PARAMETER",
       "at runtime only non-volatile variables (NV) can be written"},
      {"RT without BS",
       {},
       {"set", "Y", "--guid", vendor, "--attrs", "NV|RT", "--u8", "1"},
       "EFI_INVALID_PARAMETER",
       "RT needs BS"},
      {"a value larger than a record holds",
       {},
       {"set", "Big", "--guid", vendor, "--data-file", Path("huge.bin")},
       "EFI_OUT_OF_RESOURCES",
       "a value holds at most 65535 bytes; this one has 65536"},
      {"a full store",
       {},
       {"set", "Big", "--guid", vendor, "--data-file", Path("big.bin")},
       "EFI_OUT_OF_RESOURCES",
       "the main store has ",
       "small.img",
       // a head record: 11 bytes, the name "Big" and its terminator, the value
       "bytes) and the record needs 8079"},
      {"a variable that lives only in a defaults store",
       {},
       {"delete", "Lang"},
       "EFI_NOT_FOUND",
       "\"Lang\" lives only in the read-only StdDefaults store and cannot be deleted"},
      {"a write without BS of a missing variable",
       {},
       {"set", "Q", "--guid", vendor, "--attrs", "NV", "--u8", "1"},
       "EFI_NOT_FOUND",
       "a write without BS, or of no data, deletes, and there is no \"Q\" to delete"},
      {"a variable hidden at runtime",
       {"set", "B", "--guid", vendor, "--attrs", "NV|BS", "--u8", "1"},
       {"--phase", "runtime", "get", "B", "--guid", vendor},
       "EFI_NOT_FOUND",
       "at runtime only variables with RT are visible"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an untouched copy, so a variable stored by one case cannot change the
    // refusal of the next.
    fs::copy_file(Path(c.image), Path("case.img"), fs::copy_options::overwrite_existing);
    std::vector<std::string> image{"--image", Path("case.img")};
    // Setup and the tested command are separate runs on the same file, so what the setup stored
    // must have reached the image.
    if (!c.setup.empty()) {
      std::vector<std::string> setup = image;
      setup.insert(setup.end(), c.setup.begin(), c.setup.end());
      ASSERT_EQ(Tool(setup).status, 0);
    }
    std::vector<std::string> args = image;
    // With --json the result goes to standard output as JSON while the text line still goes to
    // standard error, so one run checks both.
    args.push_back("--json");
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome outcome = Tool(args);
    EXPECT_EQ(outcome.status, cli::kExitFailure);
    // The text line: the status first, then the reason.
    EXPECT_NE(outcome.err.find(std::string("(") + c.status + "): " + c.reason), std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.err.find(c.also), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.out.find(std::string("\"status\":\"") + c.status + "\""), std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("\"reason\":"), std::string::npos) << outcome.out;
  }
}

TEST_F(CliReasons, LocksSayWhenTheyBind) {
  // All commands go through one shell run because a lock lasts for the session. The first write
  // comes before ready-to-lock and is still allowed, the second is refused by the lock now in
  // force, and the last lock request comes too late to be taken.
  Outcome outcome = OnCopy("fresh.img", {"--json", "shell"},
                           "lock Timeout\n"
                           "set Timeout --u16 1\n"
                           "ready-to-lock\n"
                           "set Timeout --u16 2\n"
                           "lock Lang\n");
  EXPECT_NE(
      outcome.err.find("the lock takes effect at ready-to-lock: until then \"Timeout\" global "
                       "can still be written"),
      std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find("Write Protected (EFI_WRITE_PROTECTED): \"Timeout\" was locked by "
                             "'lock' in this session"),
            std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find("Access Denied (EFI_ACCESS_DENIED): lock requests are taken only "
                             "before ready-to-lock"),
            std::string::npos)
      << outcome.err;
}

TEST_F(CliReasons, SurprisingSuccessesGetANote) {
  const std::string vendor = kVendor;
  // These requests all succeed, so the exit status alone would not tell the user that a variable
  // was deleted, will not last, or was not written.
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::string note;
  } cases[] = {
      {"attributes without BS delete",
       {"set", "Form", "--guid", vendor, "--attrs", "NV", "--u8", "1"},
       "a write without BS deletes: \"Form\" " + std::string(kVendor) + " is deleted"},
      {"a volatile value ends with the run",
       {"set", "V", "--guid", vendor, "--attrs", "BS|RT", "--u8", "1"},
       "is volatile (no NV): it is gone when this run ends"},
      {"a value equal to the default",
       {"set", "Lang", "--string", "eng"},
       "the value equals the default in StdDefaults: nothing was written"},
  };
  // Form has to exist first: deleting a missing variable is refused as not found, and the first
  // case would get no note.
  ASSERT_EQ(OnCopy("fresh.img", {"set", "Form", "--guid", vendor, "--u8", "7"}).status, 0);
  fs::copy_file(Path("work.img"), Path("with-form.img"), fs::copy_options::overwrite_existing);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Outcome outcome = OnCopy("with-form.img", c.args);
    // The note goes to standard error and must not turn the success into a failure.
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.err.find(c.note), std::string::npos) << outcome.err;
  }
  // The write without BS did delete.
  OnCopy("with-form.img", cases[0].args);
  EXPECT_EQ(Tool({"--image", Path("work.img"), "get", "Form", "--guid", vendor}).status,
            cli::kExitFailure);
}

}  // namespace
