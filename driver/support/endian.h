// Unaligned little-endian field access: the on-flash records, the volume
// headers, the signature lists and the other layouts the driver reads in
// place are little-endian and need not be aligned.
#pragma once

#include "uefi/base.h"

static inline UINT16 ReadLe16(const VOID *Address) {
  const UINT8 *Bytes = (const UINT8 *)Address;
  return (UINT16)(Bytes[0] | (Bytes[1] << 8));
}
static inline UINT32 ReadLe24(const VOID *Address) {
  const UINT8 *Bytes = (const UINT8 *)Address;
  return (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16);
}
static inline UINT32 ReadLe32(const VOID *Address) {
  const UINT8 *Bytes = (const UINT8 *)Address;
  return (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) |
         ((UINT32)Bytes[3] << 24);
}
static inline UINT64 ReadLe64(const VOID *Address) {
  const UINT8 *Bytes = (const UINT8 *)Address;
  return (UINT64)ReadLe32(Bytes) | ((UINT64)ReadLe32(Bytes + 4) << 32);
}

static inline VOID WriteLe16(VOID *Address, UINT16 Value) {
  UINT8 *Bytes = (UINT8 *)Address;
  Bytes[0] = (UINT8)Value;
  Bytes[1] = (UINT8)(Value >> 8);
}
static inline VOID WriteLe24(VOID *Address, UINT32 Value) {
  UINT8 *Bytes = (UINT8 *)Address;
  Bytes[0] = (UINT8)Value;
  Bytes[1] = (UINT8)(Value >> 8);
  Bytes[2] = (UINT8)(Value >> 16);
}
static inline VOID WriteLe32(VOID *Address, UINT32 Value) {
  UINT8 *Bytes = (UINT8 *)Address;
  WriteLe16(Bytes, (UINT16)Value);
  WriteLe16(Bytes + 2, (UINT16)(Value >> 16));
}
static inline VOID WriteLe64(VOID *Address, UINT64 Value) {
  UINT8 *Bytes = (UINT8 *)Address;
  WriteLe32(Bytes, (UINT32)Value);
  WriteLe32(Bytes + 4, (UINT32)(Value >> 32));
}
