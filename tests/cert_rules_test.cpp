// Hand-made certificates, one rule each: where the parser is stricter or
// looser than OpenSSL's d2i_X509, and the edges of what it accepts. Each row
// also says what d2i_X509 makes of the same bytes (it reads extension
// contents only when asked, so it takes malformed ones).
#include <openssl/x509.h>

#include <functional>
#include <string>

#include "tests/cert_fixture.h"

namespace {

using namespace der;

// Each test lists small variations of one valid certificate, encodes them and gives the same bytes
// to ParseCertificate and to d2i_X509. A row holds the expected answer of both, so a change in
// either parser shows up, and a row whose certificate parses can also check fields. With starts
// from the default Parts and alters what the rule is about, Build encodes the result, and Run does
// both parses and compares. Two tests also call ParseCertificate directly, for bytes after the
// certificate and for the state of the heap between parses.
const std::vector<uint32_t> kCommonName{2, 5, 4, 3}, kOrganization{2, 5, 4, 10},
    kEmail{1, 2, 840, 113549, 1, 9, 1}, kTitle{2, 5, 4, 12}, kKeyUsage{2, 5, 29, 15},
    kBasicConstraints{2, 5, 29, 19}, kEcdsaSha256{1, 2, 840, 10045, 4, 3, 2};

// The parts of a certificate, each a whole element; Build puts them
// together. The default is a valid v3 certificate with one extension.
struct Parts {
  // The encoded number is one less than the version's name: 2 means v3. The parser keeps the
  // encoded number, so a v1 certificate has Version 0.
  Bytes version = Context(0, Integer({2}));
  Bytes serial = Integer({0x01});
  Bytes algorithm = Seq({Oid(kEcdsaSha256)});
  Bytes issuer = Seq({Attribute(kCommonName, Utf8("Issuer"))});
  Bytes validity = Seq({UtcTime("240101000000Z"), UtcTime("340101000000Z")});
  Bytes subject = Seq({Attribute(kCommonName, Utf8("Subject"))});
  Bytes key = certs::EcKeyInfo();
  // 0x86 is 1000 0110 with one unused bit at the end. The parser reverses the bits of each octet,
  // which gives 0110 0001, the 0x61 that a later row expects.
  Bytes rest = Context(3, Seq({Seq({Oid(kKeyUsage), Octets(Bits({0x86}, 1))})}));
  // A fixed value that cannot match the key, which is made afresh in each run. Rows still parse
  // with it because neither parser verifies the signature.
  Bytes signature = Bits({0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01});

  Bytes Build() const {
    // The same algorithm goes inside the signed part and after it, so changing that member keeps
    // the two equal. A part set to empty adds no octets, which is how rows leave out the version
    // or the extensions.
    return Seq({Tlv(0x30, Cat({version, serial, algorithm, issuer, validity, subject, key, rest})),
                algorithm, signature});
  }
};

Bytes Extensions(std::initializer_list<Bytes> list) { return Context(3, Seq(list)); }
// The content goes in as given, so a row can supply elements that do not belong there. Empty
// content still leaves a SEQUENCE of length zero, and no critical flag is written.
Bytes BasicConstraints(const Bytes &content) {
  return Seq({Oid(kBasicConstraints), Octets(Tlv(0x30, content))});
}
// The titles, which the parser does not keep, come first. Name(20, 5) has 25 SETs: o0 to o4 are
// titles and o5 to o24 are organizations, so a parser that counted every SET would refuse it.
Bytes Name(size_t kept, size_t others = 0) {
  Bytes sets;
  for (size_t i = 0; i < kept + others; i++) {
    const auto &type = i < others ? kTitle : kOrganization;
    sets = Cat({sets, Attribute(type, Utf8("o" + std::to_string(i)))});
  }
  return Tlv(0x30, sets);
}
// The count must be at least 1, since the first arc is always written. The result is an encoded
// element, while Attribute takes a list of arcs, so rows using this build their SET by hand.
Bytes Arcs(size_t count) {
  std::vector<uint32_t> arcs(count, 5);
  arcs[0] = 1;
  return Oid(arcs);
}

using Check = std::function<void(const ParsedCertificate &)>;

// The two answers are independent: a row may be refused here and accepted by OpenSSL, or the
// reverse. The check is optional and is called only for a certificate that parsed.
struct Case {
  const char *rule;
  Parts parts;
  bool parses;
  bool openssl_parses;
  Check check = nullptr;
};

// Every call changes its own fresh copy of the defaults, so no row can affect another. The change
// runs before the call returns, so it may capture locals by reference.
Parts With(std::function<void(Parts &)> change) {
  Parts parts;
  change(parts);
  return parts;
}

class CertRulesTest : public certs::CertTest {
 protected:
  void Run(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.rule);
      Bytes der = c.parts.Build();
      // The parsed certificate points into these bytes, so they must stay alive until the check is
      // done. The check also has to come before the next parse, which starts over on the heap that
      // holds the names.
      const ParsedCertificate *parsed = ParseCertificate(der.data(), der.size());
      EXPECT_EQ(parsed != nullptr, c.parses);
      if (parsed != nullptr && c.check) c.check(*parsed);

