// The board's own variable rules: fields of the setup variables that
// mirror live board settings kept by the board item service, two variables
// answered from other variables, and one swallowed write.
#pragma once

#include "services/set_request.h"
#include "uefi/base.h"

// One mirrored field, handed by address to the board item service (the
// layout is shared with it).
typedef struct {
  UINT64 ItemId;
  EFI_GUID VendorGuid;
  const CHAR16 *VariableName;
  UINT64 Offset;
  UINT64 Size;
} BoardItemRow;
static_assert(sizeof(BoardItemRow) == 48, "board item row layout");

// The board item service, an SMM configuration table of another driver.
// GetItem answers the setting's current value (EFI_NOT_FOUND when the
// board has no such setting); SetItem answers EFI_WRITE_PROTECTED when the
// board refuses the value.
typedef EFI_STATUS(EFIAPI *BOARD_ITEM_GET)(const BoardItemRow *Row, VOID **Value, UINTN *ValueSize);
typedef EFI_STATUS(EFIAPI *BOARD_ITEM_SET)(const BoardItemRow *Row, const VOID *Value,
                                           UINTN ValueSize);
typedef struct {
  BOARD_ITEM_GET GetItem;
  BOARD_ITEM_SET SetItem;
} BOARD_ITEM_SERVICE;

extern const EFI_GUID gBoardItemServiceGuid;  // 8D4982D8-EB15-4F44-ABE9-E6075FE06B15
// "SaveZORUIBSetup": a saved copy of the setup browser's state (bytes 1 to
// 81), passwords included, that reads of "ZORUIBSetup" may be answered from.
extern const EFI_GUID gSavedBrowserStateGuid;
// The variables whose presence grants Secure Boot key access.
extern const EFI_GUID gSecureBootAccessGuid;  // "ZorSecureBootAccess"
extern const EFI_GUID gSystemAccessGuid;      // "SystemAccess"

#define BOARD_ITEM_TABLE_ROWS 20u
extern const BoardItemRow BoardItemTable[BOARD_ITEM_TABLE_ROWS];

// GetVariableHooks members.
EFI_STATUS BoardItemGetHook(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                            VOID *Data);
EFI_STATUS BoardItemControlGetHook(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes,
                                   UINTN *DataSize, VOID *Data);
EFI_STATUS SetupStateGetHook(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                             VOID *Data);
// "KOVAPSWFlagTable", "SIBoardItemControl" and "SIBoardFlagTable": the
// switches that steer how the board answers reads of "ZORUIBSetup" and
// "SIBoardItemControl" and takes "BootFlow" writes.
BOOLEAN IsBoardControlVariable(const CHAR16 *Name, const EFI_GUID *Guid);
// The last SetVariableHooks member.
HookResult BootFlowSetHook(const SetVariableRequest *Request, EFI_STATUS *Answer);
// The SetVariablePostHooks member.
EFI_STATUS BoardItemPostHook(const SetVariableRequest *Request, EFI_STATUS Status);
