#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/endian.h"
#include "support/erased.h"
#include "support/memory.h"
#include "support/strings.h"
#include "uefi/guids.h"

namespace {

TEST(WideStrCopyBounded, FitsOnlyWithItsNull) {
  CHAR16 Buffer[8];
  std::fill(std::begin(Buffer), std::end(Buffer), u'#');
  // The capacity counts the null: five characters need six units. The refusal must come before the
  // first write, so the marker in unit 0 survives.
  EXPECT_EQ(WideStrCopyBounded(Buffer, 5, u"abcde"), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Buffer[0], u'#');
  EXPECT_EQ(WideStrCopyBounded(Buffer, 6, u"abcde"), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Buffer), u"abcde");
  // Only the text and its null are written; the unit after them keeps its marker.
  EXPECT_EQ(Buffer[6], u'#');
  EXPECT_EQ(WideStrCopyBounded(Buffer, 1, u""), EFI_SUCCESS);
  EXPECT_EQ(Buffer[0], 0);
}

TEST(WideStrCopyBounded, RefusesBadArgumentsAndOverlap) {
  CHAR16 Buffer[16] = u"0123456789";
  EXPECT_EQ(WideStrCopyBounded(nullptr, 4, u"a"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(WideStrCopyBounded(Buffer, 4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(WideStrCopyBounded(Buffer, 0, u"a"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(WideStrCopyBounded(Buffer, STRING_MAX_LENGTH + 1, u"a"), EFI_INVALID_PARAMETER);

  // Source "6789" and its null at units 6..10 against destinations whose
  // capacity reaches into it or starts inside it.
  EXPECT_EQ(WideStrCopyBounded(Buffer, 7, Buffer + 6), EFI_ACCESS_DENIED);
  // Units 10 to 14 meet the source only at its null, which counts as part of the source.
  EXPECT_EQ(WideStrCopyBounded(Buffer + 10, 5, Buffer + 6), EFI_ACCESS_DENIED);
  EXPECT_EQ(WideStrCopyBounded(Buffer + 8, 5, Buffer + 6), EFI_ACCESS_DENIED);
  EXPECT_EQ(std::u16string(Buffer), u"0123456789");
  // Adjacent on either side is fine.
  EXPECT_EQ(WideStrCopyBounded(Buffer, 6, Buffer + 6), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Buffer), u"6789");
  // The source takes units 0 to 2 with its null, so a destination at unit 3 just clears it.
  CHAR16 Tail[16] = u"ab";
  EXPECT_EQ(WideStrCopyBounded(Tail + 3, 4, Tail), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Tail + 3), u"ab");
}

TEST(WideStrings, CompareAndLength) {
  struct {
    const CHAR16 *A;
    const CHAR16 *B;
    UINTN Count;
    INTN Expected;
  } const Cases[] = {
      {u"abc", u"abd", 0, 0},
      {u"abc", u"abd", 2, 0},
      {u"abc", u"abd", 3, (INTN)u'c' - (INTN)u'd'},
      {u"abc", u"ab", 5, (INTN)u'c'},
      {u"ab", u"abc", 5, -(INTN)u'c'},
      {u"abc", u"abc", 100, 0},
      {u"\xFFFF", u"a", 1, 0xFFFF - (INTN)u'a'},
  };
  for (const auto &Case : Cases) {
    // The result is the difference of the first unequal units, taken as unsigned 16-bit values. A
    // shorter string compares with its null, so "abc" against "ab" gives 'c' - 0, and equal
    // strings end at their null whatever the count.
    EXPECT_EQ(WideStrNCompare(Case.A, Case.B, Case.Count), Case.Expected);
  }
  EXPECT_EQ(WideStrNLength(u"abc", 10), 3u);
  EXPECT_EQ(WideStrNLength(u"abc", 2), 2u);
  EXPECT_EQ(WideStrNLength(u"abc", 0), 0u);
  EXPECT_EQ(WideStrNLength(nullptr, 10), 0u);
}

// Equal only as whole strings: a prefix, a longer name or an empty one is
// another name.
TEST(WideStrings, EqualOnlyAsWholeStrings) {
  struct {
    const CHAR16 *Name;
    const CHAR16 *Expected;
    bool Equal;
  } const Cases[] = {
      {u"PK", u"PK", true}, {u"PKDefault", u"PK", false}, {u"P", u"PK", false},    {u"", u"", true},
      {u"", u"PK", false},  {u"pk", u"PK", false},        {nullptr, u"PK", false},
  };
  for (const auto &Case : Cases) EXPECT_EQ(WideStrEqual(Case.Name, Case.Expected), Case.Equal);
}

// The first programmed byte is found wherever it lies: at every alignment
// of the range, inside or after the words the test reads whole.
TEST(ErasedBytes, FirstProgrammedByteAtEveryAlignment) {
  alignas(8) uint8_t Bytes[48];
  for (size_t Offset = 0; Offset < 8; Offset++) {
    for (size_t Length = 0; Length <= 32; Length++) {
      for (size_t Programmed = 0; Programmed <= Length; Programmed++) {
        std::memset(Bytes, 0xFF, sizeof(Bytes));
        if (Programmed < Length) Bytes[Offset + Programmed] = 0xFE;
        Bytes[Offset + Length] = 0x00;  // past the range: never reported
        const UINT8 *Found = FirstUnerasedByte(Bytes + Offset, Length);
        ASSERT_EQ(Found, Programmed < Length ? Bytes + Offset + Programmed : nullptr)
            << Offset << "/" << Length << "/" << Programmed;
        ASSERT_EQ(RangeErased(Bytes + Offset, Length), Programmed == Length);
      }
    }
  }
}

TEST(Endian, UnalignedFieldsRoundTrip) {
  uint8_t Bytes[9] = {};
  WriteLe64(Bytes + 1, 0x0807060504030201ull);
  EXPECT_EQ(Bytes[1], 0x01);
  EXPECT_EQ(Bytes[8], 0x08);
  EXPECT_EQ(ReadLe16(Bytes + 1), 0x0201u);
  EXPECT_EQ(ReadLe24(Bytes + 1), 0x030201u);
  EXPECT_EQ(ReadLe32(Bytes + 1), 0x04030201u);
  EXPECT_EQ(ReadLe64(Bytes + 1), 0x0807060504030201ull);
  WriteLe24(Bytes, 0xABCDEF);
  WriteLe32(Bytes + 3, 0xDEADBEEF);
  EXPECT_EQ(ReadLe24(Bytes), 0xABCDEFu);
  EXPECT_EQ(ReadLe32(Bytes + 3), 0xDEADBEEFu);
}

TEST(AsciiStrings, LengthIsBounded) {
  EXPECT_EQ(AsciiStrLength(nullptr), 0u);
  EXPECT_EQ(AsciiStrLength(""), 0u);
  EXPECT_EQ(AsciiStrLength("abc"), 3u);
  std::vector<CHAR8> Endless(STRING_MAX_LENGTH, 'a');  // no null at all
  // The buffer is exactly as long as the limit, so the scan must stop there. One more than the
  // limit reports that no null was found.
  EXPECT_EQ(AsciiStrLength(Endless.data()), STRING_MAX_LENGTH + 1);
  Endless.back() = 0;
  EXPECT_EQ(AsciiStrLength(Endless.data()), STRING_MAX_LENGTH - 1);
}

TEST(AsciiStrings, DecimalToU64) {
  struct {
    const char *Text;
    EFI_STATUS Status;
    UINT64 Value;
  } const Cases[] = {
      {"  007", EFI_SUCCESS, 7},
      {"\t 12x", EFI_SUCCESS, 12},
      {"abc", EFI_SUCCESS, 0},
      {"", EFI_SUCCESS, 0},
      {"000", EFI_SUCCESS, 0},
      {"- 5", EFI_SUCCESS, 0},
      {"18446744073709551615", EFI_SUCCESS, UINT64_MAX},
      {"00000000000000000000018446744073709551615", EFI_SUCCESS, UINT64_MAX},
      {"18446744073709551616", EFI_UNSUPPORTED, UINT64_MAX},
      {"99999999999999999999", EFI_UNSUPPORTED, UINT64_MAX},
  };
  for (const auto &Case : Cases) {
    // The preset value shows that the output is written in each case: 0 when no digits lead the
    // text, UINT64_MAX on overflow. Leading zeros do not count towards overflow, and
    // 18446744073709551616 is the first value too large.
    UINT64 Value = 12345;
    EXPECT_EQ(AsciiDecimalToU64(Case.Text, &Value), Case.Status) << Case.Text;
    EXPECT_EQ(Value, Case.Value) << Case.Text;
  }
  UINT64 Value = 0;
  EXPECT_EQ(AsciiDecimalToU64(nullptr, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiDecimalToU64("1", nullptr), EFI_INVALID_PARAMETER);
  // One digit more than the limit, then the null: the length is refused before the number's size
  // matters.
  std::vector<CHAR8> TooLong(STRING_MAX_LENGTH + 2, '1');
  TooLong.back() = 0;
  EXPECT_EQ(AsciiDecimalToU64(TooLong.data(), &Value), EFI_INVALID_PARAMETER);
}

// The first differing byte of A and B as signed 8-bit values, or 0.
INTN Reference(const uint8_t *A, const uint8_t *B, size_t Length) {
  for (size_t Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) return (INTN)(int8_t)A[Index] - (INTN)(int8_t)B[Index];
  }
  return 0;
}

TEST(Memory, CompareFindsTheFirstDifferenceAtEveryAlignment) {
  // The highest byte written is offset 7 plus index 47, so 64 bytes leave room at every alignment.
  alignas(8) uint8_t Left[64];
  alignas(8) uint8_t Right[64];
  for (size_t OffsetA = 0; OffsetA < 8; OffsetA++) {
    for (size_t OffsetB = 0; OffsetB < 8; OffsetB++) {
      for (size_t Length = 0; Length <= 40; Length++) {
        // No difference, then one at each position; a second difference
        // later in the same word must not decide the result.
        for (size_t Diff = 0; Diff <= Length; Diff++) {
          // Refilling both sides wipes the differences planted by the previous round. Diff equal
          // to Length plants none, which covers equal buffers.
          for (size_t Index = 0; Index < 48; Index++) {
            Left[OffsetA + Index] = Right[OffsetB + Index] = (uint8_t)(Index * 7 + 1);
          }
          if (Diff < Length) {
            // As signed bytes this gives 1 - (-16) = 17, while the next pair gives -128 - 127 =
            // -255. The opposite signs reveal a comparison that picks the later byte.
            Left[OffsetA + Diff] = 0x01;
            Right[OffsetB + Diff] = 0xF0;
            if (Diff + 1 < Length) {
              Left[OffsetA + Diff + 1] = 0x80;
              Right[OffsetB + Diff + 1] = 0x7F;
            }
          }
          ASSERT_EQ(MemCompare(Left + OffsetA, Right + OffsetB, Length),
                    Reference(Left + OffsetA, Right + OffsetB, Length))
              << OffsetA << "/" << OffsetB << " length " << Length << " diff " << Diff;
        }
      }
    }
  }
}

TEST(Memory, CompareTakesBytesAsSigned) {
  const uint8_t High[] = {0x80};
  const uint8_t Low[] = {0x7F};
  const uint8_t One[] = {0x01};
  const uint8_t Two[] = {0x02};
  EXPECT_EQ(MemCompare(High, Low, 1), -255);
  EXPECT_EQ(MemCompare(Low, High, 1), 255);
  EXPECT_EQ(MemCompare(One, Two, 1), -1);
  EXPECT_EQ(MemCompare(One, Two, 0), 0);
}

TEST(Memory, CopyHandlesOverlapInBothDirections) {
  uint8_t Bytes[16];
  for (int Index = 0; Index < 16; Index++) Bytes[Index] = (uint8_t)Index;
  // The destination starts inside the source, so a plain forward copy would overwrite bytes 3 to 9
  // before reading them and repeat 0, 1, 2.
  EXPECT_EQ(MemCopy(Bytes + 3, Bytes, 10), Bytes + 3);
  const uint8_t Up[] = {0, 1, 2, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 14, 15};
  EXPECT_EQ(std::memcmp(Bytes, Up, 16), 0);

  for (int Index = 0; Index < 16; Index++) Bytes[Index] = (uint8_t)Index;
  // Here the source lies above the destination, so the low bytes must be read first. Bytes 10 to
  // 12 lie past the destination and keep their old values.
  MemCopy(Bytes, Bytes + 3, 10);
  const uint8_t Down[] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(std::memcmp(Bytes, Down, 16), 0);

  MemFill(Bytes, 4, 0xEE);
  EXPECT_EQ(Bytes[3], 0xEE);
  // The fill stops after four bytes; this 7 is left from the downward copy.
  EXPECT_EQ(Bytes[4], 7);
  EXPECT_EQ(MemZero(Bytes + 1, 2), Bytes + 1);
  EXPECT_EQ(Bytes[0], 0xEE);
  EXPECT_EQ(Bytes[2], 0);
  EXPECT_EQ(Bytes[3], 0xEE);
}

TEST(Memory, GuidEqual) {
  EFI_GUID Copy = gEfiGlobalVariableGuid;
  EXPECT_TRUE(GuidEqual(&Copy, &gEfiGlobalVariableGuid));
  // Flipping one bit in the last byte shows that the comparison reaches the end of the GUID.
  Copy.Data4[7] ^= 1;
  EXPECT_FALSE(GuidEqual(&Copy, &gEfiGlobalVariableGuid));
  EXPECT_FALSE(GuidEqual(nullptr, &gEfiGlobalVariableGuid));
}

}  // namespace