      // d2i_X509 moves the pointer it is given past what it read, so it gets a copy. X509_free
      // accepts null, so a refused certificate needs no separate branch.
      const unsigned char *in = der.data();
      X509 *x = d2i_X509(nullptr, &in, (long)der.size());
      EXPECT_EQ(x != nullptr, c.openssl_parses) << "OpenSSL's answer changed";
      X509_free(x);
    }
  }
};

TEST_F(CertRulesTest, BooleansAndLengths) {
  // One named bit, the top one of the octet, which reads as KeyUsage 1 after the reversal. The
  // first three rows share it, so they differ only in the flag's octet.
  Bytes critical_key_usage = Octets(Bits({0x80}, 7));
  // In the length rows, 0x84 announces four length octets, 00 00 00 01, which make a length of 1.
  // That is not the shortest form, yet it is accepted. With 0x85 the length is still 1, but five
  // octets are more than the parser takes.
  Run({
      {"critical flag 0xFF", With([&](Parts &p) {
         p.rest = Extensions({Seq({Oid(kKeyUsage), Boolean(0xFF), critical_key_usage})});
       }),
       true, true, [](auto &c) { EXPECT_EQ(c.KeyUsage, 1u); }},
      {"critical flag 0x00", With([&](Parts &p) {
         p.rest = Extensions({Seq({Oid(kKeyUsage), Boolean(0x00), critical_key_usage})});
       }),
       true, true},
      {"critical flag 0x01 is no BOOLEAN", With([&](Parts &p) {
         // DER writes true as 0xFF only. OpenSSL's decoder also takes other nonzero octets as
         // true, so it accepts this row.
         p.rest = Extensions({Seq({Oid(kKeyUsage), Boolean(0x01), critical_key_usage})});
       }),
       false, true},
      {"CA flag 0x01 is no BOOLEAN",
       With([](Parts &p) { p.rest = Extensions({BasicConstraints(Boolean(0x01))}); }), false, true},
      {"a length in four octets", With([](Parts &p) { p.serial = {0x02, 0x84, 0, 0, 0, 1, 0x07}; }),
       true, true,
       [](auto &c) { EXPECT_EQ(Bytes(c.Serial, c.Serial + c.SerialLength), Bytes{0x07}); }},
      {"a length in five octets",
       With([](Parts &p) { p.serial = {0x02, 0x85, 0, 0, 0, 0, 1, 0x07}; }), false, true},
  });
}

