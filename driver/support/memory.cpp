#include "support/memory.h"

namespace {

// A 64-bit word read from memory that also holds bytes of other types.
typedef UINT64 __attribute__((may_alias)) ALIASED_WORD;
// The same at any address: the compiler makes no assumption about its
// alignment.
typedef UINT64 __attribute__((may_alias, aligned(1))) UNALIGNED_WORD;

INTN ByteDifference(UINT8 A, UINT8 B) { return (INTN)(INT8)A - (INTN)(INT8)B; }

}  // namespace

INTN MemCompare(const VOID *A, const VOID *B, UINTN Length) {
  const UINT8 *Left = (const UINT8 *)A;
  const UINT8 *Right = (const UINT8 *)B;
  UINTN Index = 0;

  if ((((UINTN)Left ^ (UINTN)Right) & 7) == 0) {
    // Same misalignment: bytes up to the next 8-byte boundary, then whole
    // words. A differing word is left to the byte loop below, which forms
    // the result from its first differing byte.
    while (Index < Length && (((UINTN)Left + Index) & 7) != 0) {
      if (Left[Index] != Right[Index]) {
        return ByteDifference(Left[Index], Right[Index]);
      }
      Index++;
    }
    while (Length - Index >= 8) {
      if (*(const ALIASED_WORD *)(Left + Index) != *(const ALIASED_WORD *)(Right + Index)) {
        break;
      }
      Index += 8;
    }
  }

  for (; Index < Length; Index++) {
    if (Left[Index] != Right[Index]) {
      return ByteDifference(Left[Index], Right[Index]);
    }
  }
  return 0;
}

VOID *MemCopy(VOID *Destination, const VOID *Source, UINTN Length) {
  UINT8 *To = (UINT8 *)Destination;
  const UINT8 *From = (const UINT8 *)Source;
  UINTN ToAddress = (UINTN)To;
  UINTN FromAddress = (UINTN)From;

  if (ToAddress > FromAddress && ToAddress - FromAddress < Length) {
    // The destination starts inside the source: copy from the end down so
    // that no source byte is overwritten before it is read.
    while (Length > 0) {
      Length--;
      To[Length] = From[Length];
    }
  } else {
    // Upward a word at a time: a destination below an overlapping source
    // is written only over bytes already read.
    UINTN Index = 0;
    for (; Length - Index >= 8; Index += 8) {
      *(UNALIGNED_WORD *)(To + Index) = *(const UNALIGNED_WORD *)(From + Index);
    }
    for (; Index < Length; Index++) {
      To[Index] = From[Index];
    }
  }
  return Destination;
}

VOID MemFill(VOID *Destination, UINTN Length, UINT8 Value) {
  UINT8 *To = (UINT8 *)Destination;
  UINT64 Word = 0x0101010101010101ull * Value;
  UINTN Index = 0;
  for (; Length - Index >= 8; Index += 8) {
    *(UNALIGNED_WORD *)(To + Index) = Word;
  }
  for (; Index < Length; Index++) {
    To[Index] = Value;
  }
}

VOID *MemZero(VOID *Destination, UINTN Length) {
  MemFill(Destination, Length, 0);
  return Destination;
}

BOOLEAN GuidEqual(const EFI_GUID *A, const EFI_GUID *B) {
  if (A == nullptr || B == nullptr) {
    return FALSE;
  }
  return MemCompare(A, B, sizeof(EFI_GUID)) == 0 ? TRUE : FALSE;
}
