// The command-line tool's pure pieces: attribute and area syntax, the
// layout rule, GUIDs, data forms, the headers of a fresh area read back
// through the driver's own header rules, and the argument checks a command
// makes before it opens the image.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cli/tool/app.h"
#include "cli/image/areas.h"
#include "cli/tool/attributes.h"
#include "cli/tool/guids.h"
#include "cli/tool/numbers.h"
#include "cli/tool/status.h"
#include "cli/tool/values.h"
#include "platform/nvram_volume.h"
#include "flash/nvram_layout.h"
#include "uefi/guids.h"

namespace {

// Terms are separated by '|' or ',', may have spaces around them, and are ORed together. Names and
// numbers can be mixed: HR, AW and AP contribute 0x08, 0x10 and 0x40, which gives 0x58, while NV
// with 0x100 gives 0x101. The last row is the largest value that 32 bits hold.
TEST(CliAttributes, ParsesNamesAndNumbers) {
  struct Case {
    const char *text;
    uint32_t attributes;
  } cases[] = {
      {"NV|BS|RT", 0x7},   {"nv,bs", 0x3}, {" NV | BS | RT | AT ", 0x27},
      {"7", 0x7},          {"0x27", 0x27}, {"HR|AW|AP", 0x58},
      {"NV|0x100", 0x101}, {"0", 0},       {"4294967295", 0xFFFFFFFF},
  };
  for (const Case &c : cases) {
    std::string error;
    auto parsed = cli::ParseAttributes(c.text, &error);
    ASSERT_TRUE(parsed) << c.text << ": " << error;
    EXPECT_EQ(*parsed, c.attributes) << c.text;
  }
}

// The refused texts cover a missing term at the start, middle and end, an unknown name, a prefix
// without digits, and a sign. 4294967296 is 2^32, one more than the largest accepted number. A
// space may surround a separator but is not one itself, so "NV BS" fails.
TEST(CliAttributes, RefusesBadText) {
  for (const char *text :
       {"", "NV|", "|BS", "NV||RT", "XX", "NV|XY", "0x", "4294967296", "-1", "NV BS"}) {
    // The message starts out fresh for each text, so one left by an earlier refusal cannot satisfy
    // the check below.
    std::string error;
    EXPECT_FALSE(cli::ParseAttributes(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(CliAttributes, PrintsNamesInBitOrderAndRoundTrips) {
  EXPECT_EQ(cli::AttributeNames(0x7), "NV|BS|RT");
  EXPECT_EQ(cli::AttributeNames(0x27), "NV|BS|RT|AT");
  EXPECT_EQ(cli::AttributeNames(0x0), "0");
  // Bit 0 prints as NV. The bits without a name, 0x80 and 0x100, are gathered into a single
  // hexadecimal term at the end.
  EXPECT_EQ(cli::AttributeNames(0x181), "NV|0x180");
  // The range covers each combination of the named bits, with and without 0x80, which has no name.
  // The mixed form and the plain "0" must therefore parse back as well.
  for (uint32_t attributes = 0; attributes < 0x100; ++attributes) {
    std::string error;
    EXPECT_EQ(cli::ParseAttributes(cli::AttributeNames(attributes), &error), attributes);
  }
}

TEST(CliAreas, ParsesTheOption) {
  std::string error;
  // The three parts are offset, size and spare offset, here with the spare directly behind the
  // main area: 0x10000 + 0x40000 = 0x50000.
  auto two = cli::ParseAreaOption("0x10000:0x40000:0x50000", &error);
  ASSERT_TRUE(two) << error;
  EXPECT_EQ(two->offset, 0x10000u);
  EXPECT_EQ(two->size, 0x40000u);
  EXPECT_EQ(two->spare_offset, 0x50000u);
  // Without a third part there is no spare, which is distinct from a spare at offset 0. The size
  // takes a suffix: 256 * 1024 = 0x40000.
  auto one = cli::ParseAreaOption("0:256K", &error);
  ASSERT_TRUE(one) << error;
  EXPECT_EQ(one->size, 0x40000u);
  EXPECT_FALSE(one->spare_offset);
  // A trailing colon announces a spare offset that never comes, so it is refused instead of being
  // read as "no spare". Each refusal has to show the expected syntax.
  for (const char *bad : {"", "0", "0:", ":0x1000", "0:0x1000:", "0:1:2:3", "a:b", "0:0x1000:x"}) {
    EXPECT_FALSE(cli::ParseAreaOption(bad, &error)) << bad;
    EXPECT_NE(error.find("OFFSET:SIZE"), std::string::npos);
  }
}

// A layout fits when both areas lie inside the file, do not overlap and are aligned to 4 KiB. In
// the first row the spare ends at 0x40000 + 0x40000 = 0x80000, exactly the file size; with 0x7F000
// it is one block too long. In the last row offset plus size wraps to 0 in 64 bits, so a check
// that only compared the sum with the file size would accept it.
TEST(CliAreas, ChecksTheLayoutAgainstTheFile) {
  struct Case {
    cli::AreaLayout layout;
    uint64_t file_size;
    bool fits;
  } cases[] = {
      {{0, 0x40000, 0x40000}, 0x80000, true},
      {{0x100000, 0x10000, 0x110000}, 0x800000, true},
      {{0x10000, 0x10000, 0x0}, 0x20000, true},  // spare below main
      {{0, 0x40000, std::nullopt}, 0x40000, true},
      {{0, 0x40000, 0x40000}, 0x7F000, false},           // spare past the end
      {{0, 0x40000, 0x3F000}, 0x100000, false},          // overlap
      {{0x800, 0x10000, std::nullopt}, 0x20000, false},  // unaligned offset
      {{0, 0x10800, std::nullopt}, 0x20000, false},      // unaligned size
      {{0, 0, std::nullopt}, 0x20000, false},
      {{0, 0xFFF000, std::nullopt}, 0x1000000, true},
      {{0, 0x1000000, std::nullopt}, 0x1000000, false},             // FFS size field too small
      {{UINT64_MAX - 0xFFF, 0x1000, std::nullopt}, 0x2000, false},  // wrap-around
  };
  for (const Case &c : cases) {
    // CheckLayout returns a result that tests false when the layout fits, hence the negation
    // before the comparison.
    EXPECT_EQ(!cli::CheckLayout(c.layout, c.file_size), c.fits)
        << cli::DescribeLayout(c.layout) << " in " << c.file_size;
  }
}

TEST(CliAreas, DetectsTwoHalvesOnlyWithAHalfSizedVolume) {
  const uint64_t half = 0x10000;
  // The file is filled with 0xFF, the erased state of flash, so no volume header can be found in
  // either half.
  std::vector<uint8_t> file(2 * half, 0xFF);
  EXPECT_EQ(cli::DetectAreas(file).size, 2 * half);  // nothing: one area
  EXPECT_FALSE(cli::DetectAreas(file).spare_offset);

  std::vector<uint8_t> area = platform::EmptyArea(half);
  // A volume in the second half is enough to recognise the pair. The main area is still reported
  // at offset 0 although that half is blank, and the half holding the volume becomes the spare.
  std::copy(area.begin(), area.end(), file.begin() + half);  // the second half only
  cli::AreaLayout layout = cli::DetectAreas(file);
  EXPECT_EQ(layout.size, half);
  EXPECT_EQ(layout.offset, 0u);
  EXPECT_EQ(layout.spare_offset, half);

  // This header states a length of 0x20000, the whole file, so the file must not be split although
  // it also has a volume at offset 0.
  std::vector<uint8_t> whole = platform::EmptyArea(2 * half);  // one volume over the whole file
  EXPECT_EQ(cli::DetectAreas(whole).size, 2 * half);
  EXPECT_FALSE(cli::DetectAreas(whole).spare_offset);
}

TEST(CliVolume, FreshAreaSatisfiesTheDriversHeaderRules) {
  // One block, a common size, and the largest multiple of 4 KiB whose file size still fits the
  // 24-bit field checked below.
  for (uint64_t size : {0x1000ull, 0x40000ull, 0xFFF000ull}) {
    std::vector<uint8_t> area = platform::EmptyArea(size);
    ASSERT_EQ(area.size(), size);
    EXPECT_TRUE(FvHeaderValidFor(area.data(), area.size()));
    // The volume header is 0x48 bytes long: 0x38 bytes of fixed fields and two block map entries
    // of 8 bytes each. The file header starts right behind it.
    EXPECT_EQ(FvFirstFileOffset(area.data(), area.size()), 0x48u);
    EXPECT_EQ(FvLengthOf(area.data()), size);
    UINT32 state_offset = 0;
    UINT8 state = ImageAreaState(area.data(), area.size(), &state_offset);
    // The state is the last byte of the 24-byte file header: 0x48 + 0x17 = 0x5F.
    EXPECT_EQ(state_offset, 0x48u + 0x17u);
    // The raw byte in the image and the state returned by ImageAreaState are checked separately;
    // AREA_STORED_IN_USE describes the former and AreaUsable takes the latter.
    EXPECT_EQ(area[state_offset], AREA_STORED_IN_USE);
    EXPECT_TRUE(AreaUsable(state));

    // The PI fields the driver does not read.
    EXPECT_EQ(std::vector<uint8_t>(area.begin(), area.begin() + 16), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(std::memcmp(area.data() + 0x10, &gEfiFirmwareFileSystem2Guid, 16), 0);
    // The checksum field is chosen so that all 16-bit little-endian words of the header, itself
    // included, add up to 0 modulo 65536. Changing any header field without recomputing it breaks
    // this sum.
    uint16_t sum = 0;
    for (size_t i = 0; i < 0x48; i += 2) sum += static_cast<uint16_t>(area[i] | area[i + 1] << 8);
    EXPECT_EQ(sum, 0) << "volume header checksum";
    EXPECT_EQ(area[0x37], 2) << "revision";
    // Assembling the number from bytes keeps the check independent of the host's byte order and of
    // alignment.
    auto le32 = [&](size_t at) {
      return uint32_t(area[at]) | uint32_t(area[at + 1]) << 8 | uint32_t(area[at + 2]) << 16 |
             uint32_t(area[at + 3]) << 24;
    };
    // The block map holds one entry, a block count and a block length, followed by an all-zero
    // entry that ends the map. For 0x40000 bytes the count is 0x40.
    EXPECT_EQ(le32(0x38), size / 0x1000);
    EXPECT_EQ(le32(0x3C), 0x1000u);
    EXPECT_EQ(le32(0x40), 0u);
    EXPECT_EQ(le32(0x44), 0u);

    const uint8_t *file = area.data() + 0x48;
    EXPECT_EQ(std::memcmp(file, &gNvramFileNameGuid, 16), 0);
    EXPECT_EQ(file[FFS_TYPE_OFFSET], EFI_FV_FILETYPE_RAW);
    // The 24-bit size counts the file header as well as its contents. For the largest area it is
    // 0xFFF000 - 0x48 = 0xFFEFB8, still below the limit of 0xFFFFFF; one block more would overflow
    // it.
    EXPECT_EQ(uint32_t(file[0x14]) | uint32_t(file[0x15]) << 8 | uint32_t(file[0x16]) << 16,
              size - 0x48);
    // The header checksum leaves out the file checksum byte at 0x11 and the state byte, so the
    // state can change later without invalidating the header.
    uint8_t header_sum = 0;
    for (size_t i = 0; i < 24; ++i)
      if (i != 0x11 && i != FFS_STATE_OFFSET) header_sum += file[i];
    EXPECT_EQ(header_sum, 0) << "FFS header checksum";
    // 0xAA is the fixed value PI prescribes for a file without a checksum over its data, so later
    // writes to the contents need no update here.
    EXPECT_EQ(file[0x11], 0xAA) << "file checksum";
    // The two headers end at 0x48 + 0x18 = 0x60. Everything behind them must read as erased flash,
    // ready for the first records.
    EXPECT_TRUE(std::all_of(area.begin() + 0x60, area.end(), [](uint8_t b) { return b == 0xFF; }));
  }
  // 0x1800 is one and a half blocks, and 0x2000000 is beyond what the 24-bit file size can state.
  EXPECT_THROW(platform::EmptyArea(0x1800), std::invalid_argument);
  EXPECT_THROW(platform::EmptyArea(0x2000000), std::invalid_argument);
}

TEST(CliGuids, ParsesRegistryFormAndNames) {
  auto global = cli::ParseGuid("global");
  ASSERT_TRUE(global);
  // The comparison covers the 16 bytes as they lie in memory, so a field parsed in the wrong byte
  // order would show.
  EXPECT_EQ(std::memcmp(&*global, &gEfiGlobalVariableGuid, 16), 0);
  // Braces and mixed case are accepted on input; formatting gives lower case without braces, and
  // the name lookup works on the value and not on the text.
  auto typed = cli::ParseGuid("{8BE4DF61-93ca-11D2-AA0D-00E098032B8C}");
  ASSERT_TRUE(typed);
  EXPECT_EQ(std::memcmp(&*typed, &gEfiGlobalVariableGuid, 16), 0);
  EXPECT_EQ(cli::FormatGuid(*typed), "8be4df61-93ca-11d2-aa0d-00e098032b8c");
  EXPECT_EQ(cli::GuidName(*typed), "global");
  auto db = cli::ParseGuid("security-db");
  ASSERT_TRUE(db);
  EXPECT_EQ(std::memcmp(&*db, &gEfiImageSecurityDatabaseGuid, 16), 0);
  // The bad forms include a name with one letter too many, a GUID one digit short, a non-hex digit
  // and an unclosed brace. The one with a missing dash has an extra digit at its end, so it keeps
  // the proper 36 characters and a length check alone would pass it.
  for (const char *bad :
       {"", "globals", "8be4df61-93ca-11d2-aa0d-00e098032b8",
        "8be4df6193ca-11d2-aa0d-00e098032b8cc", "8be4df61-93ca-11d2-aa0d-00e098032b8g",
        "{8be4df61-93ca-11d2-aa0d-00e098032b8c"})
    EXPECT_FALSE(cli::ParseGuid(bad)) << bad;
}

TEST(CliValues, DataForms) {
  std::string error;
  // Bytes may carry a 0x prefix and be separated by a space, a colon or a dash.
  EXPECT_EQ(cli::ParseHexBytes("0x01 02:ab-CD", &error), (std::vector<uint8_t>{1, 2, 0xAB, 0xCD}));
  EXPECT_EQ(cli::ParseHexBytes("", &error), std::vector<uint8_t>{});
  // Every byte needs two digits, and a separator cannot fall inside one, so "1 2" is not read as
  // 0x12.
  for (const char *bad : {"1", "0g", "1 2", "abc"})
    EXPECT_FALSE(cli::ParseHexBytes(bad, &error)) << bad;
  EXPECT_EQ(cli::AsciiZ("eng"), (std::vector<uint8_t>{'e', 'n', 'g', 0}));
  // The text covers UTF-8 sequences of one, two and four bytes. U+1F600 needs a surrogate pair:
  // 0x1F600 - 0x10000 = 0xF600, whose upper ten bits, 0x3D, give 0xD83D and whose lower ten,
  // 0x200, give 0xDE00. Each unit is stored low byte first and a zero unit ends the text.
  EXPECT_EQ(cli::Utf16Z("A\xC3\xA9\xF0\x9F\x98\x80", &error),
            (std::vector<uint8_t>{'A', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
  EXPECT_FALSE(cli::Utf16Z("\xC3", &error));
  EXPECT_FALSE(cli::Utf16Z("\xC0\xAF", &error));  // overlong
  EXPECT_EQ(cli::LittleEndian("0x1234", 2, &error), (std::vector<uint8_t>{0x34, 0x12}));
  EXPECT_EQ(cli::LittleEndian("255", 1, &error), std::vector<uint8_t>{0xFF});
  EXPECT_EQ(cli::LittleEndian("18446744073709551615", 8, &error), std::vector<uint8_t>(8, 0xFF));
  // A number that does not fit the requested width is refused and not cut off: 256 would otherwise
  // become 0 in one byte.
  EXPECT_FALSE(cli::LittleEndian("256", 1, &error));
  EXPECT_FALSE(cli::LittleEndian("0x10000", 2, &error));
  EXPECT_FALSE(cli::LittleEndian("-1", 4, &error));
  EXPECT_EQ(cli::ParseSize("256K"), 0x40000u);
  EXPECT_EQ(cli::ParseSize("1M"), 0x100000u);
  EXPECT_FALSE(cli::ParseSize("K"));
}

TEST(CliValues, NamesRoundTripThroughUtf16) {
  // The names cover plain ASCII, two-byte characters and one character outside the basic plane
  // that takes two UTF-16 units.
  for (const char *name : {"BootOrder", "Boot0001", "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80"}) {
    auto units = cli::Utf8ToUtf16(name);
    ASSERT_TRUE(units) << name;
    EXPECT_EQ(cli::Utf16ToUtf8(*units), name);
  }
  // A surrogate without its partner has no UTF-8 form. It turns into U+FFFD, the bytes EF BF BD,
  // and the text after it is kept.
  EXPECT_EQ(cli::Utf16ToUtf8(u"\xD800x"), "\xEF\xBF\xBDx");
}

TEST(CliValues, HexDumpShowsOffsetsBytesAndText) {
  std::vector<uint8_t> data = {'e', 'n', 'g', 0};
  // A short row is padded to the width of a full one so that the text column stays aligned; the
  // zero byte shows as a dot.
  EXPECT_EQ(cli::HexDump(data),
            "00000000  65 6e 67 00                                       |eng.|\n");
  // Sixteen bytes fill a row, so the seventeenth starts a second one at offset 0x10.
  std::vector<uint8_t> long_data(17, 0x41);
  std::string dump = cli::HexDump(long_data);
  EXPECT_NE(dump.find("\n00000010  41 "), std::string::npos);
  EXPECT_EQ(cli::HexString({0x0A, 0xFF}), "0aff");
}

TEST(CliStatus, NamesAndTexts) {
  EXPECT_EQ(cli::DescribeStatus(EFI_WRITE_PROTECTED), "Write Protected (EFI_WRITE_PROTECTED)");
  EXPECT_EQ(cli::DescribeStatus(EFI_NOT_FOUND), "Not Found (EFI_NOT_FOUND)");
  EXPECT_EQ(cli::StatusName(EFI_SUCCESS), "EFI_SUCCESS");
  // A status without a known name is printed as its hexadecimal number, so it is never lost.
  EXPECT_EQ(cli::StatusName(0x4000000000000001ULL), "0x4000000000000001");
}

// Each command line names an image that does not exist: a wrong argument
// is a usage error (2) before the image is looked for, and arguments that
// pass the checks reach the missing image (3). An empty value given to a
// value form or --size is a value, not a missing one; an empty --guid is
// no GUID.
TEST(CliChecks, ArgumentsAreCheckedBeforeTheImageIsOpened) {
  const struct {
    // The arguments after the program name and --image, which the loop below puts in front.
    std::vector<std::string> args;
    int status;
    const char *error;  // in the first line of stderr
  } cases[] = {
      {{"enroll"}, 2, "enroll needs --pk, --kek"},
      {{"enroll", "--db", "db.crt", "--owner", "nonsense"}, 2, "--owner takes a GUID"},
      {{"enroll", "--db", "db.crt", "--sign-key", "KEK.key"},
       2,
       "--sign-key and --sign-cert go together"},
      {{"enroll", "--pk", "PK.crt", "--delete-pk"}, 2, "--pk and --delete-pk exclude each other"},
      {{"enroll", "--pk", "PK.crt", "--append"}, 2, "PK cannot be appended to"},
      {{"enroll", "--db", "db.crt", "--sign-key", "k", "--sign-cert", "c"}, 3, "missing.img"},
      {{"export"}, 2, "export takes DIR or --json FILE"},
      {{"export", "dir", "--json", "vars.json"}, 2, "export takes DIR or --json FILE"},
      {{"import"}, 2, "import takes DIR or --json FILE"},
      {{"import", "--json", "vars.json"}, 3, "missing.img"},
      {{"install-areas", "--main", "x", "--size", "0x40000"}, 2, "--main takes an offset, not 'x'"},
      {{"install-areas", "--main", "0", "--size", "0x40000", "--spare", ""},
       2,
       "--spare takes an offset, not ''"},
      {{"migrate", "new.img", "--new-area", "nonsense"}, 2, "--new-area:"},
      {{"set", "Timeout"}, 2, "set takes exactly one of"},
      {{"set", "Timeout", "--hex", "", "--u8", "1"}, 2, "set takes exactly one of"},
      {{"set", "Timeout", "--hex", ""}, 3, "missing.img"},
      {{"set", "Timeout", "--attrs", "", "--u8", "1"}, 2, "--attrs:"},
      {{"get", "Timeout", "--guid", ""}, 3, "missing.img"},
      {{"get", "Timeout", "--guid", "nonsense"}, 2, "--guid takes the registry form"},
      {{"delete", ""}, 2, "the variable name must be non-empty"},
      {{"init", "--size", ""}, 2, "--size takes a multiple of 4 KiB"},
  };
  for (const auto &c : cases) {
    std::vector<const char *> argv{"smmvar", "--image", "/nonexistent/missing.img"};
    std::string line;
    // Taking each argument by reference matters: argv keeps pointers into the strings of the
    // table, which outlive the call to Run. A copy made per iteration would leave them dangling.
    for (const std::string &arg : c.args) {
      argv.push_back(arg.c_str());
      line += arg + " ";
    }
    std::istringstream in;
    std::ostringstream out, err;
    int status = cli::Run(static_cast<int>(argv.size()), argv.data(), {in, out, err});
    EXPECT_EQ(status, c.status) << line << "\n" << err.str();
    // Only the text up to the first line break counts, so the reason must come first and not
    // appear somewhere in a usage text below it.
    EXPECT_NE(err.str().substr(0, err.str().find('\n')).find(c.error), std::string::npos)
        << line << "\n"
        << err.str();
  }
}

}  // namespace
