// Bounded string helpers. UTF-16 strings are counted in 16-bit units.
#pragma once

#include "uefi/base.h"

#define STRING_MAX_LENGTH 1000000u

// 0 when Count is 0; else compares unit by unit up to the first difference,
// the end of either string or Count units, and returns the unit of A minus
// the unit of B where it stopped.
INTN WideStrNCompare(const CHAR16 *A, const CHAR16 *B, UINTN Count);
// TRUE when Name is exactly Expected (both null-terminated; at most one
// unit of Name past Expected's length is read). FALSE for a null Name.
BOOLEAN WideStrEqual(const CHAR16 *Name, const CHAR16 *Expected);
// Units before the first null among the first MaxLength units, or
// MaxLength when there is none; 0 for a null String.
UINTN WideStrNLength(const CHAR16 *String, UINTN MaxLength);
// Copies Source with its null into Destination of Capacity units.
// EFI_INVALID_PARAMETER: a null pointer, Capacity 0 or above 1000000.
// EFI_BUFFER_TOO_SMALL: Source and its null do not fit. EFI_ACCESS_DENIED:
// Source with its null overlaps Destination's capacity. Nothing is written
// on failure.
EFI_STATUS WideStrCopyBounded(CHAR16 *Destination, UINTN Capacity, const CHAR16 *Source);
// Length in bytes; 0 for null; 1000001 when the first 1000000 bytes hold no
// null.
UINTN AsciiStrLength(const CHAR8 *String);
// Reads a decimal number after leading blanks, tabs and zeros, up to the
// first non-digit (an empty number is 0). EFI_INVALID_PARAMETER for null
// arguments or a string above 1000000 bytes; EFI_UNSUPPORTED with *Value all
// ones when the number does not fit in 64 bits.
EFI_STATUS AsciiDecimalToU64(const CHAR8 *String, UINT64 *Value);
