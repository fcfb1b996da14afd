/*
 * Turns each reported status code into a record appended to the recorder that owns the protocol
 * instance, copying the extended data so that it outlives the call.
 */
#include "platform/status_code.h"

#include <utility>

namespace platform {

StatusCodeRecorder::StatusCodeRecorder() {
  instance_.protocol.ReportStatusCode = ReportStatusCode;
  instance_.recorder = this;
}

EFI_STATUS EFIAPI StatusCodeRecorder::ReportStatusCode(const EFI_SMM_STATUS_CODE_PROTOCOL *This,
                                                       EFI_STATUS_CODE_TYPE CodeType,
                                                       EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                                       const EFI_GUID *CallerId, VOID *Data) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  StatusCodeRecorder *recorder =
      reinterpret_cast<const StatusCodeRecorder::Instance *>(This)->recorder;
  StatusCodeRecord record{CodeType, Value, Instance, CallerId != nullptr, Data != nullptr, {}};
  if (Data != nullptr) {
    const uint8_t *header = static_cast<const uint8_t *>(Data);
    // The two sizes are put together from bytes, low byte first, so Data needs no alignment: bytes
    // 0x14, 0x00 give 20.
    const uint16_t header_size = static_cast<uint16_t>(header[0] | header[1] << 8);
    const uint16_t size = static_cast<uint16_t>(header[2] | header[3] << 8);
    // The payload starts where HeaderSize says, so a longer header is skipped whole.
    record.extended.assign(header + header_size, header + header_size + size);
  }
  recorder->records_.push_back(std::move(record));
  return EFI_SUCCESS;
}

}  // namespace platform
