#include "support/format.h"

namespace {

#define FLAG_LEFT_JUSTIFY 0x01u
#define FLAG_SIGN 0x02u
#define FLAG_BLANK 0x04u
#define FLAG_THOUSANDS 0x08u
#define FLAG_ZERO_PAD 0x10u
#define FLAG_LONG 0x20u
// Set once a width was given; without it the Width field is ignored.
#define FLAG_WIDTH 0x40u
// Set by '.', even with no digits after it. It sends later digits or '*' to the precision, turns
// off zero padding to the width, and makes the precision a length limit for strings.
#define FLAG_PRECISION 0x80u

// Inner buffer of the GUID, time and status conversions: a GUID takes 36
// characters and its null.
#define INNER_TEXT_SIZE 38u

// Width of the status-text tables: the longest text and its null.
#define STATUS_TEXT_SIZE 25u

// Serves both radixes: decimal uses only the first ten entries.
const CHAR8 HexDigits[] = "0123456789ABCDEF";

const CHAR8 NullString[] = "<null string>";
const CHAR8 NullGuid[] = "<null guid>";
const CHAR8 NullTime[] = "<null time>";

const CHAR8 GuidFormat[] = "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";
const CHAR8 TimeFormat[] = "%02d/%02d/%04d  %02d:%02d";
const CHAR8 StatusFormat[] = "%08X";
const CHAR8 CarriageReturnLineFeed[] = "\r\n";

// Texts of the success and warning statuses, by code.
const CHAR8 WarningTexts[][STATUS_TEXT_SIZE] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
};

// Texts of the error statuses, by code; code 0 has none.
const CHAR8 ErrorTexts[][STATUS_TEXT_SIZE] = {
    "",
    "Load Error",
    "Invalid Parameter",
    "Unsupported",
    "Bad Buffer Size",
    "Buffer Too Small",
    "Not Ready",
    "Device Error",
    "Write Protected",
    "Out of Resources",
    "Volume Corrupt",
    "Volume Full",
    "No Media",
    "Media changed",
    "Not Found",
    "Access Denied",
    "No Response",
    "No mapping",
    "Time out",
    "Not started",
    "Already started",
    "Aborted",
    "ICMP Error",
    "TFTP Error",
    "Protocol Error",
    "Incompatible Version",
    "Security Violation",
    "CRC Error",
    "End of Media",
    "Reserved (29)",
    "Reserved (30)",
    "End of File",
    "Invalid Language",
    "Compromised Data",
};

const UINTN WarningTextCount = sizeof(WarningTexts) / sizeof(WarningTexts[0]);
const UINTN ErrorTextCount = sizeof(ErrorTexts) / sizeof(ErrorTexts[0]);

// The caller's buffer. Everything goes below Last, the slot kept for the
// terminating null.
struct FORMAT_OUTPUT {
  VOID *Buffer;
  BOOLEAN Wide;
  // Counted in characters, not bytes, so the same limit works for both output widths.
  UINTN Position;
  UINTN Last;
};

// The format string, read as 8- or 16-bit units.
struct FORMAT_INPUT {
  const VOID *Format;
  BOOLEAN Wide;
};

// The text a conversion produces, as 8- or 16-bit characters.
struct FORMAT_TEXT {
  const VOID *Chars;
  BOOLEAN Wide;
  // Characters without a null; the text need not be terminated.
  UINTN Length;
};

// One conversion as parsed from the format. PutNumberField rewrites its flags, precision and
// prefix while it works, so each '%' starts with a fresh one.
struct CONVERSION {
  UINT32 Flags;
  UINTN Width;
  // Minimum number of characters, 1 unless the format says otherwise. For strings it is also the
  // most characters taken from the argument.
  UINTN Precision;
  CHAR8 Prefix;  // '+', ' ', '-' or 0 for none
};

// Narrow units are read as unsigned bytes, so 0xE9 gives 0x00E9 and is not sign-extended into
// another 16-bit character.
UINT16 FormatUnit(const FORMAT_INPUT *Input, UINTN Index) {
  return Input->Wide ? (UINT16)((const CHAR16 *)Input->Format)[Index]
                     : (UINT16)((const UINT8 *)Input->Format)[Index];
}

BOOLEAN OutputFull(const FORMAT_OUTPUT *Output) {
  return Output->Position >= Output->Last ? TRUE : FALSE;
}

