// The outside SMM flash driver, FlashService, as the variable service sees
// it: located under gFlashServiceProtocolGuid, it hands out one table of
// flash operations. Flash addresses are the memory-mapped addresses of the
// flash areas, as the boot-time half hands them over; the device erases in
// 4 KiB blocks aligned on those addresses.
#pragma once

#include <stddef.h>

#include "uefi/system_table.h"

// 00FED7C6-AD32-4793-8194-D2D241A33F10
extern const EFI_GUID gFlashServiceProtocolGuid;

// The erase granularity the store relies on.
#define FLASH_BLOCK_SIZE 0x1000u
#define FLASH_BLOCK_OFFSET_MASK 0xFFFu

// Copies Length bytes of flash from FlashAddress into Buffer. Allowed
// outside a write bracket.
typedef EFI_STATUS(EFIAPI *FLASH_READ)(EFI_PHYSICAL_ADDRESS FlashAddress, UINTN Length,
                                       VOID *Buffer);
// Erases every block the range touches: afterwards each of them reads 0xFF,
// the bytes of those blocks outside the range included. The range need not
// be block-aligned, but this driver always hands it whole 4 KiB blocks.
// Only inside a write bracket.
typedef EFI_STATUS(EFIAPI *FLASH_ERASE)(EFI_PHYSICAL_ADDRESS FlashAddress, UINTN Length);
// Programs Length bytes from Source at FlashAddress. Programming only clears
// bits: each byte becomes its old value AND the source byte. After a failure
// the range may be partly programmed; read it back to learn what it holds.
// Only inside a write bracket.
typedef EFI_STATUS(EFIAPI *FLASH_WRITE)(EFI_PHYSICAL_ADDRESS FlashAddress, UINTN Length,
                                        const VOID *Source);
// Opens (EnableFlashWrite) or closes (DisableFlashWrite) the write bracket.
typedef EFI_STATUS(EFIAPI *FLASH_WRITE_CONTROL)(VOID);

// The flash operation table, in slot order. None of the operations takes
// the table as an argument.
typedef struct {
  FLASH_READ ReadFlash;                   // slot 0
  FLASH_ERASE EraseFlash;                 // slot 1
  FLASH_WRITE WriteFlash;                 // slot 2
  EFI_UNUSED_SLOT Reserved;               // slot 3, not used
  FLASH_WRITE_CONTROL EnableFlashWrite;   // slot 4
  FLASH_WRITE_CONTROL DisableFlashWrite;  // slot 5
} FlashOperationTable;
static_assert(sizeof(FlashOperationTable) == 6 * sizeof(VOID *), "flash table layout");
static_assert(offsetof(FlashOperationTable, EnableFlashWrite) == 4 * sizeof(VOID *),
              "flash table layout");

// Hands out the flash operation table; the table stays valid for as long as
// the service is installed.
typedef EFI_STATUS(EFIAPI *FLASH_GET_INTERFACE)(FlashOperationTable **Table);

// The interface installed under gFlashServiceProtocolGuid; only its first
// member is called.
typedef struct {
  FLASH_GET_INTERFACE GetFlashInterface;
} FlashServiceProtocol;
