// A bounded printf-like formatter writing into a caller's buffer. It never
// allocates and never writes past the buffer: with a buffer of N characters
// the text goes into the first N - 1 and is cut off there, even in the
// middle of a conversion, and a null always follows it. Refused (0, nothing
// written): a null buffer or format, N of 0 or above 1000000, a format
// longer than 1000000 characters.
//
// Conversions: %d %u %x %X %p %c %s %S %a %g %t %r, with the flags
// '-' '+' ' ' ',' '0', a width and a '.' precision (digits or '*') and 'l'/'L'
// for 64-bit integers. Hexadecimal is always in capitals; "\n" is written as
// "\r\n". Arguments, in order: a UINT64 (or UINTN, INT64) for 'l'/'L'
// integers, for '*' and for %r; a pointer for %p %s %S %a %g %t; a 32-bit
// integer otherwise; a CHAR16 for %c.
#pragma once

#include <stdarg.h>

#include "uefi/base.h"

#define FORMAT_UNICODE_FORMAT 0x100u  // the format string is UTF-16
#define FORMAT_UNICODE_OUTPUT 0x40u   // the output is UTF-16

#define FORMAT_MAX_CHARACTERS 1000000u

// UTF-16 format and output; BufferSize in bytes. Returns the characters
// written, not counting the terminating null.
UINTN FormatUnicodeString(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...);
// The engine with explicit mode bits; BufferSize in characters. Same result.
UINTN FormatAsciiString(VOID *Buffer, UINTN BufferSize, UINTN Mode, const VOID *Format, ...);
UINTN FormatVaList(VOID *Buffer, UINTN BufferSize, UINTN Mode, const VOID *Format, va_list Args);
