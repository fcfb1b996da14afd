/*
 * Asks the bound service about a buffer's range and answers FALSE while none is bound or when the
 * service returns an error.
 */
#include "support/buffer_validation.h"

#include "support/state.h"

namespace {

DRIVER_STATE const BUFFER_VALIDATION_PROTOCOL *sBufferValidation = nullptr;

}  // namespace

VOID BindBufferValidation(const BUFFER_VALIDATION_PROTOCOL *Service) {
  sBufferValidation = Service;
}

BOOLEAN BufferIsOutsideSmram(const VOID *Buffer, UINTN Size) {
  return sBufferValidation != nullptr &&
         !EFI_ERROR(sBufferValidation->IsBufferOutsideSmram(Buffer, Size));
}
