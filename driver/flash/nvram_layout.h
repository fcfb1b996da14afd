// The outer layout of an NVRAM area: a firmware volume that fills the area,
// with one FFS file whose data is the main store's records (the header
// itself is store/volume_header.h), and the area state kept in that file's
// State byte. Pure functions over header bytes; nothing here touches flash.
//
//   0          firmware-volume header (72 bytes, optional extension header)
//   F          FFS file header (24 bytes); its State byte is the area state
//   F + 24     records, up to the GuidTable at the area's end
#pragma once

#include "store/volume_header.h"
#include "uefi/base.h"

// FFS file header fields (offsets from F).
#define FFS_TYPE_OFFSET 0x12u
#define FFS_SIZE_OFFSET 0x14u  // u24, area size - F
#define FFS_STATE_OFFSET 0x17u
#define EFI_FV_FILETYPE_RAW 0x01u

// The header bytes that decide the first-file offset and the state all lie
// in this many bytes from the area start, except the State byte of a file
// placed far up by a large extension header.
#define AREA_HEADER_PROBE 256u

// Area states: the complement of the stored State byte (the file-state bits
// with erase polarity 1).
#define EFI_FILE_HEADER_CONSTRUCTION 0x01u
#define EFI_FILE_HEADER_VALID 0x02u
#define EFI_FILE_DATA_VALID 0x04u
#define EFI_FILE_MARKED_FOR_UPDATE 0x08u
#define EFI_FILE_DELETED 0x10u
#define EFI_FILE_HEADER_INVALID 0x20u
#define AREA_STATE_UNUSABLE_BITS 0xE0u

// What reading the state of an area without a file gives.
#define AREA_STATE_NO_FILE 0x20u
// A complete area not yet taken into use (stored 0xF8).
#define AREA_STATE_COMPLETE 0x07u

// Stored State bytes.
#define AREA_STORED_FILLING 0xFCu   // spare being filled
#define AREA_STORED_COMPLETE 0xF8u  // complete, not yet in use (outside updater)
#define AREA_STORED_IN_USE 0xF0u
#define AREA_STORED_RETIRED 0xE0u

// Marks: the bits programmed to 0 in the stored byte.
#define AREA_MARK_RETIRE 0x1Cu  // 0xFC -> 0xE0, 0xF0 -> 0xE0
#define AREA_MARK_IN_USE 0x0Cu  // 0xFC -> 0xF0
#define AREA_MARK_TAKEN 0x08u   // 0xF8 -> 0xF0

// The NVRAM file's name, CEF5B9A3-476D-497F-9FDC-E98143E0422C.
extern const EFI_GUID gNvramFileNameGuid;

// Writes a minimal header for an area of Size bytes (>= 96): signature,
// header length 72, no extension header, FvLength and the State byte 0xF0.
// No other byte changes.
VOID FormatFvHeader(UINT8 *Image, UINTN Size);
// The area state of a stored State byte: its complement, 0x20 for 0xFF.
UINT8 AreaStateFromStored(UINT8 Stored);
// The state of an image of Size bytes, or 0x20 without a valid header (or
// with an FFS file header that does not fit). When StateOffset is given it
// receives F + 0x17 (0 without a valid header).
UINT8 ImageAreaState(const UINT8 *Image, UINTN Size, UINT32 *StateOffset);
// Usable: data valid and none of the bits 0xE0.
BOOLEAN AreaUsable(UINT8 State);
// The choice between the main area (state Main) and the spare (state Spare,
// 0x20 when there is none): TRUE to prefer the main area. SpareUsable, when
// given, receives the spare's usability.
BOOLEAN ChooseMainArea(UINT8 Main, UINT8 Spare, BOOLEAN *SpareUsable);
