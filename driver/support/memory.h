// Bounded memory operations.
#pragma once

#include "uefi/base.h"

// 0 when equal; else the first differing byte of A minus that of B, each as
// a signed 8-bit value. Compares 8 bytes at a time when A and B share their
// misalignment.
INTN MemCompare(const VOID *A, const VOID *B, UINTN Length);
// Copies Length bytes; overlapping ranges are handled. Returns Destination.
VOID *MemCopy(VOID *Destination, const VOID *Source, UINTN Length);
VOID MemFill(VOID *Destination, UINTN Length, UINT8 Value);
// Sets Length bytes to 0. Returns Destination.
VOID *MemZero(VOID *Destination, UINTN Length);
// TRUE when both GUIDs are given and equal.
BOOLEAN GuidEqual(const EFI_GUID *A, const EFI_GUID *B);
