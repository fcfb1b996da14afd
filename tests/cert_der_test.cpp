// DER element headers, object identifiers and the time conversions.
#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "auth/certificate.h"
#include "tests/fixture/der.h"

namespace {

using der::Bytes;

TEST(DerHeaderTest, ReadsIdentifierAndLengthForms) {
  // Rows with result -1 are checked for the return value alone. In the high tag form each octet
  // adds seven bits: 0x81 0x01 is 1 * 128 + 1 = 129, and three identifier octets plus one length
  // octet make a header of 4. The row above 32 bits would read as tag 4 if the overflow were just
  // dropped. Length is limited by its octet count, so five octets fail even when they encode 1.
  struct {
    const char *what;
    Bytes input;
    INTN result;
    UINT8 cls, constructed;
    UINT32 tag, length;
    size_t header;  // octets before the content
  } const cases[] = {
      {"short form", {0x30, 0x02, 0, 0}, 0, DER_CLASS_UNIVERSAL, 1, DER_TAG_SEQUENCE, 2, 2},
      {"context class", {0xA3, 0x00}, 0, DER_CLASS_CONTEXT, 1, 3, 0, 2},
      {"private primitive", {0xC4, 0x01, 7}, 0, DER_CLASS_PRIVATE, 0, 4, 1, 2},
      {"one length octet", {0x04, 0x81, 0x01, 7}, 0, 0, 0, DER_TAG_OCTET_STRING, 1, 3},
      {"four length octets, leading zeros", {0x04, 0x84, 0, 0, 0, 1, 7}, 0, 0, 0, 4, 1, 6},
      {"five length octets", {0x04, 0x85, 0, 0, 0, 0, 1, 7}, -1, 0, 0, 4, 0, 0},
      {"length octet 0xFF", {0x04, 0xFF, 0}, -1, 0, 0, 4, 0, 0},
      {"indefinite form reads as 0", {0x30, 0x80, 0, 0}, 0, 0, 1, DER_TAG_SEQUENCE, 0, 2},
      {"high tag number", {0x9F, 0x81, 0x01, 0x00}, 0, DER_CLASS_CONTEXT, 0, 129, 0, 4},
      {"high tag number cut off", {0x1F, 0x81}, -1, 0, 0, 0, 0, 0},
      {"high tag number above 32 bits",
       {0x1F, 0x90, 0x80, 0x80, 0x80, 0x80, 0x04, 0x00},
       -1,
       0,
       0,
       0,
       0,
       0},
      {"largest high tag number",
       {0x1F, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x00},
       0,
       0,
       0,
       0xFFFFFFFF,
       0,
       7},
      {"no length octet", {0x30}, -1, 0, 0, 0, 0, 0},
      {"length octets cut off", {0x04, 0x82, 0x01}, -1, 0, 0, 0, 0, 0},
      {"content past the end", {0x04, 0x03, 1, 2}, -1, 0, 0, 0, 0, 0},
      {"content to the end", {0x04, 0x02, 1, 2}, 0, 0, 0, 4, 2, 2},
      {"empty input", {}, -1, 0, 0, 0, 0, 0},
      {"BOOLEAN false", {0x01, 0x01, 0x00}, 0, 0, 0, DER_TAG_BOOLEAN, 1, 2},
      {"BOOLEAN true", {0x01, 0x01, 0xFF}, 0, 0, 0, DER_TAG_BOOLEAN, 1, 2},
      {"BOOLEAN 0x01", {0x01, 0x01, 0x01}, -1, 0, 0, 0, 0, 0},
      {"BOOLEAN of two octets", {0x01, 0x02, 0xFF, 0xFF}, -1, 0, 0, 0, 0, 0},
      {"empty BOOLEAN", {0x01, 0x00}, -1, 0, 0, 0, 0, 0},
      {"context tag 1 is not a BOOLEAN", {0x81, 0x01, 0x01}, 0, DER_CLASS_CONTEXT, 0, 1, 1, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    DerElement element;
    ASSERT_EQ(ReadDerHeader(c.input.data(), c.input.size(), &element), c.result);
    // After a failure the element's fields are not looked at, so callers should not rely on them
    // either.
    if (c.result != 0) continue;
    EXPECT_EQ(element.Identifier, c.input[0]);
    EXPECT_EQ(element.Class, c.cls);
    EXPECT_EQ(element.Constructed, c.constructed);
    EXPECT_EQ(element.Tag, c.tag);
    EXPECT_EQ(element.Length, c.length);
    // Content points into the caller's buffer, so an element is usable only as long as its input
    // lives.
    EXPECT_EQ(element.Content, c.input.data() + c.header);
  }
}

TEST(DerHeaderTest, StaysInsideTheRangeItIsGiven) {
  // The element claims three octets; the range given ends after two of
  // them, though the array holds more.
  const Bytes bytes{0x04, 0x03, 1, 2, 3};
  DerElement element;
  // Two header octets and three of content need exactly 5. A range of 4 cuts the content, and a
  // range of 1 ends before the length octet.
  EXPECT_EQ(ReadDerHeader(bytes.data(), 4, &element), -1);
  EXPECT_EQ(ReadDerHeader(bytes.data(), 5, &element), 0);
  EXPECT_EQ(ReadDerHeader(bytes.data(), 1, &element), -1);
}

TEST(ObjectIdentifierTest, Arcs) {
  // Wraps the content in an element and reads it back, with -1 for a failure at either stage. Both
  // returns are long because a lambda without a declared return type needs them to agree. The arcs
  // are copied out even after a failure, so they mean something only when the result is 0.
  auto arcs = [](const Bytes &content, std::vector<UINT32> *out, UINT8 identifier = 0x06) {
    Bytes encoded = der::Tlv(identifier, content);
    DerElement element;
    if (ReadDerHeader(encoded.data(), encoded.size(), &element) != 0) return -1L;
    OidArcs oid;
    INTN result = ReadObjectIdentifier(&element, &oid);
    out->assign(oid.Arcs, oid.Arcs + oid.Count);
    return (long)result;
  };
  // 1.3 followed by eighteen sevens fills the 20 arcs an identifier may have; one arc more must be
  // refused, not cut off.
  std::vector<UINT32> twenty(20, 7), got;
  twenty[0] = 1, twenty[1] = 3;
  std::vector<UINT32> twenty_one = twenty;
  twenty_one.push_back(9);

  // The first sub-identifier holds two arcs as 40 * first + second, with first at most 2. 0x2A is
  // 42, giving 1.2, and 0x78 is 120 - 80, giving 2.40. 0x88 0x37 is 8 * 128 + 55 = 1079, giving
  // 2.999. Later arcs stand alone: 0x86 0x48 is 6 * 128 + 72 = 840.
  struct {
    const char *what;
    Bytes content;
    long result;
    std::vector<UINT32> arcs;
  } const cases[] = {
      {"0x2A gives 1.2", {0x2A, 0x86, 0x48}, 0, {1, 2, 840}},
      {"0x50 gives 2.0", {0x50}, 0, {2, 0}},
      {"0x78 gives 2.40", {0x78}, 0, {2, 40}},
      {"a large first sub-identifier stays under 2", {0x88, 0x37}, 0, {2, 999}},
      {"commonName", {0x55, 0x04, 0x03}, 0, {2, 5, 4, 3}},
      {"20 arcs", der::OidContent(twenty), 0, twenty},
      {"21 arcs", der::OidContent(twenty_one), -1, {}},
      {"largest 32-bit arc", {0x2A, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, 0, {1, 2, 0xFFFFFFFF}},
      {"arc above 32 bits", {0x2A, 0x90, 0x80, 0x80, 0x80, 0x00}, -1, {}},
      {"cut inside a sub-identifier", {0x2A, 0x86}, -1, {}},
      {"empty", {}, -1, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(arcs(c.content, &got), c.result);
    if (c.result == 0) EXPECT_EQ(got, c.arcs);
  }
  // The content is valid in both calls, so only the identifier can fail them. 0x86 has the right
  // tag number in the wrong class, which shows that the class is compared too.
  EXPECT_EQ(arcs({0x2A}, &got, 0x04), -1) << "an OCTET STRING is no identifier";
  EXPECT_EQ(arcs({0x2A}, &got, 0x86), -1) << "nor is a context tag 6";
}

// The true seconds since 1970 of a date, by the C library.
int64_t Timegm(int year, int month, int day, int hour, int minute, int second) {
  // struct tm counts years from 1900 and months from 0. timegm reads the fields as UTC, so the
  // time zone of the host has no influence.
  struct tm fields {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  return timegm(&fields);
}

TEST(CertTimeTest, AgreesWithTheCalendarEveryDayAndWrapsAt32Bits) {
  std::mt19937 random(12);
  // 146400 days cover a full 400-year Gregorian cycle of 146097 days, with 2000 as a leap year and
  // 2100, 2200 and 2300 as common ones. The fixed seed makes the random second of each day
  // repeatable.
  for (int64_t day = 0; day < 366 * 400; day++) {
    time_t at = day * 86400 + random() % 86400;
    struct tm fields;
    gmtime_r(&at, &fields);
    int year = fields.tm_year + 1900, month = fields.tm_mon + 1;
    INT32 seconds = 1;
    ASSERT_EQ(CertTimeToSeconds(year, month, fields.tm_mday, fields.tm_hour, fields.tm_min,
                                fields.tm_sec, &seconds),
              0)
        << year << "-" << month;
    // The 32-bit sum: negative from 2038-01-19 03:14:08, from 0 again at
    // 2106-02-07 06:28:16.
    ASSERT_EQ(seconds, (INT32)(uint32_t)at) << year << "-" << month << "-" << fields.tm_mday;

    EFI_TIME time{};
    time.Year = year, time.Month = month, time.Day = fields.tm_mday;
    time.Hour = fields.tm_hour, time.Minute = fields.tm_min, time.Second = fields.tm_sec;
    // Had the time zone been applied, the result would be off by 3600 seconds, so the equality
    // below shows that the fields are taken as they stand.
    time.Nanosecond = 999999999, time.TimeZone = -60, time.Daylight = 1;  // not used
    UINT64 wide = 0;
    ASSERT_EQ(EfiTimeToSeconds(&time, &wide), EFI_SUCCESS);
    ASSERT_EQ(wide, (UINT64)at);
  }
  INT32 seconds;
  // This is 2^31 - 1, the last second before the sum turns negative. The next pair is 2^32, which
  // wraps to 0; success has to be read from the return value, since a refused date also leaves 0.
  ASSERT_EQ(CertTimeToSeconds(2038, 1, 19, 3, 14, 7, &seconds), 0);
  EXPECT_EQ(seconds, INT32_MAX);
  ASSERT_EQ(CertTimeToSeconds(2106, 2, 7, 6, 28, 16, &seconds), 0);
  EXPECT_EQ(seconds, 0);
}

TEST(CertTimeTest, RangesOfTheFields) {
  // The day is checked against 1 to 31 only and then added to the start of its month, so 31
  // February 2023 lands three days after the 28th, on 3 March. Refused rows expect 0 seconds.
  struct {
    UINT16 year;
    UINT8 month, day, hour, minute, second;
    bool valid;
    int64_t seconds;
  } const cases[] = {
      {1970, 1, 1, 0, 0, 0, true, 0},
      {1970, 1, 2, 0, 0, 0, true, 86400},
      {1969, 12, 31, 23, 59, 59, false, 0},
      {2024, 0, 1, 0, 0, 0, false, 0},
      {2024, 13, 1, 0, 0, 0, false, 0},
      {2024, 1, 0, 0, 0, 0, false, 0},
      {2024, 1, 32, 0, 0, 0, false, 0},
      {2024, 1, 1, 24, 0, 0, false, 0},
      {2024, 1, 1, 0, 60, 0, false, 0},
      {2024, 1, 1, 0, 0, 61, false, 0},
      // A leap second counts as the next second.
      {2016, 12, 31, 23, 59, 60, true, Timegm(2017, 1, 1, 0, 0, 0)},
      // The day is not held to its month.
      {2023, 2, 31, 0, 0, 0, true, Timegm(2023, 3, 3, 0, 0, 0)},
      {2024, 2, 31, 0, 0, 0, true, Timegm(2024, 3, 2, 0, 0, 0)},
      {2100, 2, 29, 0, 0, 0, true, Timegm(2100, 3, 1, 0, 0, 0)},
      {2000, 2, 29, 0, 0, 0, true, Timegm(2000, 2, 29, 0, 0, 0)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month) + "-" +
                 std::to_string(c.day) + " " + std::to_string(c.hour) + ":" +
                 std::to_string(c.minute) + ":" + std::to_string(c.second));
    // Starting from 1 shows that a refused date overwrites the result with 0 instead of leaving it
    // alone. The same goes for the 64-bit value below.
    INT32 seconds = 1;
    EXPECT_EQ(CertTimeToSeconds(c.year, c.month, c.day, c.hour, c.minute, c.second, &seconds),
              c.valid ? 0 : -1);
    // The cast matters for the row of 2100: 4107542400 seconds do not fit in 31 bits and come back
    // as -187424896, while the 64-bit function keeps the full number.
    EXPECT_EQ(seconds, (INT32)c.seconds);
    EFI_TIME time{c.year, c.month, c.day, c.hour, c.minute, c.second};
    UINT64 wide = 1;
    EXPECT_EQ(EfiTimeToSeconds(&time, &wide), c.valid ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
    EXPECT_EQ(wide, (UINT64)c.seconds);
  }
  // 65535 is the largest year the 16-bit field can hold.
  EFI_TIME last{65535, 12, 31, 23, 59, 59};
  UINT64 wide = 0;
  ASSERT_EQ(EfiTimeToSeconds(&last, &wide), EFI_SUCCESS);
  EXPECT_EQ(wide, (UINT64)Timegm(65535, 12, 31, 23, 59, 59)) << "64 bits hold every year";
  EXPECT_EQ(EfiTimeToSeconds(nullptr, &wide), EFI_INVALID_PARAMETER);
}

}  // namespace