// Writes one character unless the buffer is full; a 16-bit character keeps
// its low byte in 8-bit output.
VOID PutChar(FORMAT_OUTPUT *Output, UINT16 Character) {
  if (OutputFull(Output)) {
    return;
  }
  if (Output->Wide) {
    ((CHAR16 *)Output->Buffer)[Output->Position] = (CHAR16)Character;
  } else {
    ((UINT8 *)Output->Buffer)[Output->Position] = (UINT8)Character;
  }
  Output->Position++;
}

// Count may be huge (a width from an argument); the loop ends with the
// buffer.
VOID PutRepeated(FORMAT_OUTPUT *Output, UINT16 Character, UINTN Count) {
  for (; Count > 0 && !OutputFull(Output); Count--) {
    PutChar(Output, Character);
  }
}

VOID PutText(FORMAT_OUTPUT *Output, const FORMAT_TEXT *Text) {
  for (UINTN Index = 0; Index < Text->Length && !OutputFull(Output); Index++) {
    PutChar(Output, Text->Wide ? (UINT16)((const CHAR16 *)Text->Chars)[Index]
                               : (UINT16)((const UINT8 *)Text->Chars)[Index]);
  }
}

// The characters a conversion takes before width is applied. It is at least Length, so callers can
// subtract Length from it without wrapping.
UINTN FieldSize(const CONVERSION *Conversion, UINTN Length) {
  return Conversion->Precision > Length ? Conversion->Precision : Length;
}

// Right-justifies: the blanks go in front unless '-' was given. Width is compared before the
// subtraction, so a field wider than Width is written whole and gets no blanks.
VOID PutLeadingBlanks(FORMAT_OUTPUT *Output, const CONVERSION *Conversion, UINTN Field) {
  if ((Conversion->Flags & FLAG_WIDTH) != 0 && (Conversion->Flags & FLAG_LEFT_JUSTIFY) == 0 &&
      Conversion->Width > Field) {
    PutRepeated(Output, ' ', Conversion->Width - Field);
  }
}

// The counterpart for '-'. The two tests on FLAG_LEFT_JUSTIFY exclude each other, so callers can
// call both and at most one of them pads.
VOID PutTrailingBlanks(FORMAT_OUTPUT *Output, const CONVERSION *Conversion, UINTN Field) {
  if ((Conversion->Flags & FLAG_WIDTH) != 0 && (Conversion->Flags & FLAG_LEFT_JUSTIFY) != 0 &&
      Conversion->Width > Field) {
    PutRepeated(Output, ' ', Conversion->Width - Field);
  }
}

// Any conversion but a number: blanks make up the precision.
VOID PutTextField(FORMAT_OUTPUT *Output, const CONVERSION *Conversion, const FORMAT_TEXT *Text) {
  UINTN Field = FieldSize(Conversion, Text->Length);
  PutLeadingBlanks(Output, Conversion, Field);
  // The blanks go in front of the text even with '-': "%.5s" of "ab" gives three blanks, then
  // "ab".
  PutRepeated(Output, ' ', Field - Text->Length);
  PutText(Output, Text);
  PutTrailingBlanks(Output, Conversion, Field);
}

