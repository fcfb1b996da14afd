// X.509 names and certificates.
#include "auth/certificate.h"

#include "support/heap.h"
#include "support/memory.h"

namespace {

// The elements of one constructed element's content, read in turn. Reading
// past the last one fails, so every element stays inside its parent.
typedef struct {
  const UINT8 *At;
  const UINT8 *End;
} DerCursor;

DerCursor Inside(const DerElement *Element) {
  return {Element->Content, Element->Content + Element->Length};
}

BOOLEAN AtEnd(const DerCursor *Cursor) { return Cursor->At == Cursor->End; }

INTN ReadNext(DerCursor *Cursor, DerElement *Element) {
  if (ReadDerHeader(Cursor->At, (UINTN)(Cursor->End - Cursor->At), Element) != 0) {
    return -1;
  }
  Cursor->At = Element->Content + Element->Length;
  return 0;
}

BOOLEAN IsUniversal(const DerElement *Element, UINT32 Tag) {
  return Element->Class == DER_CLASS_UNIVERSAL && Element->Tag == Tag;
}

// The next element, which must be the universal one of this tag.
INTN ReadUniversal(DerCursor *Cursor, UINT32 Tag, DerElement *Element) {
  if (ReadNext(Cursor, Element) != 0 || !IsUniversal(Element, Tag)) {
    return -1;
  }
  return 0;
}

// TRUE when the identifier's first Count arcs are these.
BOOLEAN OidStartsWith(const OidArcs *Oid, const UINT32 *Arcs, UINT64 Count) {
  if (Oid->Count < Count) {
    return FALSE;
  }
  for (UINT64 Index = 0; Index < Count; Index++) {
    if (Oid->Arcs[Index] != Arcs[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

BOOLEAN OidIs(const OidArcs *Oid, const UINT32 *Arcs, UINT64 Count) {
  return Oid->Count == Count && OidStartsWith(Oid, Arcs, Count);
}

// Name attributes: 2.5.4.n, domainComponent and emailAddress.
const UINT32 kX520Arcs[] = {2, 5, 4};
const UINT32 kDomainComponentArcs[] = {0, 9, 2342, 19200300, 100, 1, 25};
const UINT32 kEmailAddressArcs[] = {1, 2, 840, 113549, 1, 9, 1};
const struct {
  UINT32 Arc;
  UINT32 Code;
} kX520Attributes[] = {
    {3, CERT_ATTRIBUTE_COMMON_NAME},   {6, CERT_ATTRIBUTE_COUNTRY},
    {7, CERT_ATTRIBUTE_LOCALITY},      {8, CERT_ATTRIBUTE_STATE_OR_PROVINCE},
    {10, CERT_ATTRIBUTE_ORGANIZATION}, {11, CERT_ATTRIBUTE_ORGANIZATIONAL_UNIT},
};

// The code of a kept attribute, 0 for another.
UINT32 AttributeCode(const OidArcs *Oid) {
  if (OidIs(Oid, kDomainComponentArcs, 7)) {
    return CERT_ATTRIBUTE_DOMAIN_COMPONENT;
  }
  if (Oid->Count == 4 && OidStartsWith(Oid, kX520Arcs, 3)) {
    for (const auto &Attribute : kX520Attributes) {
      if (Oid->Arcs[3] == Attribute.Arc) {
        return Attribute.Code;
      }
    }
  }
  return 0;
}

// A null-terminated copy of the content, without its zero octets when
// DropZeros (so a BMPString of Latin letters reads as their 8-bit text).
CHAR8 *CopyText(const DerElement *Value, BOOLEAN DropZeros) {
  CHAR8 *Text = (CHAR8 *)HeapAllocate((UINTN)Value->Length + 1);
  if (Text == nullptr) {
    return nullptr;
  }
  UINTN Out = 0;
  for (UINT32 Index = 0; Index < Value->Length; Index++) {
    UINT8 Octet = Value->Content[Index];
    if (Octet != 0 || !DropZeros) {
      Text[Out++] = (CHAR8)Octet;
    }
  }
  return Text;
}

// Two, or four, characters of a time as a decimal number: leading blanks
// and tabs are skipped and the first other non-digit ends the number.
UINT32 TimeField(const UINT8 *Text, UINTN Width) {
  UINTN At = 0;
  while (At < Width && (Text[At] == ' ' || Text[At] == '\t')) {
    At++;
  }
  UINT32 Value = 0;
  while (At < Width && Text[At] >= '0' && Text[At] <= '9') {
    Value = Value * 10 + (UINT32)(Text[At++] - '0');
  }
  return Value;
}

INTN ReadTime(DerCursor *Cursor, INT32 *Seconds) {
  DerElement Time;
  if (ReadNext(Cursor, &Time) != 0 || Time.Class != DER_CLASS_UNIVERSAL) {
    return -1;
  }
  const UINT8 *Text = Time.Content;
  UINT32 Year;
  UINTN YearWidth;
  if (Time.Tag == DER_TAG_UTC_TIME) {
    // YYMMDDHHMMSSZ; YY below 50 is 20YY, else 19YY.
    if (Time.Length != 13 || Text[12] != 'Z') {
      return -1;
    }
    YearWidth = 2;
    Year = 1900 + TimeField(Text, 2);
    if (Year < 1950) {
      Year += 100;
    }
  } else if (Time.Tag == DER_TAG_GENERALIZED_TIME) {
    // YYYYMMDDHHMMSS then anything (a fraction) up to the closing Z.
    if (Time.Length < 14 || Text[Time.Length - 1] != 'Z') {
      return -1;
    }
    YearWidth = 4;
    Year = TimeField(Text, 4);
  } else {
    return -1;
  }
  const UINT8 *Fields = Text + YearWidth;
  if (CertTimeToSeconds(Year, TimeField(Fields, 2), TimeField(Fields + 2, 2),
                        TimeField(Fields + 4, 2), TimeField(Fields + 6, 2),
                        TimeField(Fields + 8, 2), Seconds) == 0) {
    return 0;
  }
  // Times before 1970 read as the start of the count.
  *Seconds = 0;
  return Year < 1970 ? 0 : -1;
}

INTN ReadAlgorithmIdentifier(DerCursor *Cursor, OidArcs *Oid) {
  DerElement Sequence, Identifier;
  if (ReadUniversal(Cursor, DER_TAG_SEQUENCE, &Sequence) != 0) {
    return -1;
  }
  DerCursor Fields = Inside(&Sequence);
  if (ReadNext(&Fields, &Identifier) != 0) {
    return -1;
  }
  return ReadObjectIdentifier(&Identifier, Oid);  // the parameters are not read
}

// A BIT STRING with its unused-bits octet; the bits are what follows it.
INTN ReadBitString(DerCursor *Cursor, const UINT8 **Bits, UINT64 *Length, BOOLEAN WholeOctets) {
  DerElement String;
  if (ReadUniversal(Cursor, DER_TAG_BIT_STRING, &String) != 0 || String.Length == 0 ||
      (WholeOctets && String.Content[0] != 0)) {
    return -1;
  }
  *Bits = String.Content + 1;
  *Length = String.Length - 1;
  return 0;
}

UINT8 ReverseBits(UINT8 Octet) {
  UINT8 Reversed = 0;
  for (UINT8 Bit = 0; Bit < 8; Bit++) {
    Reversed = (UINT8)((Reversed << 1) | ((Octet >> Bit) & 1));
  }
  return Reversed;
}

INTN ReadKeyUsage(const DerElement *Value, ParsedCertificate *Certificate) {
  DerCursor Cursor = Inside(Value);
  const UINT8 *Bits;
  UINT64 Length;
  if (ReadBitString(&Cursor, &Bits, &Length, FALSE) != 0) {
    return -1;
  }
  // The first named bit (the top bit of the first octet) becomes bit 0.
  Certificate->ExtensionFlags |= CERT_EXTENSION_KEY_USAGE;
  Certificate->KeyUsage = 0;
  for (UINT64 Index = 0; Index < Length && Index < 4; Index++) {
    Certificate->KeyUsage |= (UINT32)ReverseBits(Bits[Index]) << (8 * Index);
  }
  return 0;
}

INTN ReadBasicConstraints(const DerElement *Value, ParsedCertificate *Certificate) {
  DerCursor Outer = Inside(Value);
  DerElement Sequence, Field;
  if (ReadUniversal(&Outer, DER_TAG_SEQUENCE, &Sequence) != 0) {
    return -1;
  }
  Certificate->ExtensionFlags |= CERT_EXTENSION_BASIC_CONSTRAINTS;
  DerCursor Fields = Inside(&Sequence);
  if (AtEnd(&Fields)) {
    return 0;
  }
  if (ReadNext(&Fields, &Field) != 0 || Field.Class != DER_CLASS_UNIVERSAL) {
    return -1;
  }
  if (Field.Tag == DER_TAG_BOOLEAN) {
    Certificate->CaFlag = Field.Content[0];
    if (AtEnd(&Fields)) {
      return 0;
    }
    if (ReadNext(&Fields, &Field) != 0) {
      return -1;
    }
  }
  if (!IsUniversal(&Field, DER_TAG_INTEGER)) {
    return -1;
  }
  // Big-endian; a longer INTEGER keeps its last four octets.
  UINT32 PathLength = 0;
  for (UINT32 Index = 0; Index < Field.Length; Index++) {
    PathLength = (PathLength << 8) | Field.Content[Index];
  }
  Certificate->PathLength = (INT32)PathLength;
  Certificate->ExtensionFlags |= CERT_EXTENSION_PATH_LENGTH;
  return 0;
}

const UINT32 kCertificateExtensionArcs[] = {2, 5, 29};
const UINT32 kKeyUsageArc = 15;
const UINT32 kBasicConstraintsArc = 19;

// The content of the [3] wrapper: a SEQUENCE of extensions, each the
// identifier, an optional critical BOOLEAN, and the value's OCTET STRING.
INTN ReadExtensions(const DerElement *Wrapper, ParsedCertificate *Certificate) {
  DerCursor Outer = Inside(Wrapper);
  DerElement List;
  if (ReadUniversal(&Outer, DER_TAG_SEQUENCE, &List) != 0) {
    return -1;
  }
  DerCursor Extensions = Inside(&List);
  while (!AtEnd(&Extensions)) {
    DerElement Extension, Identifier, Value;
    OidArcs Oid;
    if (ReadUniversal(&Extensions, DER_TAG_SEQUENCE, &Extension) != 0) {
      return -1;
    }
    DerCursor Fields = Inside(&Extension);
    if (ReadNext(&Fields, &Identifier) != 0 || ReadObjectIdentifier(&Identifier, &Oid) != 0 ||
        ReadNext(&Fields, &Value) != 0) {
      return -1;
    }
    BOOLEAN AfterCritical = FALSE;
    if (IsUniversal(&Value, DER_TAG_BOOLEAN)) {
      AfterCritical = TRUE;
      if (ReadNext(&Fields, &Value) != 0) {
        return -1;
      }
    }
    // After the critical flag the value may also carry the private class.
    BOOLEAN ClassFits =
        Value.Class == DER_CLASS_UNIVERSAL || (AfterCritical && Value.Class == DER_CLASS_PRIVATE);
    if (Value.Tag != DER_TAG_OCTET_STRING || !ClassFits) {
      return -1;
    }
    // 2.5.29.15 and 2.5.29.19, and any longer identifier under them.
    if (Oid.Count < 4 || !OidStartsWith(&Oid, kCertificateExtensionArcs, 3)) {
      continue;
    }
    INTN Status = 0;
    if (Oid.Arcs[3] == kKeyUsageArc) {
      Status = ReadKeyUsage(&Value, Certificate);
    } else if (Oid.Arcs[3] == kBasicConstraintsArc) {
      Status = ReadBasicConstraints(&Value, Certificate);
    }
    if (Status != 0) {
      return -1;
    }
  }
  return 0;
}

// After the subject public key: the optional unique identifiers [1] and [2]
// are stepped over, extensions [3] are read in a version-3 certificate and
// refused in another; any other context tag ends the part.
INTN ReadOptionalFields(DerCursor *Fields, ParsedCertificate *Certificate) {
  DerElement Element;
  if (ReadNext(Fields, &Element) != 0 || Element.Class != DER_CLASS_CONTEXT) {
    return -1;
  }
  for (UINT32 UniqueId = 1; UniqueId <= 2; UniqueId++) {
    if (Element.Tag != UniqueId) {
      continue;
    }
    if (AtEnd(Fields)) {
      return 0;
    }
    if (ReadNext(Fields, &Element) != 0 || Element.Class != DER_CLASS_CONTEXT) {
      return -1;
    }
  }
  if (Element.Tag != 3) {
    return 0;
  }
  if (Certificate->Version != 2) {
    return -1;
  }
  return ReadExtensions(&Element, Certificate);
}

INTN ReadToBeSigned(DerCursor *Outer, ParsedCertificate *Certificate) {
  const UINT8 *Start = Outer->At;
  DerElement Tbs, Element;
  if (ReadUniversal(Outer, DER_TAG_SEQUENCE, &Tbs) != 0) {
    return -1;
  }
  Certificate->TbsDer = Start;
  Certificate->TbsDerLength = (UINT64)(Outer->At - Start);

  DerCursor Fields = Inside(&Tbs);
  if (ReadNext(&Fields, &Element) != 0) {
    return -1;
  }
  if (Element.Class == DER_CLASS_CONTEXT) {
    // [n] { INTEGER version }: one octet, at most 2 (v3).
    DerCursor Wrapped = Inside(&Element);
    DerElement Version;
    if (ReadUniversal(&Wrapped, DER_TAG_INTEGER, &Version) != 0 || Version.Length != 1 ||
        Version.Content[0] > 2) {
      return -1;
    }
    Certificate->Version = Version.Content[0];
    if (ReadNext(&Fields, &Element) != 0) {
      return -1;
    }
  }

  if (!IsUniversal(&Element, DER_TAG_INTEGER) || Element.Length == 0 ||
      Element.Length > CERT_SERIAL_MAX_LENGTH) {
    return -1;
  }
  const UINT8 *Serial = Element.Content;
  UINT64 SerialLength = Element.Length;
  while (SerialLength > 0 && Serial[0] == 0) {
    Serial++;
    SerialLength--;
  }
  Certificate->Serial = Serial;
  Certificate->SerialLength = SerialLength;

  DerElement Issuer, Validity, Subject;
  if (ReadAlgorithmIdentifier(&Fields, &Certificate->TbsSignatureAlgorithm) != 0 ||
      ReadUniversal(&Fields, DER_TAG_SEQUENCE, &Issuer) != 0 ||
      ReadCertName(&Issuer, &Certificate->Issuer) != 0 ||
      ReadUniversal(&Fields, DER_TAG_SEQUENCE, &Validity) != 0) {
    return -1;
  }
  DerCursor Times = Inside(&Validity);
  if (ReadTime(&Times, &Certificate->NotBefore) != 0 ||
      ReadTime(&Times, &Certificate->NotAfter) != 0 ||
      ReadUniversal(&Fields, DER_TAG_SEQUENCE, &Subject) != 0 ||
      ReadCertName(&Subject, &Certificate->Subject) != 0) {
    return -1;
  }

  DerElement KeyInfo;
  if (ReadUniversal(&Fields, DER_TAG_SEQUENCE, &KeyInfo) != 0) {
    return -1;
  }
  DerCursor Key = Inside(&KeyInfo);
  if (ReadAlgorithmIdentifier(&Key, &Certificate->PublicKeyAlgorithm) != 0 ||
      ReadBitString(&Key, &Certificate->PublicKey, &Certificate->PublicKeyLength, FALSE) != 0) {
    return -1;
  }

  // A version-1 certificate ends with its key, whatever follows.
  if (AtEnd(&Fields) || Certificate->Version == 0) {
    return 0;
  }
  return ReadOptionalFields(&Fields, Certificate);
}

}  // namespace

INTN ReadCertName(const DerElement *Element, CertName *Name) {
  if (!IsUniversal(Element, DER_TAG_SEQUENCE)) {
    return -1;
  }
  DerCursor Sets = Inside(Element);
  while (!AtEnd(&Sets)) {
    DerElement Set, Pair, Type, Value;
    OidArcs Oid;
    if (ReadUniversal(&Sets, DER_TAG_SET, &Set) != 0) {
      return -1;
    }
    // Only the first type-and-value pair of a set is read.
    DerCursor Pairs = Inside(&Set);
    if (ReadUniversal(&Pairs, DER_TAG_SEQUENCE, &Pair) != 0) {
      return -1;
    }
    DerCursor Fields = Inside(&Pair);
    if (ReadNext(&Fields, &Type) != 0 || ReadObjectIdentifier(&Type, &Oid) != 0 ||
        ReadNext(&Fields, &Value) != 0 || Value.Class != DER_CLASS_UNIVERSAL) {
      return -1;
    }

    if (OidIs(&Oid, kEmailAddressArcs, 7)) {
      CHAR8 *Email = CopyText(&Value, FALSE);
      if (Email == nullptr) {
        return -1;
      }
      HeapFree((VOID *)Name->Email);
      Name->Email = Email;
      continue;
    }
    UINT32 Code = AttributeCode(&Oid);
    if (Code == 0) {
      continue;
    }
    if (Name->Count == CERT_NAME_MAX_ATTRIBUTES) {
      return -1;
    }
    CHAR8 *Text = CopyText(&Value, TRUE);
    if (Text == nullptr) {
      return -1;
    }
    Name->Attributes[Name->Count].Code = Code;
    Name->Attributes[Name->Count].Text = Text;
    Name->Count++;
  }
  return 0;
}

ParsedCertificate *ParseCertificate(const UINT8 *Data, UINTN Length) {
  HeapReset();
  if (Data == nullptr) {
    return nullptr;
  }
  ParsedCertificate *Certificate = (ParsedCertificate *)HeapAllocate(sizeof(ParsedCertificate));
  if (Certificate == nullptr) {
    return nullptr;
  }
  DerCursor Input = {Data, Data + Length};
  DerElement Whole;
  if (ReadUniversal(&Input, DER_TAG_SEQUENCE, &Whole) != 0) {
    HeapReset();
    return nullptr;
  }
  Certificate->Der = Data;
  Certificate->DerLength = (UINT64)(Input.At - Data);

  // Whatever follows the signature inside the outer SEQUENCE is not read.
  DerCursor Parts = Inside(&Whole);
  if (ReadToBeSigned(&Parts, Certificate) != 0 ||
      ReadAlgorithmIdentifier(&Parts, &Certificate->SignatureAlgorithm) != 0 ||
      ReadBitString(&Parts, &Certificate->Signature, &Certificate->SignatureLength, TRUE) != 0) {
    HeapReset();
    return nullptr;
  }
  return Certificate;
}
