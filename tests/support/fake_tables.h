// A minimal stand-in for the platform tables, for the support library's unit
// tests only: a static byte array serves as SMRAM, a bump allocator with a
// live-block count serves as the SMRAM pool, and the boot-services pool only
// records what it is asked to free. The real host platform lives in
// platform/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "uefi/smm.h"

namespace fake {

struct PoolAllocation {
  void *Block;
  UINTN Size;
  EFI_MEMORY_TYPE Type;
};

struct StatusReport {
  UINT32 Type;
  UINT32 Value;
  UINT32 Instance;
  const EFI_GUID *CallerId;
  void *Data;
};

struct PageCall {
  EFI_ALLOCATE_TYPE Type;
  EFI_MEMORY_TYPE MemoryType;
  UINTN Pages;
  EFI_PHYSICAL_ADDRESS Memory;
};

struct Tables {
  EFI_SYSTEM_TABLE SystemTable;
  EFI_BOOT_SERVICES BootServices;
  EFI_RUNTIME_SERVICES RuntimeServices;
  EFI_SMM_SYSTEM_TABLE2 Smst;
  EFI_SMM_ACCESS2_PROTOCOL Access;
  EFI_SMM_STATUS_CODE_PROTOCOL StatusCode;

  // What the platform offers; change before Start().
  bool HasAccessProtocol = true;
  bool HasStatusCode = true;
  std::vector<EFI_SMRAM_DESCRIPTOR> SmramMap;  // defaults to the whole arena
  EFI_STATUS StatusCodeAnswer = EFI_SUCCESS;

  // The Nth pool allocation from now is refused (1 = the next); 0 = none.
  int RefuseAllocationIn = 0;

  // What the library did.
  std::vector<PoolAllocation> Allocations;
  size_t LiveBlocks = 0;
  size_t BadFrees = 0;
  std::vector<void *> BootFrees;
  std::vector<PageCall> PageAllocations;
  std::vector<PageCall> PageFrees;
  std::vector<StatusReport> Reports;
};

// Empties the arena and returns fresh tables (one instance, reused).
Tables &Reset();
Tables &Current();
// Binds the library to the fake tables through SupportLibraryInitialize.
EFI_STATUS Start();

// The arena that plays SMRAM.
uint8_t *ArenaStart();
size_t ArenaSize();
// Fresh pool blocks are filled with this byte, so that zeroing shows.
constexpr uint8_t kGarbage = 0xA5;

}  // namespace fake
