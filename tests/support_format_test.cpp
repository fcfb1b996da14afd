#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/format.h"
#include "uefi/guids.h"

namespace {

using Formatter = UINTN (*)(char *Buffer, UINTN Size);

struct FormatCase {
  const char *Format;
  std::string Expected;
  Formatter Run;
};

// Each case formats into an 8-bit buffer with mode 0; the result must be the
// expected text and its length.
#define CASE(expected, format, ...)                                                 \
  FormatCase {                                                                      \
    format, std::string(expected), [](char *Buffer, UINTN Size) -> UINTN {          \
      return FormatAsciiString(Buffer, Size, 0, format __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                               \
  }

const EFI_TIME kTime = {2024, 3, 7, 9, 5, 59, 0, 0, 0, 0, 0};
const CHAR16 kOsRecovery[] = u"OsRecovery";
const CHAR16 kWideAbcdef[] = u"abcdef";
const CHAR16 kWideNonLatin[] = {0x0141, u'x', 0};  // low byte 0x41

const FormatCase kCases[] = {
    // Names the service builds.
    CASE("OsRecovery1234", "%s%04X", kOsRecovery, 0x1234),
    // Signed decimal: width, zero padding, justification, prefixes.
    CASE("-0042", "%05d", -42),
    CASE("  -42", "%5d", -42),
    CASE("-42  |", "%-5d|", -42),
    CASE("+7", "%+d", 7),
    CASE(" 7", "% d", 7),
    CASE("+7", "%+ d", 7),
    CASE("-7", "%+d", -7),
    CASE("[]", "[%.0d]", 0),
    CASE("0", "%d", 0),
    CASE("-2147483648", "%d", INT32_MIN),
    CASE("-9223372036854775808", "%ld", INT64_MIN),
    CASE("18446744073709551615", "%lu", UINT64_MAX),
    CASE("4294967295", "%u", -1),
    CASE("5", "%+u", 5),
    CASE(" 5", "% u", 5),
    // Precision: minimum digits, counted with the prefix; it turns zero
    // padding off.
    CASE("005", "%.3d", 5),
    CASE("-005", "%.3d", -5),
    CASE("    -005", "%8.3d", -5),
    CASE("005     |", "%-8.3d|", 5),
    CASE("  005", "%05.3d", 5),
    CASE("42   |", "%-05d|", 42),
    CASE("   42", "%*d", (UINT64)5, 42),
    CASE("007", "%.*d", (UINT64)3, 7),
    // Thousands separators: decimal only, no zero padding.
    CASE("1,234,567", "%,d", 1234567),
    CASE("123", "%,d", 123),
    CASE("-1,234", "%,d", -1234),
    CASE("1,234", "%,05d", 1234),
    CASE("1,000,000,000,000", "%,ld", (INT64)1000000000000),
    CASE("ABCDEF", "%,X", 0xABCDEF),
    CASE("1,234", "%,.6d", 1234),
    CASE("0", "%,.0d", 0),
    // Hexadecimal, always in capitals.
    CASE("   A", "%4x", 10),
    CASE("000A", "%4X", 10),
    CASE("A", "%X", 10),
    CASE("FFFFFFFF", "%x", -1),
    CASE("FFFFFFFFFFFFFFFF", "%lx", (INT64)-1),
    CASE("0000001A", "%08x", 0x1a),
    CASE("+A", "%+x", 10),
    CASE("DEADBEEF01", "%Lx", (UINT64)0xDEADBEEF01),
    CASE("1234", "%p", (void *)0x1234),
    CASE("0000000000001234", "%16p", (void *)0x1234),
    CASE("1234", "%+ p", (void *)0x1234),
    // Characters.
    CASE("A", "%c", u'A'),
    CASE(" ", "%c", 0),
    CASE("  x", "%3c", u'x'),
    CASE("x  |", "%-3c|", u'x'),
    // Strings: the precision bounds the text, or pads it with blanks.
    CASE("abc", "%.3a", "abcdef"),
    CASE("   ab", "%.5a", "ab"),
    CASE("    ab", "%6a", "ab"),
    CASE("ab    |", "%-6a|", "ab"),
    CASE("abc", "%.3s", kWideAbcdef),
    CASE("abcdef", "%S", kWideAbcdef),
    CASE("Ax", "%s", kWideNonLatin),
    CASE("<null string>", "%a", (const char *)nullptr),
    CASE("<null string>", "%s", (const CHAR16 *)nullptr),
    CASE("<nu", "%.3s", (const CHAR16 *)nullptr),
    CASE("", "%a", ""),
    // GUIDs and times.
    CASE("8BE4DF61-93CA-11D2-AA0D-00E098032B8C", "%g", &gEfiGlobalVariableGuid),
    CASE("<null guid>", "%g", (const EFI_GUID *)nullptr),
    CASE("03/07/2024  09:05", "%t", &kTime),
    CASE("<null time>", "%t", (const EFI_TIME *)nullptr),
    // Status texts; anything outside the tables as 8 hexadecimal digits.
    CASE("Not Found", "%r", EFI_NOT_FOUND),
    CASE("00000064", "%r", EFIERR(100)),
    CASE("00000006", "%r", (EFI_STATUS)6),
    CASE("Success", "%r", EFI_SUCCESS),
    CASE("Warning Buffer Too Small", "%r", EFI_WARN_BUFFER_TOO_SMALL),
    CASE("Load Error", "%r", EFI_LOAD_ERROR),
    CASE("Compromised Data", "%r", EFI_COMPROMISED_DATA),
    CASE("Reserved (29)", "%r", EFIERR(29)),
    CASE("00000022", "%r", EFIERR(34)),
    CASE("00000000", "%r", EFI_MAX_BIT),
    CASE("89ABCDEF", "%r", (EFI_STATUS)0x0123456789ABCDEFull),
    CASE("     Aborted", "%12r", EFI_ABORTED),
    // Line breaks, in plain text and after '%'.
    CASE("a\r\nb", "a\nb"),
    CASE("a\r\nb", "a\n\rb"),
    CASE("a\r\nb", "a\r\nb"),
    CASE("a\rb", "a\rb"),
    CASE("a\r\n\r\nb", "a\n\nb"),
    CASE("\r\nb", "%\n\rb"),
    CASE("\r", "%\r"),
    // Anything else is printed as itself; a format ending in a conversion
    // ends there.
    CASE("q", "%q"),
    CASE("%", "%%"),
    CASE("100%", "100%%"),
    CASE("    %", "%5%"),
    CASE("ab", "ab%"),
    CASE("ab", "ab%-05l"),
    CASE("1-2", "%d-%d", 1, 2),
};

TEST(Format, ProducesEachConversionAndLayout) {
  for (const FormatCase &Case : kCases) {
    char Buffer[64];
    std::memset(Buffer, 0x7E, sizeof(Buffer));
    UINTN Written = Case.Run(Buffer, sizeof(Buffer));
    EXPECT_EQ(std::string(Buffer), Case.Expected) << "format " << Case.Format;
    EXPECT_EQ(Written, Case.Expected.size()) << "format " << Case.Format;
  }
}

// Runs Format into a buffer of Size characters inside a larger one and
// checks that nothing past the buffer changed.
std::string Truncated(UINTN Size, Formatter Run, UINTN *Written) {
  std::vector<char> Buffer(Size + 8, 0x7E);
  *Written = Run(Buffer.data(), Size);
  for (UINTN Index = Size; Index < Buffer.size(); Index++) {
    EXPECT_EQ(Buffer[Index], 0x7E) << "write past the buffer at " << Index;
  }
  return std::string(Buffer.data(), strnlen(Buffer.data(), Size));
}

TEST(Format, CutsOffCleanlyAtTheBufferEnd) {
  struct {
    UINTN Size;
    FormatCase Case;
  } const Cases[] = {
      {5, CASE("abcd", "abcdefgh")},
      {1, CASE("", "abcdefgh")},
      {4, CASE("123", "%d", 123456)},
      {4, CASE("-00", "%05d", -42)},
      {3, CASE("a\r", "a\nb")},
      {6, CASE("Not F", "%r", EFI_NOT_FOUND)},
      {8, CASE("8BE4DF6", "%g", &gEfiGlobalVariableGuid)},
      {8, CASE("       ", "%*d", (UINT64)1 << 62, 1)},
      {8, CASE("1      ", "%-*d", (UINT64)1 << 62, 1)},
      {4, CASE("1,2", "%,d", 1234)},
  };
  for (const auto &Entry : Cases) {
    UINTN Written = 0;
    std::string Text = Truncated(Entry.Size, Entry.Case.Run, &Written);
    EXPECT_EQ(Text, Entry.Case.Expected) << Entry.Case.Format << " into " << Entry.Size;
    EXPECT_EQ(Written, Entry.Case.Expected.size()) << Entry.Case.Format;
  }
}

TEST(Format, RefusesBadArgumentsWithoutWriting) {
  char Buffer[8];
  std::memset(Buffer, 0x7E, sizeof(Buffer));
  EXPECT_EQ(FormatAsciiString(nullptr, 8, 0, "abc"), 0u);
  EXPECT_EQ(FormatAsciiString(Buffer, 8, 0, nullptr), 0u);
  EXPECT_EQ(FormatAsciiString(Buffer, 0, 0, "abc"), 0u);
  EXPECT_EQ(FormatAsciiString(Buffer, FORMAT_MAX_CHARACTERS + 1, 0, "abc"), 0u);

  std::string Longest(FORMAT_MAX_CHARACTERS, 'a');
  std::string TooLong(FORMAT_MAX_CHARACTERS + 1, 'a');
  EXPECT_EQ(FormatAsciiString(Buffer, 8, 0, TooLong.c_str()), 0u);
  for (char Byte : Buffer) {
    EXPECT_EQ(Byte, 0x7E);
  }
  EXPECT_EQ(FormatAsciiString(Buffer, 8, 0, Longest.c_str()), 7u);
  EXPECT_STREQ(Buffer, "aaaaaaa");
}

TEST(Format, UnicodeEntrySizesTheBufferInBytes) {
  CHAR16 Buffer[16];
  EXPECT_EQ(FormatUnicodeString(Buffer, 18, u"Boot%04X", 10), 8u);
  EXPECT_EQ(std::u16string(Buffer), u"Boot000A");

  // 17 bytes are 8 characters: 7 and the null.
  EXPECT_EQ(FormatUnicodeString(Buffer, 17, u"Boot%04X", 10), 7u);
  EXPECT_EQ(std::u16string(Buffer), u"Boot000");

  EXPECT_EQ(FormatUnicodeString(Buffer, sizeof(Buffer), u"%s%04X", kOsRecovery, 0xFFFF), 14u);
  EXPECT_EQ(std::u16string(Buffer), u"OsRecoveryFFFF");

  EXPECT_EQ(FormatUnicodeString(Buffer, 1, u"abc"), 0u);
}

TEST(Format, ConvertsBetweenCharacterWidths) {
  // UTF-16 format into 8-bit output: format characters keep their low byte.
  char Narrow[16];
  const CHAR16 WideFormat[] = {u'a', 0x263A, u'%', u'c', 0};  // 0x263A -> ':'
  EXPECT_EQ(FormatAsciiString(Narrow, sizeof(Narrow), FORMAT_UNICODE_FORMAT, WideFormat, 0x0142),
            3u);
  EXPECT_STREQ(Narrow, "a:B");

  // 8-bit format into UTF-16 output: characters are widened, UTF-16 string
  // arguments kept whole.
  CHAR16 Wide[16];
  EXPECT_EQ(FormatAsciiString(Wide, 16, FORMAT_UNICODE_OUTPUT, "%a|%s\n", "x\xE9", kWideNonLatin),
            7u);
  const CHAR16 Expected[] = {u'x', 0x00E9, u'|', 0x0141, u'x', u'\r', u'\n', 0};
  EXPECT_EQ(std::u16string(Wide), std::u16string(Expected));
}

}  // namespace
