// An EFI_SMM_STATUS_CODE_PROTOCOL that records every report in order.
#pragma once

#include <vector>

#include "uefi/smm.h"

namespace platform {

struct StatusCodeRecord {
  EFI_STATUS_CODE_TYPE type;
  EFI_STATUS_CODE_VALUE value;
  UINT32 instance;
  bool caller_id = false;  // a caller GUID was passed
  bool data = false;       // extended data was passed
  // The extended data after its EFI_STATUS_CODE_DATA header (HeaderSize,
  // Size, Type), when there was some.
  std::vector<uint8_t> extended;
  bool operator==(const StatusCodeRecord &) const = default;
};

class StatusCodeRecorder {
 public:
  StatusCodeRecorder();
  StatusCodeRecorder(const StatusCodeRecorder &) = delete;
  StatusCodeRecorder &operator=(const StatusCodeRecorder &) = delete;

  EFI_SMM_STATUS_CODE_PROTOCOL *Protocol() { return &instance_.protocol; }
  const std::vector<StatusCodeRecord> &Records() const { return records_; }
  void Clear() { records_.clear(); }

 private:
  struct Instance {
    EFI_SMM_STATUS_CODE_PROTOCOL protocol;  // first: the protocol pointer is the instance
    StatusCodeRecorder *recorder;
  };
  static EFI_STATUS EFIAPI ReportStatusCode(const EFI_SMM_STATUS_CODE_PROTOCOL *This,
                                            EFI_STATUS_CODE_TYPE CodeType,
                                            EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                            const EFI_GUID *CallerId, VOID *Data);

  Instance instance_{};
  std::vector<StatusCodeRecord> records_;
};

}  // namespace platform