// Numbers: d, u, x, X and p. Raw is the argument as read (64-bit, or the
// 32-bit value widened as the conversion wants it).
VOID PutNumberField(FORMAT_OUTPUT *Output, CONVERSION *Conversion, UINT16 Kind, UINT64 Raw) {
  UINT64 Value = Raw;
  UINT64 Radix = 10;

  // '+' wins over ' ' when both are given, and a negative %d replaces either with '-' below.
  if ((Conversion->Flags & FLAG_SIGN) != 0) {
    Conversion->Prefix = '+';
  } else if ((Conversion->Flags & FLAG_BLANK) != 0) {
    Conversion->Prefix = ' ';
  }

  if (Kind == 'x' || Kind == 'X' || Kind == 'p') {
    Radix = 16;
    Conversion->Flags &= ~FLAG_THOUSANDS;
  } else {
    // Grouping excludes zero fill, since the zeros would be written without commas. A precision of
    // 1 still lets the value 0 print as "0".
    if ((Conversion->Flags & FLAG_THOUSANDS) != 0) {
      Conversion->Flags &= ~FLAG_ZERO_PAD;
      Conversion->Precision = 1;
    }
    if (Kind == 'd' && (INT64)Value < 0) {
      Conversion->Prefix = '-';
      // Unsigned negation, so the lowest INT64 gives 9223372036854775808 without signed overflow.
      Value = 0 - Value;
    }
  }

  // Enough for the largest UINT64 in decimal, 18446744073709551615, which has 20 digits. Stored
  // lowest digit first.
  CHAR8 Digits[20];
  UINTN DigitCount = 0;
  // With an explicit precision of 0 the value 0 produces no digit at all; otherwise the loop runs
  // at least once and yields "0".
  if (Value != 0 || Conversion->Precision != 0) {
    do {
      Digits[DigitCount++] = HexDigits[Value % Radix];
      Value /= Radix;
    } while (Value != 0);
  }

  UINTN Length = DigitCount;
  if ((Conversion->Flags & FLAG_THOUSANDS) != 0 && DigitCount != 0) {
    // One comma for each full group of three below the leading digit: 1234567 has 7 digits, so (7
    // - 1) / 3 = 2 commas and a length of 9.
    Length += (DigitCount - 1) / 3;
  }
  // The prefix counts in the length, and the precision grows with it so that the precision still
  // counts digits alone: "%+.3d" of 7 gives "+007".
  if (Conversion->Prefix != 0) {
    Length++;
    Conversion->Precision++;
  }
  // Zero padding applies only with a width and with neither '-' nor a precision. Making the width
  // the precision turns the blanks into zeros placed after the prefix: "%05d" of -42 has length 3
  // and field 5, so it writes '-', two zeros and "42", giving "-0042".
  if ((Conversion->Flags & (FLAG_ZERO_PAD | FLAG_WIDTH | FLAG_LEFT_JUSTIFY | FLAG_PRECISION)) ==
      (FLAG_ZERO_PAD | FLAG_WIDTH)) {
    Conversion->Precision = Conversion->Width;
  }

  UINTN Field = FieldSize(Conversion, Length);
  PutLeadingBlanks(Output, Conversion, Field);
  if (Conversion->Prefix != 0) {
    PutChar(Output, (UINT16)Conversion->Prefix);
  }
  PutRepeated(Output, '0', Field - Length);
  while (DigitCount > 0) {
    DigitCount--;
    PutChar(Output, (UINT16)Digits[DigitCount]);
    // DigitCount is now the number of digits still to come, so 1234567 gets a comma with 6 and
    // with 3 left, and none at the end.
    if ((Conversion->Flags & FLAG_THOUSANDS) != 0 && DigitCount != 0 && DigitCount % 3 == 0) {
      PutChar(Output, ',');
    }
  }
  PutTrailingBlanks(Output, Conversion, Field);
}

// A line break at Index of the format ("\n" or "\r"), as the text
// "\r\n" or "\r". Returns the number of format units it takes.
UINTN LineBreakText(const FORMAT_INPUT *Input, UINTN Index, FORMAT_TEXT *Text) {
  Text->Chars = CarriageReturnLineFeed;
  Text->Wide = FALSE;
  if (FormatUnit(Input, Index) == '\n') {
    Text->Length = 2;
    return FormatUnit(Input, Index + 1) == '\r' ? 2 : 1;
  }
  if (FormatUnit(Input, Index + 1) == '\n') {
    Text->Length = 2;
    return 2;
  }
  Text->Length = 1;
  return 1;
}

// Wraps 8-bit characters without copying them, so Chars must outlive the returned text.
FORMAT_TEXT NarrowText(const CHAR8 *Chars, UINTN Length) {
  FORMAT_TEXT Text = {Chars, FALSE, Length};
  return Text;
}

// Limit is tested before the character is read, so a string cut by a precision need not have a
// null within it. WideLength relies on the same order.
UINTN NarrowLength(const CHAR8 *String, UINTN Limit) {
  UINTN Length = 0;
  while (Length < Limit && String[Length] != 0) {
    Length++;
  }
  return Length;
}

UINTN WideLength(const CHAR16 *String, UINTN Limit) {
  UINTN Length = 0;
  while (Length < Limit && String[Length] != 0) {
    Length++;
  }
  return Length;
}

// Text of a status for the conversion r, into Inner when it has no entry in
// the tables.
FORMAT_TEXT StatusText(EFI_STATUS Status, CHAR8 *Inner) {
  // The top bit separates errors from success and warnings, and each side indexes its own table. A
  // code beyond its table is written as eight hexadecimal digits of the low 32 bits: 7, one past
  // the last warning, gives "00000007".
  if ((Status & EFI_MAX_BIT) == 0) {
    if (Status < WarningTextCount) {
      return NarrowText(WarningTexts[Status], NarrowLength(WarningTexts[Status], STATUS_TEXT_SIZE));
    }
  } else {
    UINT64 Code = Status & ~EFI_MAX_BIT;
    if (Code != 0 && Code < ErrorTextCount) {
      return NarrowText(ErrorTexts[Code], NarrowLength(ErrorTexts[Code], STATUS_TEXT_SIZE));
    }
  }
  UINTN Length = FormatAsciiString(Inner, INNER_TEXT_SIZE, 0, StatusFormat, (UINT32)Status);
  return NarrowText(Inner, Length);
}

}  // namespace

