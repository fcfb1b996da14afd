#include "flash/nvram_layout.h"

#include "support/endian.h"
#include "uefi/guids.h"

const EFI_GUID gNvramFileNameGuid =
    EFI_GUID_INIT(0xCEF5B9A3, 0x476D, 0x497F, 0x9F, 0xDC, 0xE9, 0x81, 0x43, 0xE0, 0x42, 0x2C);

VOID FormatFvHeader(UINT8 *Image, UINTN Size) {
  WriteLe64(Image + FV_LENGTH_OFFSET, Size);
  WriteLe32(Image + FV_SIGNATURE_OFFSET, FV_SIGNATURE);
  WriteLe16(Image + FV_HEADER_LENGTH_OFFSET, FV_HEADER_SIZE);
  WriteLe16(Image + FV_EXT_HEADER_OFFSET_OFFSET, 0);
  Image[FV_HEADER_SIZE + FFS_STATE_OFFSET] = AREA_STORED_IN_USE;
}

UINT8 AreaStateFromStored(UINT8 Stored) {
  // Plain complementing would turn erased 0xFF into 0, with no bit to mark the missing file.
  return Stored == 0xFF ? (UINT8)AREA_STATE_NO_FILE : (UINT8)~Stored;
}

UINT8 ImageAreaState(const UINT8 *Image, UINTN Size, UINT32 *StateOffset) {
  if (StateOffset != nullptr) *StateOffset = 0;
  UINT32 First = FvFirstFileOffset(Image, Size);
  if (First == 0 || (UINTN)First + FFS_FILE_HEADER_SIZE > Size) return AREA_STATE_NO_FILE;
  if (StateOffset != nullptr) *StateOffset = First + FFS_STATE_OFFSET;
  return AreaStateFromStored(Image[First + FFS_STATE_OFFSET]);
}

BOOLEAN AreaUsable(UINT8 State) {
  // EFI_FILE_DELETED does not disqualify: retired 0xE0 gives 0x1F, still usable, while filling
  // 0xFC gives 0x03, without valid data.
  return (State & EFI_FILE_DATA_VALID) != 0 && (State & AREA_STATE_UNUSABLE_BITS) == 0;
}

BOOLEAN ChooseMainArea(UINT8 Main, UINT8 Spare, BOOLEAN *SpareUsable) {
  BOOLEAN MainOk = AreaUsable(Main);
  BOOLEAN SpareOk = AreaUsable(Spare);
  if (SpareUsable != nullptr) *SpareUsable = SpareOk;
  // FALSE with neither usable too, so SpareUsable must be checked before taking the spare.
  if (!(MainOk && SpareOk)) return MainOk;
  // Tested first, so two retired areas resolve to the main one.
  if (Spare & EFI_FILE_DELETED) return TRUE;
  if (Main & EFI_FILE_DELETED) return FALSE;
  // A complete area not yet in use wins over the one in use.
  if (Main & EFI_FILE_MARKED_FOR_UPDATE) return (Spare & EFI_FILE_MARKED_FOR_UPDATE) != 0;
  return TRUE;
}
