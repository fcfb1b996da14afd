// Progress and error reporting through the SMM status-code protocol.
#pragma once

#include "uefi/base.h"

#define STATUS_CODE_TYPE_PROGRESS 0x00000001u
#define STATUS_CODE_TYPE_ERROR_MAJOR 0x80000002u

#define STATUS_CODE_FLASH_FAILED 0x00051008u
#define STATUS_CODE_STORE_ERASED 0x03108001u
#define STATUS_CODE_DEFAULTS_REBUILT 0x03108002u

// Reports (Type, Value) with instance 0 and no caller GUID or data. The
// protocol's answer, or EFI_NOT_FOUND when start-up found no status-code
// protocol (nothing is reported then).
EFI_STATUS ReportStatus(UINT32 Type, UINT32 Value);
