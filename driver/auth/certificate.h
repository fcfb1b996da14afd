// The certificate reader: DER element headers, object identifiers, X.509
// names and whole certificates, and the calendar conversions of the
// authenticated-variable code.
//
// Every input is attacker-controlled. Each read is bounded by its enclosing
// element: an element that claims more content than its parent holds, or a
// header cut off by the end of its range, fails the read. The parse routines
// return 0 on success and -1 on any failure; a failure anywhere fails the
// whole certificate.
#pragma once

#include "uefi/base.h"

// Identifier classes (the identifier octet's top two bits).
#define DER_CLASS_UNIVERSAL 0u
#define DER_CLASS_APPLICATION 1u
#define DER_CLASS_CONTEXT 2u
#define DER_CLASS_PRIVATE 3u

// Universal tag numbers the reader looks at.
#define DER_TAG_BOOLEAN 1u
#define DER_TAG_INTEGER 2u
#define DER_TAG_BIT_STRING 3u
#define DER_TAG_OCTET_STRING 4u
#define DER_TAG_OBJECT_IDENTIFIER 6u
#define DER_TAG_SEQUENCE 16u
#define DER_TAG_SET 17u
#define DER_TAG_UTC_TIME 23u
#define DER_TAG_GENERALIZED_TIME 24u

// One element header as read; the content follows at Content.
typedef struct {
  const UINT8 *Content;
  UINT8 Identifier;
  UINT8 Class;        // DER_CLASS_*
  UINT8 Constructed;  // 1 when identifier bit 5 is set
  UINT32 Tag;
  UINT32 Length;  // content octets
} DerElement;

// Reads the header of the element that starts at Data, within
// [Data, Data + Length). The long length form takes at most four length
// octets; the indefinite form (0x80) reads as length 0. A universal BOOLEAN
// must be one octet, 0x00 or 0xFF. Does not advance: the next element starts
// at Content + Length.
INTN ReadDerHeader(const UINT8 *Data, UINTN Length, DerElement *Element);

#define OID_MAX_ARCS 20u

typedef struct {
  UINT32 Arcs[OID_MAX_ARCS];
  UINT64 Count;
} OidArcs;

// The arcs of a universal OBJECT IDENTIFIER element with content. The first
// sub-identifier v gives the arcs min(v / 40, 2) and the rest. Refused: more
// than OID_MAX_ARCS arcs, a sub-identifier cut off by the end of the content
// or too large for 32 bits.
INTN ReadObjectIdentifier(const DerElement *Element, OidArcs *Oid);

// Name attributes kept by code.
#define CERT_ATTRIBUTE_DOMAIN_COMPONENT 1u     // 0.9.2342.19200300.100.1.25
#define CERT_ATTRIBUTE_COMMON_NAME 2u          // 2.5.4.3
#define CERT_ATTRIBUTE_COUNTRY 3u              // 2.5.4.6
#define CERT_ATTRIBUTE_LOCALITY 4u             // 2.5.4.7
#define CERT_ATTRIBUTE_STATE_OR_PROVINCE 5u    // 2.5.4.8
#define CERT_ATTRIBUTE_ORGANIZATION 6u         // 2.5.4.10
#define CERT_ATTRIBUTE_ORGANIZATIONAL_UNIT 7u  // 2.5.4.11

#define CERT_NAME_MAX_ATTRIBUTES 20u

typedef struct {
  UINT32 Code;  // CERT_ATTRIBUTE_*
  const CHAR8 *Text;
} CertNameAttribute;

// A distinguished name: the attributes above in the order of the name, and
// the last emailAddress (1.2.840.113549.1.9.1). Texts live in the
// small-block heap: an attribute's value octets with every zero octet
// dropped, the e-mail address as its octets; both end with a null.
typedef struct {
  CertNameAttribute Attributes[CERT_NAME_MAX_ATTRIBUTES];
  UINT64 Count;
  const CHAR8 *Email;
} CertName;

// Reads a Name element (a SEQUENCE of SETs of type-and-value SEQUENCEs; only
// the first pair of a SET counts) into Name, which must start zeroed. Other
// attributes are stepped over. Refused: more than CERT_NAME_MAX_ATTRIBUTES
// kept attributes, a malformed element, a text the heap cannot hold.
INTN ReadCertName(const DerElement *Element, CertName *Name);

#define CERT_SERIAL_MAX_LENGTH 20u

// ExtensionFlags bits.
#define CERT_EXTENSION_BASIC_CONSTRAINTS 0x1u
#define CERT_EXTENSION_PATH_LENGTH 0x2u
#define CERT_EXTENSION_KEY_USAGE 0x4u

// The fields of one certificate. The record and the name texts live in the
// small-block heap; every other pointer points into the parsed input and is
// valid only while the input is.
typedef struct {
  UINT32 Version;       // 0, 1 or 2 for v1, v2, v3
  const UINT8 *Serial;  // without its leading zero octets
  UINT64 SerialLength;
  OidArcs TbsSignatureAlgorithm;  // of the to-be-signed part
  CertName Issuer;
  CertName Subject;
  INT32 NotBefore;  // seconds since 1970-01-01 00:00:00, see
  INT32 NotAfter;   // CertTimeToSeconds
  OidArcs PublicKeyAlgorithm;
  const UINT8 *PublicKey;  // after the BIT STRING's unused-bits octet
  UINT64 PublicKeyLength;
  OidArcs SignatureAlgorithm;  // the outer one
  const UINT8 *Signature;      // after the unused-bits octet
  UINT64 SignatureLength;
  UINT32 ExtensionFlags;  // CERT_EXTENSION_*
  UINT8 CaFlag;           // the basic-constraints BOOLEAN octet
  INT32 PathLength;
  UINT32 KeyUsage;   // bit 0 the first named bit (digitalSignature)
  const UINT8 *Der;  // the whole certificate
  UINT64 DerLength;
  const UINT8 *TbsDer;  // the to-be-signed part, header included
  UINT64 TbsDerLength;
} ParsedCertificate;

// Parses the DER certificate that starts at Data (bytes after it up to
// Length are not looked at). The small-block heap is reset first, so
// nothing of an earlier parse survives; on failure it is reset again and the
// result is null. The record lasts until the caller's next HeapReset (or the
// next parse).
ParsedCertificate *ParseCertificate(const UINT8 *Data, UINTN Length);

// Days in the year before the first of month m (1-12): index m for a common
// year, m + 14 for a leap year. Entries 0, 13, 14 and 27 are not used.
extern const INT32 DaysBeforeMonth[28];

// Seconds since 1970-01-01 00:00:00, summed in 32-bit arithmetic: from
// 2038-01-19 03:14:08 the result reads negative, and it wraps modulo 2^32.
// Refused (Seconds 0): a year before 1970, month outside 1-12, day outside
// 1-31, hour above 23, minute above 59, second above 60. The day is not
// checked against its month (February 31 is March 3 of a common year).
INTN CertTimeToSeconds(UINT32 Year, UINT32 Month, UINT32 Day, UINT32 Hour, UINT32 Minute,
                       UINT32 Second, INT32 *Seconds);

// The same rules over an EFI_TIME's date and time, in 64 bits; Nanosecond,
// TimeZone and Daylight are not used. EFI_INVALID_PARAMETER for a refused
// time or a null argument.
EFI_STATUS EfiTimeToSeconds(const EFI_TIME *Time, UINT64 *Seconds);
