// The "NVAR" record format shared by every variable store.
//
// A store image is [base, base + size): an optional store header, records
// packed upward from the end of the header with no padding, free space
// (0xFF) from the write cursor up, and the GuidTable at the top end growing
// downward (entry i at end - 16 * (i + 1)). Everything erases to 0xFF and
// every change made to a programmed record only clears bits, so free space
// is recognised by its erased value. Multi-byte integers are little-endian.
//
// A record is a 10-byte NvarHeader, then for a head record the GUID (a
// 1-byte index into the GuidTable, or the full 16 bytes), the name with its
// terminator (8-bit or UTF-16LE) and the data; for a data-only record just
// the data. A RecordTrailer, found through the u16 TrailerSize in the last
// two bytes, ends the record when RECORD_FLAG_EXT_TRAILER is set.
//
// Records lie anywhere in the image and have no alignment: read their
// fields through the helpers below, never through wider typed pointers.
#pragma once

#include "support/endian.h"
#include "uefi/base.h"

struct __attribute__((packed)) NvarHeader {
  UINT8 Signature[4];  // "NVAR" once committed, FF FF FF FF while being written
  UINT16 Size;         // whole record, header and trailer included
  UINT8 Next[3];       // u24 forward offset to the next record of the chain
  UINT8 Flags;
};
static_assert(sizeof(NvarHeader) == 10, "NvarHeader layout");

#define NVAR_SIGNATURE_0 0x4E  // 'N'
#define NVAR_SIGNATURE_1 0x56  // 'V'
#define NVAR_SIGNATURE_2 0x41  // 'A'
#define NVAR_SIGNATURE_3 0x52  // 'R'

#define RECORD_FLAG_RUNTIME 0x01u      // EFI_VARIABLE_RUNTIME_ACCESS
#define RECORD_FLAG_ASCII_NAME 0x02u   // name stored as 8-bit characters
#define RECORD_FLAG_FULL_GUID 0x04u    // 16-byte GUID instead of a GuidIndex
#define RECORD_FLAG_DATA_ONLY 0x08u    // new value for an earlier record's chain
#define RECORD_FLAG_EXT_TRAILER 0x10u  // a RecordTrailer ends the record
#define RECORD_FLAG_HW_ERROR 0x20u     // EFI_VARIABLE_HARDWARE_ERROR_RECORD
#define RECORD_FLAG_AUTH_WRITE 0x40u   // authenticated; kind in the head's TrailerFlags
#define RECORD_FLAG_VALID 0x80u        // live; cleared to delete the variable

#define RECORD_FLAGS_ERASED 0xFFu  // never the Flags of a valid record

// Flags this system gives the data-only records it writes.
#define RECORD_FLAGS_DATA_ONLY_PLAIN (RECORD_FLAG_VALID | RECORD_FLAG_DATA_ONLY)
#define RECORD_FLAGS_DATA_ONLY_AUTH \
  (RECORD_FLAG_VALID | RECORD_FLAG_DATA_ONLY | RECORD_FLAG_AUTH_WRITE | RECORD_FLAG_EXT_TRAILER)

#define RECORD_NEXT_NONE 0xFFFFFFu  // Next of a chain's last record
#define RECORD_SIZE_ERASED 0xFFFFu  // Size of free space
#define RECORD_MIN_SIZE 11u         // header plus one byte
#define RECORD_MAX_SIZE 0xFFFEu

#define RECORD_GUID_INDEX_OFFSET 10u  // GuidIndex or full GUID
#define RECORD_NAME_OFFSET_INDEX 11u  // name after a GuidIndex
#define RECORD_NAME_OFFSET_FULL 26u   // name after a full GUID
#define RECORD_DATA_ONLY_OFFSET 10u   // data of a data-only record

// The trailer. Head records written by this system carry the 43-byte form,
// data-only records the 11-byte form without AuthDigest. TrailerSize is
// always the last u16 of the record.
#define TRAILER_FLAG_CHECKSUM 0x01u
#define TRAILER_AUTH_MASK 0x30u  // the two authenticated-write attribute bits

struct __attribute__((packed)) RecordTrailer {
  UINT8 TrailerFlags;
  UINT64 AuthStamp;
  UINT8 AuthDigest[32];
  UINT16 TrailerSize;
};
static_assert(sizeof(RecordTrailer) == 43, "head trailer layout");

struct __attribute__((packed)) DataOnlyTrailer {
  UINT8 TrailerFlags;
  UINT64 AuthStamp;
  UINT16 TrailerSize;
};
static_assert(sizeof(DataOnlyTrailer) == 11, "data-only trailer layout");

#define TRAILER_SIZE_HEAD 43u
#define TRAILER_SIZE_DATA_ONLY 11u
#define TRAILER_FLAGS_OFFSET 0u
#define TRAILER_AUTH_STAMP_OFFSET 1u
#define TRAILER_AUTH_DIGEST_OFFSET 9u

// The GuidTable: at most 256 entries of 16 bytes at the top of the image.
#define GUID_TABLE_ENTRY_SIZE 16u
#define GUID_TABLE_MAX_ENTRIES 256u

static inline UINT8 *RecordBytes(const NvarHeader *Record) { return (UINT8 *)Record; }
static inline UINT16 RecordSize(const NvarHeader *Record) { return ReadLe16(&Record->Size); }
static inline UINT32 RecordNext(const NvarHeader *Record) { return ReadLe24(Record->Next); }
static inline BOOLEAN RecordHasSignature(const NvarHeader *Record) {
  return Record->Signature[0] == NVAR_SIGNATURE_0 && Record->Signature[1] == NVAR_SIGNATURE_1 &&
         Record->Signature[2] == NVAR_SIGNATURE_2 && Record->Signature[3] == NVAR_SIGNATURE_3;
}
// A head record of a variable that has not been deleted.
static inline BOOLEAN RecordIsLiveHead(const NvarHeader *Record) {
  return (Record->Flags & (RECORD_FLAG_VALID | RECORD_FLAG_DATA_ONLY)) == RECORD_FLAG_VALID;
}

// The record's trailer, or null when it has none (RECORD_FLAG_EXT_TRAILER
// clear) or when its TrailerSize does not fit between the header and the
// record's end; *TrailerSize (optional) receives the size. The record must
// already be known to lie inside its image (RecordIsValid).
UINT8 *RecordTrailerOf(const NvarHeader *Record, UINT16 *TrailerSize);

// The checksum rule: the 8-bit sum of the two Size bytes, the Flags byte and
// every byte from offset 10 to the end of the record is zero. Signature and
// Next are not covered (they are programmed after the body).
BOOLEAN RecordChecksumHolds(const NvarHeader *Record);
