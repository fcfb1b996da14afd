#include "support/strings.h"

INTN WideStrNCompare(const CHAR16 *A, const CHAR16 *B, UINTN Count) {
  if (Count == 0) {
    return 0;
  }
  // Stopping at Count 1 leaves the last permitted unit for the subtraction. "AB" against "AC"
  // gives 0 for Count 1 and -1 for Count 2.
  while (Count > 1 && *A != 0 && *A == *B) {
    A++;
    B++;
    Count--;
  }
  return (INTN)*A - (INTN)*B;
}

BOOLEAN WideStrEqual(const CHAR16 *Name, const CHAR16 *Expected) {
  UINTN Length = WideStrNLength(Expected, STRING_MAX_LENGTH);
  return WideStrNLength(Name, Length + 1) == Length && WideStrNCompare(Name, Expected, Length) == 0;
}

UINTN WideStrNLength(const CHAR16 *String, UINTN MaxLength) {
  if (String == nullptr) {
    return 0;
  }
  UINTN Length = 0;
  while (Length < MaxLength && String[Length] != 0) {
    Length++;
  }
  return Length;
}

EFI_STATUS WideStrCopyBounded(CHAR16 *Destination, UINTN Capacity, const CHAR16 *Source) {
  if (Destination == nullptr || Source == nullptr || Capacity == 0 ||
      Capacity > STRING_MAX_LENGTH) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Length = WideStrNLength(Source, Capacity);
  // With Capacity 4, "abc" fits with its null; "abcd" measures 4 and is refused.
  if (Length >= Capacity) {
    return EFI_BUFFER_TOO_SMALL;
  }

  // The source with its null, and the destination's whole capacity, as
  // byte ranges; both fit in UINTN since Capacity is at most 1000000 units.
  UINTN SourceStart = (UINTN)Source;
  UINTN SourceBytes = (Length + 1) * sizeof(CHAR16);
  UINTN DestinationStart = (UINTN)Destination;
  UINTN DestinationBytes = Capacity * sizeof(CHAR16);
  // Subtracting the lower start from the higher avoids wrapping. An 8-byte source at 0x1000
  // overlaps a destination at 0x1006 but not one at 0x1008.
  BOOLEAN Overlap = SourceStart < DestinationStart
                        ? (DestinationStart - SourceStart < SourceBytes)
                        : (SourceStart - DestinationStart < DestinationBytes);
  if (Overlap) {
    return EFI_ACCESS_DENIED;
  }

  for (UINTN Index = 0; Index < Length; Index++) {
    Destination[Index] = Source[Index];
  }
  Destination[Length] = 0;
  return EFI_SUCCESS;
}

UINTN AsciiStrLength(const CHAR8 *String) {
  if (String == nullptr) {
    return 0;
  }
  for (UINTN Length = 0; Length < STRING_MAX_LENGTH; Length++) {
    if (String[Length] == 0) {
      return Length;
    }
  }
  return STRING_MAX_LENGTH + 1;
}

EFI_STATUS AsciiDecimalToU64(const CHAR8 *String, UINT64 *Value) {
  if (String == nullptr || Value == nullptr || AsciiStrLength(String) > STRING_MAX_LENGTH) {
    return EFI_INVALID_PARAMETER;
  }
  while (*String == ' ' || *String == '\t') {
    String++;
  }
  while (*String == '0') {
    String++;
  }

  UINT64 Result = 0;
  for (; *String >= '0' && *String <= '9'; String++) {
    UINT64 Digit = (UINT64)(*String - '0');
    // Tested before multiplying, so Result never wraps. After 1844674407370955161 a digit 5 still
    // fits, giving the 64-bit maximum, while 6 is refused.
    if (Result > (UINT64_MAX - Digit) / 10) {
      *Value = UINT64_MAX;
      return EFI_UNSUPPORTED;
    }
    Result = Result * 10 + Digit;
  }
  *Value = Result;
  return EFI_SUCCESS;
}