TEST_F(CertRulesTest, IdentifiersSerialsAndVersions) {
  // The limits are tested in pairs, the last accepted size and the next one: 20 and 21 arcs, 20
  // and 21 serial octets. d2i_X509 does not limit these, nor the version number, so it takes 3 and
  // 0xFF.
  Run({
      {"an identifier of 20 arcs", With([](Parts &p) {
         p.subject = Seq({Set({Seq({Arcs(20), Utf8("x")})})});
       }),
       true, true},
      {"an identifier of 21 arcs", With([](Parts &p) {
         p.subject = Seq({Set({Seq({Arcs(21), Utf8("x")})})});
       }),
       false, true},
      {"a serial of 20 octets", With([](Parts &p) { p.serial = Integer(Bytes(20, 0x11)); }), true,
       true},
      {"a serial of 21 octets", With([](Parts &p) { p.serial = Integer(Bytes(21, 0x11)); }), false,
       true},
      {"a serial 0x00 0x8F keeps 0x8F", With([](Parts &p) {
         // As a signed INTEGER, 0x8F alone would be negative, so the encoding needs the zero in
         // front. The parser drops that octet and the serial's length becomes 1.
         p.serial = Integer({0x00, 0x8F});
       }),
       true, true,
       [](auto &c) { EXPECT_EQ(Bytes(c.Serial, c.Serial + c.SerialLength), Bytes{0x8F}); }},
      {"version 3 in the wrapper", With([](Parts &p) { p.version = Context(0, Integer({3})); }),
       false, true},
      {"version 0xFF in the wrapper",
       With([](Parts &p) { p.version = Context(0, Integer({0xFF})); }), false, true},
      {"a version of two octets", With([](Parts &p) {
         // The value is still 2, but DER forbids the padding zero, and here OpenSSL is strict as
         // well.
         p.version = Context(0, Integer({0x00, 0x02}));
       }),
       false, false},
      {"version 1 written out", With([](Parts &p) {
         p.version = Context(0, Integer({0}));
         p.rest = {};
       }),
       true, true, [](auto &c) { EXPECT_EQ(c.Version, 0u); }},
      {"a v1 certificate's extensions are not read", With([](Parts &p) { p.version = {}; }), true,
       true, [](auto &c) { EXPECT_EQ(c.ExtensionFlags, 0u); }},
      {"extensions in a v2 certificate",
       With([](Parts &p) { p.version = Context(0, Integer({1})); }), false, true},
      {"a v2 certificate with unique identifiers", With([](Parts &p) {
         p.version = Context(0, Integer({1}));
         // Context tags 1 and 2 hold BIT STRING contents without the usual tag, so the first octet
         // is the count of unused bits, here 0.
         p.rest = Cat({Tlv(0x81, {0x00, 0xAA}), Tlv(0x82, {0x00, 0xBB})});
       }),
       true, true},
      {"a v3 certificate's extensions after the unique identifiers", With([](Parts &p) {
         p.rest = Cat({Tlv(0x81, {0x00, 0xAA}), Tlv(0x82, {0x00}), p.rest});
       }),
       true, true, [](auto &c) { EXPECT_EQ(c.KeyUsage, 0x61u); }},
      {"a subject unique identifier alone, then extensions", With([](Parts &p) {
         p.rest = Cat({Tlv(0x82, {0x00}), p.rest});
       }),
       true, true, [](auto &c) { EXPECT_EQ(c.ExtensionFlags, CERT_EXTENSION_KEY_USAGE); }},
      {"a universal element after the key", With([](Parts &p) { p.rest = Integer({1}); }), false,
       false},
  });
}

TEST_F(CertRulesTest, TimesAndNames) {
  auto validity = [](const Bytes &before, const Bytes &after) {
    return With([=](Parts &p) { p.validity = Seq({before, after}); });
  };
  // The end time is the same valid one in all time rows, so the outcome depends on the start time
  // alone.
  Bytes after = UtcTime("340101000000Z");
  // Start of 2049 is 2493072000 seconds, above the signed 32-bit maximum of 2147483647, so
  // NotBefore is negative and the check compares it as unsigned. A two-character group stops at a
  // non-digit: the hour "1A" reads as 1 and adds 3600 seconds. Days run over into the next month,
  // so February 31, 2024 is two days past the 29th, March 2. Month 13 is refused only from 1970
  // on, since an earlier year gives 0 whatever its month.
  Run({
      {"UTCTime year digits 49 are 2049", validity(UtcTime("490101000000Z"), after), true, true,
       [](auto &c) { EXPECT_EQ((uint32_t)c.NotBefore, 2493072000u); }},
      {"UTCTime year digits 50 are 1950, read as 0", validity(UtcTime("500101000000Z"), after),
       true, true, [](auto &c) { EXPECT_EQ(c.NotBefore, 0); }},
      {"UTCTime digits after a blank", validity(UtcTime(" 4 1 1 0 0 0Z"), after), true, true,
       [](auto &c) { EXPECT_EQ(c.NotBefore, 1072915200); }},  // 2004-01-01
      {"a UTCTime digit group cut by a letter", validity(UtcTime("2401011A0000Z"), after), true,
       true, [](auto &c) { EXPECT_EQ(c.NotBefore, 1704067200 + 3600); }},
      {"a UTCTime of 12 characters", validity(UtcTime("2401010000Z"), after), false, true},
      {"a UTCTime without its Z", validity(UtcTime("240101000000+"), after), false, true},
      {"a GeneralizedTime with a fraction", validity(GeneralizedTime("20240101000000.5Z"), after),
       true, true, [](auto &c) { EXPECT_EQ(c.NotBefore, 1704067200); }},
      {"a GeneralizedTime of 13 characters", validity(GeneralizedTime("202401010000Z"), after),
       false, true},
      {"February 31 is March 2 of a leap year", validity(UtcTime("240231000000Z"), after), true,
       true, [](auto &c) { EXPECT_EQ(c.NotBefore, 1709337600); }},
      {"month 13 from 1970 on", validity(UtcTime("241301000000Z"), after), false, true},
      {"month 13 before 1970 reads as 0", validity(GeneralizedTime("19601301000000Z"), after), true,
       true, [](auto &c) { EXPECT_EQ(c.NotBefore, 0); }},
      {"a time of another type", validity(Utf8("240101000000Z"), after), false, false},
      {"a name of 20 kept attributes", With([](Parts &p) { p.subject = Name(20); }), true, true,
       [](auto &c) { EXPECT_EQ(c.Subject.Count, 20u); }},
      {"a name of 21 kept attributes", With([](Parts &p) { p.subject = Name(21); }), false, true},
      {"others do not count", With([](Parts &p) { p.issuer = Name(20, 5); }), true, true,
       [](auto &c) { EXPECT_EQ(c.Issuer.Count, 20u); }},
      {"a BMPString loses its zero octets", With([](Parts &p) {
         // Each character takes two octets, high one first: 00 'H' 00 'i'. Dropping the zeros
         // leaves plain text for Latin letters.
         p.subject = Seq({Attribute(kCommonName, Tlv(0x1E, {0, 'H', 0, 'i'}))});
       }),
       true, true, [](auto &c) { EXPECT_STREQ(c.Subject.Attributes[0].Text, "Hi"); }},
      {"a value of another class",
       With([](Parts &p) { p.subject = Seq({Attribute(kCommonName, Tlv(0x80, {'x'}))}); }), false,
       false},
      {"an empty SET", With([](Parts &p) { p.subject = Seq({Set({})}); }), false, true},
      {"a text too long for a heap block", With([](Parts &p) {
         // A block of exactly this size can be allocated, as the last test does, but the text also
         // needs a terminating zero, which no longer fits.
         std::string text(HEAP_MAX_UNITS * HEAP_GRANULE, 'a');
         p.subject = Seq({Attribute(kCommonName, Utf8(text))});
       }),
       false, true},
  });
}

