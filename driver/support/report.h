// Progress and error reporting through the SMM status-code protocol.
#pragma once

#include "uefi/base.h"

#define STATUS_CODE_TYPE_PROGRESS 0x00000001u
#define STATUS_CODE_TYPE_ERROR_MAJOR 0x80000002u

#define STATUS_CODE_FLASH_FAILED 0x00051008u
#define STATUS_CODE_STORE_ERASED 0x03108001u
#define STATUS_CODE_DEFAULTS_REBUILT 0x03108002u
// An error report (STATUS_CODE_TYPE_ERROR_MAJOR): a compaction left a
// variable out, because only the essential variables fitted beside a
// firmware write or because its records could not even be carried as they
// stood. The extended data, of type gVariableDroppedDataGuid, is the
// vendor GUID, the name in UTF-16 with its terminator, and then the
// reason: the name (UTF-16, terminated) of the variable whose write the
// room was made for, or an empty name when the variable's value could not
// be read.
#define STATUS_CODE_VARIABLE_DROPPED 0x03108003u
// An error report at start-up: the main store's free space is not erased.
// The extended data, of type gVariableDroppedDataGuid, is the u64 offset in
// the store of its first programmed byte.
#define STATUS_CODE_FREE_SPACE_NOT_ERASED 0x03108004u

extern const EFI_GUID gVariableDroppedDataGuid;  // 5670E8AA-C781-4D9F-9D7F-4E1C2DA183C5

// The header of a report's extended data; Size bytes of data follow it.
typedef struct {
  UINT16 HeaderSize;  // sizeof(EFI_STATUS_CODE_DATA)
  UINT16 Size;
  EFI_GUID Type;
} EFI_STATUS_CODE_DATA;

// Reports (Type, Value) with instance 0 and no caller GUID or data. The
// protocol's answer, or EFI_NOT_FOUND when start-up found no status-code
// protocol (nothing is reported then).
EFI_STATUS ReportStatus(UINT32 Type, UINT32 Value);

// Reports (Type, Value) with Size bytes of extended data of type
// gVariableDroppedDataGuid (Size below 0x10000).
EFI_STATUS ReportStatusWithData(UINT32 Type, UINT32 Value, const VOID *Data, UINTN Size);

// Reports a variable left out of a compaction: STATUS_CODE_VARIABLE_DROPPED
// with its GUID, its name and the name of the variable For whose write it
// made room (null: its value could not be read) as the extended data
// (names too long for the data's 16-bit size are cut).
EFI_STATUS ReportVariableDropped(const CHAR16 *Name, const EFI_GUID *Guid, const CHAR16 *For);
