// The header in front of the main store's records: a firmware-volume
// header (72 bytes, optionally followed by an extension header) and the FFS
// file header of the one file whose data are the records. Pure functions
// over header bytes; flash/nvram_layout.h adds the area states kept in the
// file header.
//
//   0          firmware-volume header
//   F          FFS file header (24 bytes)
//   F + 24     records, up to the GuidTable at the image's end
#pragma once

#include "uefi/base.h"

// Firmware-volume header fields.
#define FV_LENGTH_OFFSET 0x20u             // u64, the area size
#define FV_SIGNATURE_OFFSET 0x28u          // "_FVH"
#define FV_HEADER_LENGTH_OFFSET 0x30u      // u16, always 72
#define FV_EXT_HEADER_OFFSET_OFFSET 0x34u  // u16, 0 or the extension header's offset
#define FV_EXT_HEADER_SIZE_FIELD 0x10u     // u32 at the extension header + 0x10
#define FV_HEADER_SIZE 72u
#define FV_EXT_HEADER_OFFSET_MIN 72u
#define FV_EXT_HEADER_OFFSET_MAX 212u
#define FV_EXT_HEADER_SIZE_MIN 20u
#define FV_EXT_HEADER_SIZE_MAX 160u
#define FV_SIGNATURE 0x4856465Fu  // "_FVH" read as a little-endian u32

// The FFS file header that follows it.
#define FFS_FILE_HEADER_SIZE 24u

// First-file offset F of the header in [Header, Header + Available): 0 when
// the signature, header length or extension header is not valid, or when a
// field lies beyond Available.
UINT32 FvFirstFileOffset(const UINT8 *Header, UINTN Available);
// The FvLength field of a header.
UINT64 FvLengthOf(const UINT8 *Header);
// TRUE when the image of Size bytes has a valid header whose FvLength is
// Size and whose FFS file header fits in it.
BOOLEAN FvHeaderValidFor(const UINT8 *Image, UINTN Size);
// The bytes in front of the records of an image of Size bytes: F + 24, or
// 0 when the image has no valid header or its file header does not fit.
UINTN FvStoreHeaderLength(const UINT8 *Image, UINTN Size);
