// A bounded printf-like formatter writing into a caller's buffer.
#pragma once

#include <stdarg.h>

#include "uefi/base.h"

#define FORMAT_UNICODE_FORMAT 0x100u  // the format string is UTF-16
#define FORMAT_UNICODE_OUTPUT 0x40u   // the output is UTF-16

#define FORMAT_MAX_CHARACTERS 1000000u

// UTF-16 format and output; BufferSize in bytes. Returns the characters
// written, not counting the terminating null.
UINTN FormatUnicodeString(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...);
// The engine with explicit mode bits; BufferSize in characters.
UINTN FormatAsciiString(VOID *Buffer, UINTN BufferSize, UINTN Mode, const VOID *Format, ...);
UINTN FormatVaList(VOID *Buffer, UINTN BufferSize, UINTN Mode, const VOID *Format, va_list Args);
