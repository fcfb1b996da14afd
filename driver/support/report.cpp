#include "support/report.h"

#include "support/library_setup.h"
#include "support/state.h"

DRIVER_STATE static EFI_SMM_STATUS_CODE_PROTOCOL *StatusCode = nullptr;

VOID ReportBindProtocol(EFI_SMM_STATUS_CODE_PROTOCOL *Protocol) {
  StatusCode = Protocol;
}

EFI_STATUS ReportStatus(UINT32 Type, UINT32 Value) {
  if (StatusCode == nullptr || StatusCode->ReportStatusCode == nullptr) {
    return EFI_NOT_FOUND;
  }
  return StatusCode->ReportStatusCode(StatusCode, Type, Value, 0, nullptr, nullptr);
}
