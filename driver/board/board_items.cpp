// Mirrored fields: reads of the setup variables carry the board item
// service's live values, and successful writes hand the written fields to
// it.
#include "board/board_hooks.h"
#include "services/read_services.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/strings.h"
#include "support/tables.h"
#include "uefi/guids.h"

const EFI_GUID gBoardItemServiceGuid =
    EFI_GUID_INIT(0x8D4982D8, 0xEB15, 0x4F44, 0xAB, 0xE9, 0xE6, 0x07, 0x5F, 0xE0, 0x6B, 0x15);

namespace {

#define SETUP_GUID                                                                 \
  {                                                                                \
    0xEC87D643, 0xEBA4, 0x4BB5, { 0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9 } \
  }
#define OCMR_GUID                                                                  \
  {                                                                                \
    0xA3A3B874, 0x7636, 0x4182, { 0xBA, 0x1E, 0xF5, 0x2C, 0x58, 0x44, 0x94, 0xE3 } \
  }
#define SA_SETUP_GUID                                                              \
  {                                                                                \
    0x72C5E28C, 0x7783, 0x43A1, { 0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4 } \
  }

}  // namespace

const BoardItemRow BoardItemTable[BOARD_ITEM_TABLE_ROWS] = {
    {0x800000000000700BULL, SETUP_GUID, u"Setup", 3289, 1},
    {0x800000000000700CULL, SETUP_GUID, u"Setup", 3290, 1},
    {0x800000000000700DULL, SETUP_GUID, u"Mt86Report1", 0, 180},
    {0x800000000000700EULL, SETUP_GUID, u"Mt86Report2", 0, 180},
    {0x800000000000700FULL, SETUP_GUID, u"Mt86Report3", 0, 180},
    {0x8000000000007015ULL, OCMR_GUID, u"VARSTORE_OCMR_SETTINGS_NAME", 537, 1},
    {0x8000000000007016ULL, OCMR_GUID, u"VARSTORE_OCMR_SETTINGS_NAME", 536, 1},
    {0x8000000000007001ULL, SA_SETUP_GUID, u"SaSetup", 250, 1},
    {0x8000000000007002ULL, SA_SETUP_GUID, u"SaSetup", 1001, 1},
    {0x8000000000007003ULL, SA_SETUP_GUID, u"SaSetup", 251, 31},
    {0x8000000000007004ULL, SA_SETUP_GUID, u"SaSetup", 282, 31},
    {0x8000000000007005ULL, SA_SETUP_GUID, u"SaSetup", 313, 31},
    {0x8000000100007006ULL, SETUP_GUID, u"Setup", 3278, 1},
    {0x8000000100007007ULL, SETUP_GUID, u"Setup", 3224, 1},
    {0x8000000000007011ULL, SETUP_GUID, u"Setup", 3310, 1},
    {0x8000000000007012ULL, SETUP_GUID, u"Setup", 3311, 1},
    {0x8000000000007013ULL, SETUP_GUID, u"Setup", 3312, 1},
    {0x8000000000007014ULL, SETUP_GUID, u"Setup", 3313, 1},
    {0x8000000000007019ULL, SETUP_GUID, u"Setup", 3314, 1},
    {0x8000000000007018ULL, SETUP_GUID, u"Setup", 2812, 1},
};

namespace {

// Looked up anew on every call: the service may come and go.
const BOARD_ITEM_SERVICE *FindBoardItemService(VOID) {
  return (const BOARD_ITEM_SERVICE *)FindSmmConfigTable(&gBoardItemServiceGuid);
}

BOOLEAN RowMatches(const BoardItemRow *Row, const CHAR16 *Name, const EFI_GUID *Guid) {
  return GuidEqual(&Row->VendorGuid, Guid) &&
         WideStrNCompare(Row->VariableName, Name, STRING_MAX_LENGTH) == 0;
}

// Whether the row's field lies wholly within Size bytes of data.
BOOLEAN FieldWithin(const BoardItemRow *Row, UINTN Size) {
  return Row->Offset <= Size && Row->Size <= Size - Row->Offset;
}

BOOLEAN AnyRowMatches(const CHAR16 *Name, const EFI_GUID *Guid) {
  for (UINTN Index = 0;
       Index < BOARD_ITEM_TABLE_ROWS && BoardItemTable[Index].VariableName != nullptr; Index++) {
    if (RowMatches(&BoardItemTable[Index], Name, Guid)) return TRUE;
  }
  return FALSE;
}

// The value the variable holds now, in a pool block the caller frees; null
// when it cannot be read (gone, hidden at runtime, or no pool memory).
VOID *ReadHeldValue(const CHAR16 *Name, const EFI_GUID *Guid, UINTN *Size) {
  *Size = 0;
  if (GetStoredVariable((CHAR16 *)Name, (EFI_GUID *)Guid, nullptr, Size, nullptr) !=
          EFI_BUFFER_TOO_SMALL ||
      *Size == 0) {
    return nullptr;
  }
  VOID *Block = PoolAllocate(*Size);
  if (Block == nullptr) return nullptr;
  if (EFI_ERROR(GetStoredVariable((CHAR16 *)Name, (EFI_GUID *)Guid, nullptr, Size, Block))) {
    PoolFree(Block);
    return nullptr;
  }
  return Block;
}

}  // namespace

