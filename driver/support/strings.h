// Bounded string helpers. UTF-16 strings are counted in 16-bit units.
#pragma once

#include "uefi/base.h"

#define STRING_MAX_LENGTH 1000000u

INTN WideStrNCompare(const CHAR16 *A, const CHAR16 *B, UINTN Count);
UINTN WideStrNLength(const CHAR16 *String, UINTN MaxLength);
EFI_STATUS WideStrCopyBounded(CHAR16 *Destination, UINTN Capacity, const CHAR16 *Source);
UINTN AsciiStrLength(const CHAR8 *String);
EFI_STATUS AsciiDecimalToU64(const CHAR8 *String, UINT64 *Value);