// Key usage is recognised by the start of its identifier, so 2.5.29.15.1 counts as key usage too.
// The tag 0xC4 has the number of an OCTET STRING but the private class, and the parser accepts it
// only after a critical flag.
TEST_F(CertRulesTest, Extensions) {
  auto extensions = [](std::initializer_list<Bytes> list) {
    // Copying an initializer_list does not copy its elements, so this lambda must not outlive the
    // call. With runs it at once, while the elements still exist.
    return With([=](Parts &p) { p.rest = Extensions(list); });
  };
  // The octets 80 80 01 80 reverse to 01 01 80 01. The first goes into the lowest bits, which
  // gives 0x01800101, and the fifth octet is dropped. A path length is read high octet first: 01
  // 00 is 256.
  Run({
      {"key usage over four octets keeps four",
       extensions({Seq({Oid(kKeyUsage), Octets(Bits({0x80, 0x80, 0x01, 0x80, 0xFF}))})}), true,
       true, [](auto &c) { EXPECT_EQ(c.KeyUsage, 0x01800101u); }},
      {"an empty key usage", extensions({Seq({Oid(kKeyUsage), Octets(Bits({}))})}), true, true,
       [](auto &c) {
         // The flag records that the extension is present, which tells an empty key usage from a
         // missing one; the value is 0 in both.
         EXPECT_EQ(c.ExtensionFlags, CERT_EXTENSION_KEY_USAGE);
         EXPECT_EQ(c.KeyUsage, 0u);
       }},
      {"key usage without its BIT STRING",
       extensions({Seq({Oid(kKeyUsage), Octets(Integer({1}))})}), false, true},
      {"a longer identifier under key usage is read as one",
       extensions({Seq({Oid({2, 5, 29, 15, 1}), Octets(Bits({0x80}, 7))})}), true, true,
       [](auto &c) { EXPECT_EQ(c.KeyUsage, 1u); }},
      {"empty basic constraints", extensions({BasicConstraints({})}), true, true,
       [](auto &c) { EXPECT_EQ(c.ExtensionFlags, CERT_EXTENSION_BASIC_CONSTRAINTS); }},
      {"a CA flag and a path length",
       extensions({BasicConstraints(Cat({Boolean(0xFF), Integer({3})}))}), true, true,
       [](auto &c) {
         // CaFlag keeps the encoded octet, so true is 0xFF and not 1. Code that uses it should
         // compare with zero.
         EXPECT_EQ(c.CaFlag, 0xFF);
         EXPECT_EQ(c.PathLength, 3);
         EXPECT_EQ(c.ExtensionFlags, CERT_EXTENSION_BASIC_CONSTRAINTS | CERT_EXTENSION_PATH_LENGTH);
       }},
      {"a path length of two octets", extensions({BasicConstraints(Integer({0x01, 0x00}))}), true,
       true, [](auto &c) { EXPECT_EQ(c.PathLength, 256); }},
      {"a CA flag followed by something else",
       extensions({BasicConstraints(Cat({Boolean(0xFF), Utf8("3")}))}), false, true},
      {"basic constraints of another class", extensions({BasicConstraints(Tlv(0x80, {0x01}))}),
       false, true},
      {"basic constraints without a SEQUENCE",
       extensions({Seq({Oid(kBasicConstraints), Octets(Integer({1}))})}), false, true},
      {"a value of the private class after the critical flag",
       extensions({Seq({Oid(kKeyUsage), Boolean(0xFF), Tlv(0xC4, Bits({0x80}, 7))})}), true, false,
       [](auto &c) { EXPECT_EQ(c.KeyUsage, 1u); }},
      {"a value of the private class without the flag",
       extensions({Seq({Oid(kKeyUsage), Tlv(0xC4, Bits({0x80}, 7))})}), false, false},
      {"an extension without its value", extensions({Seq({Oid(kKeyUsage)})}), false, false},
      {"an unknown extension is not read",
       extensions({Seq({Oid({1, 2, 3}), Octets({0xFF, 0xFF})})}), true, true,
       [](auto &c) { EXPECT_EQ(c.ExtensionFlags, 0u); }},
  });
}

