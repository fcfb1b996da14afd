// The outside SMM service that tells whether a buffer lies outside SMRAM,
// bound once by start-up and asked before any buffer from outside SMRAM is
// touched (communication buffers, the boot-time half's images).
#pragma once

#include "uefi/smm.h"

// Binds the service; null leaves every buffer refused.
VOID BindBufferValidation(const BUFFER_VALIDATION_PROTOCOL *Service);
// TRUE only when the service is bound and answers that the whole range
// [Buffer, Buffer + Size) lies outside SMRAM.
BOOLEAN BufferIsOutsideSmram(const VOID *Buffer, UINTN Size);