EFI_STATUS BoardItemGetHook(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                            VOID *Data) {
  const BOARD_ITEM_SERVICE *Service = FindBoardItemService();
  if (Service == nullptr || DataSize == nullptr) return EFI_UNSUPPORTED;
  BOOLEAN Read = FALSE;
  BOOLEAN Patched = FALSE;
  UINTN Size = 0;
  for (UINTN Index = 0;
       Index < BOARD_ITEM_TABLE_ROWS && BoardItemTable[Index].VariableName != nullptr; Index++) {
    const BoardItemRow *Row = &BoardItemTable[Index];
    if (!RowMatches(Row, Name, Guid)) continue;
    if (!Read) {
      // Any failure (a small buffer, no such variable) is left to the
      // ordinary lookup, which answers it as it would without this hook.
      Size = *DataSize;
      if (EFI_ERROR(GetStoredVariable(Name, Guid, Attributes, &Size, Data))) return EFI_UNSUPPORTED;
      *DataSize = Size;
      Read = TRUE;
    }
    VOID *Value = nullptr;
    UINTN ValueSize = 0;
    if (EFI_ERROR(Service->GetItem(Row, &Value, &ValueSize)) || Value == nullptr) continue;
    if (ValueSize != Row->Size || !FieldWithin(Row, Size)) continue;
    MemCopy((UINT8 *)Data + Row->Offset, Value, ValueSize);
    Patched = TRUE;
  }
  return Patched ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS BoardItemPostHook(const SetVariableRequest *Request, EFI_STATUS Status) {
  const CHAR16 *Name = Request->Name;
  const EFI_GUID *Guid = Request->Guid;
  const UINT32 Attributes = Request->Attributes;
  const UINTN DataSize = Request->DataSize;
  const VOID *Data = Request->Data;
  if (EFI_ERROR(Status)) return EFI_SUCCESS;
  const BOARD_ITEM_SERVICE *Service = FindBoardItemService();
  if (Service == nullptr) return EFI_SUCCESS;
  // An append puts its bytes after the old end of the value, so the written
  // data says nothing about the fields: they are taken from the whole value
  // the variable holds after the write.
  const VOID *Value = Data;
  UINTN ValueSize = DataSize;
  VOID *Held = nullptr;
  if ((Attributes & EFI_VARIABLE_APPEND_WRITE) != 0) {
    if (!AnyRowMatches(Name, Guid)) return EFI_SUCCESS;
    Held = ReadHeldValue(Name, Guid, &ValueSize);
    Value = Held;
  }
  if (Value == nullptr) return EFI_SUCCESS;
  for (UINTN Index = 0;
       Index < BOARD_ITEM_TABLE_ROWS && BoardItemTable[Index].VariableName != nullptr; Index++) {
    const BoardItemRow *Row = &BoardItemTable[Index];
    if (!RowMatches(Row, Name, Guid) || !FieldWithin(Row, ValueSize)) continue;
    if (Service->SetItem(Row, (const UINT8 *)Value + Row->Offset, Row->Size) ==
        EFI_WRITE_PROTECTED) {
      // The board keeps its own value; asking for it lets the service
      // settle on it. The answer changes nothing here.
      VOID *Current = nullptr;
      UINTN CurrentSize = 0;
      Service->GetItem(Row, &Current, &CurrentSize);
    }
  }
  PoolFree(Held);
  return EFI_SUCCESS;
}
