// DER element headers and object identifiers.
#include "auth/certificate.h"

#include "support/memory.h"

namespace {

const UINT8 kHighTagForm = 0x1F;
const UINT8 kLongLengthForm = 0x80;
const UINT8 kMaxLengthOctets = 4;

}  // namespace

// Reads one identifier and length and leaves Content pointing into Data, with no copy. A result of
// -1 can leave Element partly filled, so use it only after 0.
INTN ReadDerHeader(const UINT8 *Data, UINTN Length, DerElement *Element) {
  MemZero(Element, sizeof(*Element));
  if (Data == nullptr || Length == 0) {
    return -1;
  }
  UINTN At = 0;
  UINT8 Identifier = Data[At++];
  Element->Identifier = Identifier;
  Element->Class = (UINT8)(Identifier >> 6);
  Element->Constructed = (UINT8)((Identifier >> 5) & 1);

  UINT32 Tag = Identifier & kHighTagForm;
  if (Tag == kHighTagForm) {
    // Seven bits per octet while the top bit is set. A number too large for
    // 32 bits cannot be recorded and would read as a smaller one.
    Tag = 0;
    UINT8 Octet;
    do {
      // The shift by 7 below needs the top seven bits of Tag clear. 1F 81 00 reads as tag 128.
      if (At == Length || (Tag >> 25) != 0) {
        return -1;
      }
      Octet = Data[At++];
      Tag = (Tag << 7) | (Octet & 0x7Fu);
    } while ((Octet & 0x80) != 0);
  }
  Element->Tag = Tag;

  if (At == Length) {
    return -1;
  }
  UINT8 First = Data[At++];
  UINT32 Content = First;
  if (First == 0xFF) {
    return -1;
  }
  if ((First & kLongLengthForm) != 0) {
    // 0x80, the indefinite form, counts no octets and reads as length 0.
    UINT8 Count = First & 0x7F;
    // Four octets are the most a 32-bit Content can hold; 82 01 00 reads as 256. Length - At
    // cannot wrap, since At never passes Length.
    if (Count > kMaxLengthOctets || Count > Length - At) {
      return -1;
    }
    Content = 0;
    for (UINT8 Index = 0; Index < Count; Index++) {
      Content = (Content << 8) | Data[At++];
    }
  }
  if (Content > Length - At) {
    return -1;
  }
  Element->Content = Data + At;
  Element->Length = Content;

  // Content is already known to fit and its length is tested first, so Data[At] is read only when
  // that octet exists.
  if (Element->Class == DER_CLASS_UNIVERSAL && Tag == DER_TAG_BOOLEAN &&
      (Content != 1 || (Data[At] != 0x00 && Data[At] != 0xFF))) {
    return -1;
  }
  return 0;
}

INTN ReadObjectIdentifier(const DerElement *Element, OidArcs *Oid) {
  MemZero(Oid, sizeof(*Oid));
  if (Element->Class != DER_CLASS_UNIVERSAL || Element->Tag != DER_TAG_OBJECT_IDENTIFIER ||
      Element->Length == 0) {
    return -1;
  }
  const UINT8 *At = Element->Content;
  const UINT8 *End = At + Element->Length;
  while (At < End) {
    UINT32 Value = 0;
    UINT8 Octet;
    do {
      // An arc whose last octet still has its top bit set runs into End and fails.
      if (At == End || (Value >> 25) != 0) {
        return -1;
      }
      Octet = *At++;
      Value = (Value << 7) | (Octet & 0x7Fu);
    } while ((Octet & 0x80) != 0);

    if (Oid->Count == 0) {
      // The first value packs two arcs as 40 * first + second. 0x55 is 85 and gives 2.5; the cap
      // at 2 lets 88 37, which is 1079, read as 2.999.
      UINT32 First = Value / 40;
      if (First > 2) {
        First = 2;
      }
      Oid->Arcs[0] = First;
      Oid->Arcs[1] = Value - 40 * First;
      Oid->Count = 2;
      continue;
    }
    if (Oid->Count == OID_MAX_ARCS) {
      return -1;
    }
    Oid->Arcs[Oid->Count++] = Value;
  }
  return 0;
}
