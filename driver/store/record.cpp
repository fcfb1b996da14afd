/*
 * Finds a record's trailer by reading back from its end and sums the record's bytes for the
 * checksum rule, both without writing anything.
 */
#include "store/record.h"

UINT8 *RecordTrailerOf(const NvarHeader *Record, UINT16 *TrailerSize) {
  if ((Record->Flags & RECORD_FLAG_EXT_TRAILER) == 0) {
    return nullptr;
  }
  UINT16 Size = RecordSize(Record);
  // In an 11-byte record the last two bytes would take in Flags.
  if (Size < sizeof(NvarHeader) + 2) {
    return nullptr;
  }
  // A trailer holds at least its own TrailerSize and never reaches into
  // the header.
  UINT16 Length = ReadLe16(RecordBytes(Record) + Size - 2);
  if (Length < 2 || Length > Size - sizeof(NvarHeader)) {
    return nullptr;
  }
  if (TrailerSize != nullptr) {
    *TrailerSize = Length;
  }
  // Size 100 with Length 43 puts the trailer at offset 57.
  return RecordBytes(Record) + Size - Length;
}

BOOLEAN RecordChecksumHolds(const NvarHeader *Record) {
  const UINT8 *Bytes = RecordBytes(Record);
  UINT16 Size = RecordSize(Record);
  UINT8 Sum = (UINT8)(Bytes[4] + Bytes[5] + Record->Flags);
  for (UINTN Index = sizeof(NvarHeader); Index < Size; Index++) {
    Sum = (UINT8)(Sum + Bytes[Index]);
  }
  return Sum == 0;
}
