// Erased NOR flash reads 0xFF: the tests of a range for bytes a program
// has not yet touched.
#pragma once

#include "uefi/base.h"

// The first byte of [Bytes, Bytes + Length) that does not read 0xFF, or
// null when every one does: byte by byte up to an 8-aligned address, then 8
// bytes at a time, then the bytes left over.
static inline const UINT8 *FirstUnerasedByte(const VOID *Bytes, UINTN Length) {
  typedef UINT64 __attribute__((may_alias)) Word;
  const UINT8 *At = (const UINT8 *)Bytes;
  const UINT8 *End = At + Length;
  for (; At < End && ((UINTN)At & 7) != 0; At++) {
    if (*At != 0xFF) return At;
  }
  while ((UINTN)(End - At) >= 8 && *(const Word *)At == ~(UINT64)0) At += 8;
  for (; At < End; At++) {
    if (*At != 0xFF) return At;
  }
  return nullptr;
}

// TRUE when every byte of the range reads 0xFF (an empty range does).
static inline BOOLEAN RangeErased(const VOID *Bytes, UINTN Length) {
  return FirstUnerasedByte(Bytes, Length) == nullptr;
}
