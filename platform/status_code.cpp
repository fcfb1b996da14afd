#include "platform/status_code.h"

namespace platform {

StatusCodeRecorder::StatusCodeRecorder() {
  instance_.protocol.ReportStatusCode = ReportStatusCode;
  instance_.recorder = this;
}

EFI_STATUS EFIAPI StatusCodeRecorder::ReportStatusCode(const EFI_SMM_STATUS_CODE_PROTOCOL *This,
                                                       EFI_STATUS_CODE_TYPE CodeType,
                                                       EFI_STATUS_CODE_VALUE Value,
                                                       UINT32 Instance, const EFI_GUID *CallerId,
                                                       VOID *Data) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  StatusCodeRecorder *recorder = reinterpret_cast<const StatusCodeRecorder::Instance *>(This)->recorder;
  recorder->records_.push_back(
      StatusCodeRecord{CodeType, Value, Instance, CallerId != nullptr, Data != nullptr});
  return EFI_SUCCESS;
}

}  // namespace platform