UINTN FormatVaList(VOID *Buffer, UINTN BufferSize, UINTN Mode, const VOID *Format, va_list Args) {
  if (Buffer == nullptr || Format == nullptr || BufferSize == 0 ||
      BufferSize > FORMAT_MAX_CHARACTERS) {
    return 0;
  }
  FORMAT_INPUT Input = {Format, (Mode & FORMAT_UNICODE_FORMAT) != 0 ? TRUE : FALSE};
  for (UINTN Index = 0; FormatUnit(&Input, Index) != 0; Index++) {
    if (Index >= FORMAT_MAX_CHARACTERS) {
      return 0;
    }
  }

  FORMAT_OUTPUT Output = {Buffer, (Mode & FORMAT_UNICODE_OUTPUT) != 0 ? TRUE : FALSE, 0,
                          BufferSize - 1};
  va_list Arguments;
  va_copy(Arguments, Args);

  UINTN Index = 0;
  while (!OutputFull(&Output) && FormatUnit(&Input, Index) != 0) {
    UINT16 Character = FormatUnit(&Input, Index);
    FORMAT_TEXT Text;

    if (Character == '\n' || Character == '\r') {
      Index += LineBreakText(&Input, Index, &Text);
      PutText(&Output, &Text);
      continue;
    }
    if (Character != '%') {
      PutChar(&Output, Character);
      Index++;
      continue;
    }

    // The flags, width and precision, up to the conversion character.
    CONVERSION Conversion = {0, 0, 1, 0};
    Index++;
    for (;;) {
      Character = FormatUnit(&Input, Index);
      if (Character == '-') {
        Conversion.Flags |= FLAG_LEFT_JUSTIFY;
      } else if (Character == '+') {
        Conversion.Flags |= FLAG_SIGN;
      } else if (Character == ' ') {
        Conversion.Flags |= FLAG_BLANK;
      } else if (Character == ',') {
        Conversion.Flags |= FLAG_THOUSANDS;
      } else if (Character == '.') {
        Conversion.Flags |= FLAG_PRECISION;
        Conversion.Precision = 0;
      } else if (Character == 'l' || Character == 'L') {
        Conversion.Flags |= FLAG_LONG;
      } else if (Character == '*') {
        UINTN Number = (UINTN)va_arg(Arguments, UINT64);
        if ((Conversion.Flags & FLAG_PRECISION) != 0) {
          Conversion.Precision = Number;
        } else {
          Conversion.Width = Number;
          Conversion.Flags |= FLAG_WIDTH;
        }
      } else if (Character >= '0' && Character <= '9') {
        if (Character == '0' && (Conversion.Flags & FLAG_PRECISION) == 0) {
          Conversion.Flags |= FLAG_ZERO_PAD;
        }
        UINTN Number = 0;
        for (; Character >= '0' && Character <= '9'; Character = FormatUnit(&Input, ++Index)) {
          Number = Number * 10 + (UINTN)(Character - '0');
        }
        if ((Conversion.Flags & FLAG_PRECISION) != 0) {
          Conversion.Precision = Number;
        } else {
          Conversion.Width = Number;
          Conversion.Flags |= FLAG_WIDTH;
        }
        continue;
      } else {
        break;
      }
      Index++;
    }
    if (Character == 0) {
      break;
    }

    switch (Character) {
      case 'd':
      case 'u':
      case 'x':
      case 'X':
      case 'p': {
        if (Character == 'X') {
          Conversion.Flags |= FLAG_ZERO_PAD;
        } else if (Character == 'p') {
          Conversion.Flags |= FLAG_ZERO_PAD | FLAG_LONG;
          Conversion.Flags &= ~(FLAG_SIGN | FLAG_BLANK);
        } else if (Character == 'u') {
          Conversion.Flags &= ~FLAG_SIGN;
        }
        UINT64 Raw;
        if ((Conversion.Flags & FLAG_LONG) != 0) {
          Raw = va_arg(Arguments, UINT64);
        } else {
          UINT32 Low = va_arg(Arguments, UINT32);
          Raw = Character == 'd' ? (UINT64)(INT64)(INT32)Low : (UINT64)Low;
        }
        PutNumberField(&Output, &Conversion, Character, Raw);
        Index++;
        continue;
      }
      case 'c': {
        CHAR16 Single = (CHAR16)va_arg(Arguments, int);
        Text = {&Single, TRUE, Single != 0 ? 1u : 0u};
        PutTextField(&Output, &Conversion, &Text);
        Index++;
        continue;
      }
      case 's':
      case 'S':
      case 'a': {
        const VOID *String = (const VOID *)(UINTN)va_arg(Arguments, UINT64);
        UINTN Limit = FORMAT_MAX_CHARACTERS;
        if ((Conversion.Flags & FLAG_PRECISION) != 0) {
          Limit = Conversion.Precision;
        } else {
          Conversion.Precision = 0;
        }
        if (String == nullptr) {
          Text = NarrowText(NullString, NarrowLength(NullString, Limit));
        } else if (Character == 'a') {
          Text = NarrowText((const CHAR8 *)String, NarrowLength((const CHAR8 *)String, Limit));
        } else {
          Text = {String, TRUE, WideLength((const CHAR16 *)String, Limit)};
        }
        PutTextField(&Output, &Conversion, &Text);
        Index++;
        continue;
      }
      case 'g': {
        const EFI_GUID *Guid = (const EFI_GUID *)(UINTN)va_arg(Arguments, UINT64);
        CHAR8 Inner[INNER_TEXT_SIZE];
        if (Guid == nullptr) {
          Text = NarrowText(NullGuid, sizeof(NullGuid) - 1);
        } else {
          UINTN Length = FormatAsciiString(
              Inner, sizeof(Inner), 0, GuidFormat, Guid->Data1, (UINT32)Guid->Data2,
              (UINT32)Guid->Data3, (UINT32)Guid->Data4[0], (UINT32)Guid->Data4[1],
              (UINT32)Guid->Data4[2], (UINT32)Guid->Data4[3], (UINT32)Guid->Data4[4],
              (UINT32)Guid->Data4[5], (UINT32)Guid->Data4[6], (UINT32)Guid->Data4[7]);
          Text = NarrowText(Inner, Length);
        }
        PutTextField(&Output, &Conversion, &Text);
        Index++;
        continue;
      }
      case 't': {
        const EFI_TIME *Time = (const EFI_TIME *)(UINTN)va_arg(Arguments, UINT64);
        CHAR8 Inner[INNER_TEXT_SIZE];
        if (Time == nullptr) {
          Text = NarrowText(NullTime, sizeof(NullTime) - 1);
        } else {
          UINTN Length = FormatAsciiString(Inner, sizeof(Inner), 0, TimeFormat, (UINT32)Time->Month,
                                           (UINT32)Time->Day, (UINT32)Time->Year,
                                           (UINT32)Time->Hour, (UINT32)Time->Minute);
          Text = NarrowText(Inner, Length);
        }
        PutTextField(&Output, &Conversion, &Text);
        Index++;
        continue;
      }
      case 'r': {
        EFI_STATUS Status = (EFI_STATUS)va_arg(Arguments, UINT64);
        CHAR8 Inner[INNER_TEXT_SIZE];
        Text = StatusText(Status, Inner);
        PutTextField(&Output, &Conversion, &Text);
        Index++;
        continue;
      }
      case '\n':
      case '\r':
        Index += LineBreakText(&Input, Index, &Text);
        PutTextField(&Output, &Conversion, &Text);
        continue;
      default: {
        CHAR16 Single = (CHAR16)Character;
        Text = {&Single, TRUE, 1};
        PutTextField(&Output, &Conversion, &Text);
        Index++;
        continue;
      }
    }
  }
  va_end(Arguments);

  if (Output.Wide) {
    ((CHAR16 *)Buffer)[Output.Position] = 0;
  } else {
    ((UINT8 *)Buffer)[Output.Position] = 0;
  }
  return Output.Position;
}

// Mode selects the widths of format and output independently; 0 means 8-bit for both, which is how
// the nested calls above use it.
UINTN FormatAsciiString(VOID *Buffer, UINTN BufferSize, UINTN Mode, const VOID *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  UINTN Written = FormatVaList(Buffer, BufferSize, Mode, Format, Args);
  va_end(Args);
  return Written;
}

UINTN FormatUnicodeString(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  // The division drops an odd trailing byte, and a buffer of 0 or 1 bytes becomes 0 characters,
  // which FormatVaList refuses.
  UINTN Written = FormatVaList(Buffer, BufferSize / sizeof(CHAR16),
                               FORMAT_UNICODE_FORMAT | FORMAT_UNICODE_OUTPUT, Format, Args);
  va_end(Args);
  return Written;
}
