// The driver's start-up: the entry point the SMM core calls once, and the
// notifications it registers.
#pragma once

#include "uefi/smm.h"

// The NVRAM hand-off record HOB: the flash areas of the main store.
extern const EFI_GUID gNvramHandoffHobGuid;  // C0EC00FD-C2F8-4E47-90EF-9C8155285BEC
// Variable-name record HOBs collected into "ZorPeiVarStr".
extern const EFI_GUID gVariableNameHobGuid;  // 9F7D5E81-252A-40E3-9106-D345255008BC
// The SMM configuration table through which other SMM drivers bypass the
// runtime rules: 8 bytes, the address of SetRuntimeRulesBypass.
extern const EFI_GUID gRuntimeRulesControlGuid;  // F7CA7568-5A09-4D2C-8A9B-758468592AE2

// Data of the NVRAM hand-off HOB (after the 24-byte GUID HOB header).
typedef struct {
  UINT64 MainArea;    // flash address of the main area
  UINT64 BackupArea;  // flash address of the spare area, 0 when there is none
  UINT32 StoreSize;
  UINT32 Reserved;
  UINT32 NvramModeFlags;
} NVRAM_HANDOFF_RECORD;
static_assert(sizeof(NVRAM_HANDOFF_RECORD) == 32, "hand-off record layout");

// The 32-byte value of "NvramMailBox", written by the boot-time half.
typedef struct {
  UINT64 BootContext;         // +0x2E0: main-store descriptor pointer, +0x2E8: volatile
  UINT64 CompletionCallback;  // EFI_STATUS (EFIAPI *)(VOID), called once at the end
  UINT64 StatusBytes;         // the two shared status bytes
  UINT8 WriteBackMain;        // non-zero: the boot-time main image replaces MainStore
  UINT8 Reserved[7];
} NVRAM_MAILBOX_RECORD;
static_assert(sizeof(NVRAM_MAILBOX_RECORD) == 32, "mailbox layout");

#define BOOT_CONTEXT_MAIN_DESCRIPTOR_OFFSET 0x2E0
#define BOOT_CONTEXT_VOLATILE_DESCRIPTOR_OFFSET 0x2E8

typedef EFI_STATUS(EFIAPI *NVRAM_COMPLETION_CALLBACK)(VOID);

// Installed as the SMM configuration table gRuntimeRulesControlGuid.
typedef EFI_STATUS(EFIAPI *RUNTIME_RULES_BYPASS)(BOOLEAN Bypass);
typedef struct {
  RUNTIME_RULES_BYPASS SetRuntimeRulesBypass;
} RUNTIME_RULES_CONTROL;

// The entry point the SMM core calls once when it loads the driver.
EFI_STATUS EFIAPI VariableServiceEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Appends the 64 KiB volatile store (erased) as the last store of the set
// and turns the name cache on over the complete set.
EFI_STATUS AppendVolatileStore(VOID);

EFI_STATUS EFIAPI SetRuntimeRulesBypass(BOOLEAN Bypass);
EFI_STATUS EFIAPI ReadyToLockNotify(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
