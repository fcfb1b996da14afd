#include "store/volume_header.h"

#include "support/endian.h"

UINT32 FvFirstFileOffset(const UINT8 *Header, UINTN Available) {
  if (Header == nullptr || Available < FV_HEADER_SIZE) return 0;
  if (ReadLe32(Header + FV_SIGNATURE_OFFSET) != FV_SIGNATURE) return 0;
  if (ReadLe16(Header + FV_HEADER_LENGTH_OFFSET) != FV_HEADER_SIZE) return 0;
  UINT32 ExtOffset = ReadLe16(Header + FV_EXT_HEADER_OFFSET_OFFSET);
  if (ExtOffset == 0) return FV_HEADER_SIZE;
  if (ExtOffset < FV_EXT_HEADER_OFFSET_MIN || ExtOffset > FV_EXT_HEADER_OFFSET_MAX) return 0;
  if (Available < (UINTN)ExtOffset + FV_EXT_HEADER_SIZE_FIELD + 4) return 0;
  UINT32 ExtSize = ReadLe32(Header + ExtOffset + FV_EXT_HEADER_SIZE_FIELD);
  if (ExtSize < FV_EXT_HEADER_SIZE_MIN || ExtSize > FV_EXT_HEADER_SIZE_MAX) return 0;
  return (ExtOffset + ExtSize + 7u) & ~7u;
}

UINT64 FvLengthOf(const UINT8 *Header) { return ReadLe64(Header + FV_LENGTH_OFFSET); }

BOOLEAN FvHeaderValidFor(const UINT8 *Image, UINTN Size) {
  UINT32 First = FvFirstFileOffset(Image, Size);
  if (First == 0 || (UINTN)First + FFS_FILE_HEADER_SIZE > Size) return FALSE;
  return ReadLe64(Image + FV_LENGTH_OFFSET) == Size;
}

UINTN FvStoreHeaderLength(const UINT8 *Image, UINTN Size) {
  UINT32 First = FvFirstFileOffset(Image, Size);
  if (First == 0 || (UINTN)First + FFS_FILE_HEADER_SIZE > Size) return 0;
  return (UINTN)First + FFS_FILE_HEADER_SIZE;
}
