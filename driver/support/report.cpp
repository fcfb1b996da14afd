#include "support/report.h"

#include "support/library_setup.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/state.h"
#include "support/strings.h"

const EFI_GUID gVariableDroppedDataGuid = {
    0x5670E8AA, 0xC781, 0x4D9F, {0x9D, 0x7F, 0x4E, 0x1C, 0x2D, 0xA1, 0x83, 0xC5}};

DRIVER_STATE static EFI_SMM_STATUS_CODE_PROTOCOL *StatusCode = nullptr;

VOID ReportBindProtocol(EFI_SMM_STATUS_CODE_PROTOCOL *Protocol) { StatusCode = Protocol; }

EFI_STATUS ReportStatus(UINT32 Type, UINT32 Value) {
  if (StatusCode == nullptr || StatusCode->ReportStatusCode == nullptr) {
    return EFI_NOT_FOUND;
  }
  return StatusCode->ReportStatusCode(StatusCode, Type, Value, 0, nullptr, nullptr);
}

EFI_STATUS ReportStatusWithData(UINT32 Type, UINT32 Value, const VOID *Data, UINTN Size) {
  if (StatusCode == nullptr || StatusCode->ReportStatusCode == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Header->Size is 16 bits wide; a larger Size would be truncated by the cast below.
  if (Size > 0xFFFF) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 *Block = (UINT8 *)PoolAllocate(sizeof(EFI_STATUS_CODE_DATA) + Size);
  if (Block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS_CODE_DATA *Header = (EFI_STATUS_CODE_DATA *)Block;
  Header->HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
  Header->Size = (UINT16)Size;
  MemCopy(&Header->Type, &gVariableDroppedDataGuid, sizeof(EFI_GUID));
  MemCopy(Block + sizeof(EFI_STATUS_CODE_DATA), Data, Size);
  EFI_STATUS Status = StatusCode->ReportStatusCode(StatusCode, Type, Value, 0, nullptr, Block);
  // The block lives only for the duration of the protocol call.
  PoolFree(Block);
  return Status;
}

EFI_STATUS ReportVariableDropped(const CHAR16 *Name, const EFI_GUID *Guid, const CHAR16 *For) {
  // The GUID, then each name and its terminator, within the 16-bit size.
  const UINTN Room = (0xFFFF - sizeof(EFI_GUID)) / sizeof(CHAR16) / 2 - 1;
  UINTN NameBytes = sizeof(CHAR16) * WideStrNLength(Name, Room);
  UINTN ForBytes = For != nullptr ? sizeof(CHAR16) * WideStrNLength(For, Room) : 0;
  UINTN Size = sizeof(EFI_GUID) + NameBytes + ForBytes + 2 * sizeof(CHAR16);
  UINT8 *Data = (UINT8 *)PoolAllocate(Size);
  if (Data == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 *At = Data;
  MemCopy(At, Guid, sizeof(EFI_GUID));
  At += sizeof(EFI_GUID);
  MemCopy(At, Name, NameBytes);
  At += NameBytes;
  *At++ = 0;
  *At++ = 0;
  if (ForBytes != 0) MemCopy(At, For, ForBytes);
  At += ForBytes;
  *At++ = 0;
  *At++ = 0;
  EFI_STATUS Status =
      ReportStatusWithData(STATUS_CODE_TYPE_ERROR_MAJOR, STATUS_CODE_VARIABLE_DROPPED, Data, Size);
  PoolFree(Data);
  return Status;
}
