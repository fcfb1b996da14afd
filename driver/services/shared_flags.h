// Flags that several subsystems read, each set by one event of the
// service's life.
#pragma once

#include "uefi/base.h"

// Set once by the communication command that enters runtime.
extern BOOLEAN RuntimeEntered;
// Cleared while another SMM driver holds the runtime rules off.
extern BOOLEAN RuntimeRulesEnabled;
// Set by the SMM ready-to-lock notification.
extern BOOLEAN ReadyToLockReached;
// Set by the ready-to-boot notification (the board's hand-over to code it
// did not write, and the end of the pre-boot phase): from then on the code
// that runs outside SMM is not the board's own.
extern BOOLEAN ReadyToBootReached;

// Runtime mode: variables without EFI_VARIABLE_RUNTIME_ACCESS can be
// neither read nor listed.
static inline BOOLEAN InRuntimeMode(VOID) { return RuntimeEntered && RuntimeRulesEnabled; }
