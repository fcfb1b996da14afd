// Hand-off block headers, after the PI standard's HOB descriptions.
#pragma once

#include "uefi/base.h"

#define EFI_HOB_TYPE_HANDOFF 0x0001
#define EFI_HOB_TYPE_MEMORY_ALLOCATION 0x0002
#define EFI_HOB_TYPE_RESOURCE_DESCRIPTOR 0x0003
#define EFI_HOB_TYPE_GUID_EXTENSION 0x0004
#define EFI_HOB_TYPE_FV 0x0005
#define EFI_HOB_TYPE_CPU 0x0006
#define EFI_HOB_TYPE_UNUSED 0xFFFE
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFF

typedef struct {
  UINT16 HobType;
  UINT16 HobLength;  // distance to the next HOB, this header included
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8, "HOB header layout");

// The hand-off information table (PHIT), the first HOB of a list.
#define EFI_HOB_HANDOFF_TABLE_VERSION 0x0009
#define BOOT_WITH_FULL_CONFIGURATION 0x00

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  UINT32 BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
} EFI_HOB_HANDOFF_INFO_TABLE;
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56, "PHIT HOB layout");

// A GUID HOB: the header, the name GUID, then HobLength - 24 bytes of data.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
} EFI_HOB_GUID_TYPE;
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24, "GUID HOB layout");

static inline VOID *GetGuidHobData(const EFI_HOB_GUID_TYPE *Hob) {
  return (VOID *)((UINT8 *)Hob + sizeof(EFI_HOB_GUID_TYPE));
}

static inline UINT16 GetGuidHobDataSize(const EFI_HOB_GUID_TYPE *Hob) {
  return (UINT16)(Hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE));
}