TEST_F(CertRulesTest, OuterElements) {
  Parts plain;
  // Unused bits are refused in the signature, although key usage may have them. The empty BIT
  // STRINGs lack even the octet that counts unused bits, so they are written with Tlv, as Bits
  // would add it.
  Run({
      {"anything after the signature is not read", With([](Parts &p) {
         p.signature = Cat({p.signature, Integer({1})});
       }),
       true, false},
      {"a signature with unused bits", With([](Parts &p) { p.signature = Bits({0x80}, 7); }), false,
       true},
      {"an empty signature", With([](Parts &p) { p.signature = Tlv(0x03, {}); }), false, false},
      {"an empty key BIT STRING", With([](Parts &p) {
         p.key = Seq({Seq({Oid({1, 2, 840, 10045, 2, 1})}), Tlv(0x03, {})});
       }),
       false, false},
  });

  // The outer SEQUENCE bounds the parse; what follows it is not the
  // certificate's.
  Bytes der = Cat({plain.Build(), {0xFF, 0xFF}});
  const ParsedCertificate *parsed = ParseCertificate(der.data(), der.size());
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->DerLength, der.size() - 2);
}

TEST_F(CertRulesTest, EachParseStartsOnAnEmptyHeapAndARefusalLeavesItEmpty) {
  // Forty e-mail addresses of 1000 octets: each replaced one goes back to
  // the heap, else they would not fit.
  Bytes names;
  // The parser keeps one e-mail address per name, the last. These do not count as kept attributes,
  // so forty of them pass where 21 organizations are refused.
  for (int i = 0; i < 40; i++) names = Cat({names, Attribute(kEmail, Tlv(0x16, Bytes(1000, 'm')))});
  Parts mail = With([&](Parts &p) { p.subject = Tlv(0x30, names); });
  Bytes der = mail.Build();
  // Nothing here resets the heap between rounds, so each parse must cope with the blocks that the
  // previous certificate still holds.
  for (int round = 0; round < 3; round++) {
    ASSERT_NE(ParseCertificate(der.data(), der.size()), nullptr) << round;
  }

  // The limit is passed only at the last attribute, after the issuer and twenty others, so the
  // refusal comes when there is already something to give back.
  Bytes refused = With([](Parts &p) { p.subject = Name(21); }).Build();
  ASSERT_EQ(ParseCertificate(refused.data(), refused.size()), nullptr);
  // Blocks left behind by the refused parse could stand in the way of two allocations of the
  // largest size. They are not freed here because TearDown resets the heap.
  EXPECT_NE(HeapAllocate(HEAP_MAX_UNITS * HEAP_GRANULE), nullptr);
  EXPECT_NE(HeapAllocate(HEAP_MAX_UNITS * HEAP_GRANULE), nullptr);
}

}  // namespace
