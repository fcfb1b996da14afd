#include "policy/policy_handler.h"

#include "policy/variable_policy.h"
#include "support/buffer_validation.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/state.h"
#include "uefi/guids.h"

const EFI_GUID gVariablePolicyHandlerGuid = EFI_GUID_INIT(0xDA1B0D11, 0xD1A7, 0x46C4, 0x9D, 0xC9, 0xF3, 0x71, 0x48, 0x75, 0xC6, 0xEB);

namespace {

const UINTN kSignatureOffset = 0;
const UINTN kRevisionOffset = 4;
const UINTN kCommandOffset = 8;
const UINTN kResultOffset = 12;
const UINTN kPayloadOffset = VAR_CHECK_POLICY_COMM_HEADER_SIZE;
const UINTN kPageRequestedOffset = 20;
const UINTN kTotalSizeOffset = 24;
const UINTN kPageSizeOffset = 28;
const UINTN kHasMoreOffset = 32;
const UINTN kPageDataOffset = 33;
const UINTN kMinRegisterRequest = kPayloadOffset + sizeof(VARIABLE_POLICY_ENTRY);  // 64
const UINT32 kPage = VAR_CHECK_POLICY_DUMP_PAGE_MAX;

// Every request is read from this SMRAM copy only, so that the boot-time
// side cannot change a field between its test and its use.
DRIVER_STATE UINT8 sCommCopy[VAR_CHECK_POLICY_COMM_BUFFER_MAX] = {};
// The policy table as it was at page 0 of the dump in progress; null when
// no dump is in progress.
DRIVER_STATE UINT8 *sSnapshot = nullptr;
DRIVER_STATE UINT32 sSnapshotSize = 0;
DRIVER_STATE UINT32 sSnapshotCommand = 0;

UINT32 Read32(UINTN Offset) {
  UINT32 Value;
  MemCopy(&Value, sCommCopy + Offset, sizeof(Value));
  return Value;
}
UINT16 Read16(UINTN Offset) {
  UINT16 Value;
  MemCopy(&Value, sCommCopy + Offset, sizeof(Value));
  return Value;
}
VOID Write32(UINT8 *Buffer, UINTN Offset, UINT32 Value) {
  MemCopy(Buffer + Offset, &Value, sizeof(Value));
}
VOID WriteResult(UINT8 *Buffer, EFI_STATUS Status) {
  UINT64 Value = Status;
  MemCopy(Buffer + kResultOffset, &Value, sizeof(Value));
}

VOID DropSnapshot(VOID) {
  PoolFree(sSnapshot);
  sSnapshot = nullptr;
  sSnapshotSize = 0;
  sSnapshotCommand = 0;
}

VOID WriteDumpHeader(UINT8 *Buffer, UINT32 Total, UINT32 PageSize, UINT8 HasMore) {
  Write32(Buffer, kTotalSizeOffset, Total);
  Write32(Buffer, kPageSizeOffset, PageSize);
  Buffer[kHasMoreOffset] = HasMore;
}

// Page 0: takes a snapshot of the whole table; no data is returned yet.
EFI_STATUS StartDump(UINT8 *Buffer) {
  DropSnapshot();
  WriteDumpHeader(Buffer, 0, 0, 0);
  UINT32 Size = 0;
  EFI_STATUS Status = DumpVariablePolicy(nullptr, &Size);
  if (Status != EFI_BUFFER_TOO_SMALL) return Status;  // EFI_SUCCESS: an empty table
  if (Size == 0) return EFI_ABORTED;
  Write32(Buffer, kTotalSizeOffset, Size);
  UINT8 *Block = (UINT8 *)PoolAllocate(Size);
  if (Block == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT32 Filled = Size;
  Status = DumpVariablePolicy(Block, &Filled);
  if (EFI_ERROR(Status)) {
    PoolFree(Block);
    return Status;
  }
  sSnapshot = Block;
  sSnapshotSize = Filled;
  sSnapshotCommand = VAR_CHECK_POLICY_COMMAND_DUMP;
  Buffer[kHasMoreOffset] = 1;
  return EFI_SUCCESS;
}

// Page n ≥ 1 of the snapshot; fetching the last page ends the dump.
EFI_STATUS DumpPage(UINT8 *Buffer, UINT32 Page) {
  if (sSnapshot == nullptr) {
    WriteDumpHeader(Buffer, 0, 0, 0);
    return EFI_TIMEOUT;
  }
  UINT32 Pages = (UINT32)(((UINT64)sSnapshotSize + kPage - 1) / kPage);
  if (Page > Pages) {
    WriteDumpHeader(Buffer, sSnapshotSize, 0, 1);
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Start = (Page - 1) * kPage;
  UINT32 Length = Page < Pages ? kPage : sSnapshotSize - Start;
  MemCopy(Buffer + kPageDataOffset, sSnapshot + Start, Length);
  BOOLEAN Last = Page == Pages;
  WriteDumpHeader(Buffer, sSnapshotSize, Length, Last ? 0 : 1);
  if (Last) DropSnapshot();
  return EFI_SUCCESS;
}

EFI_STATUS Dispatch(UINT8 *Buffer, UINTN Size, UINT32 Command) {
  switch (Command) {
    case VAR_CHECK_POLICY_COMMAND_DISABLE:
      return DisableVariablePolicy();
    case VAR_CHECK_POLICY_COMMAND_IS_ENABLED:
      if (Size < kPayloadOffset + 1) return EFI_INVALID_PARAMETER;
      Buffer[kPayloadOffset] = IsVariablePolicyInitialized() ? 1 : 0;
      return EFI_SUCCESS;
    case VAR_CHECK_POLICY_COMMAND_REGISTER: {
      if (Size < kMinRegisterRequest) return EFI_INVALID_PARAMETER;
      UINT16 EntrySize = Read16(kPayloadOffset + 4);
      if (Read32(kPayloadOffset) != VARIABLE_POLICY_ENTRY_REVISION ||
          EntrySize < sizeof(VARIABLE_POLICY_ENTRY) || Size < (UINTN)EntrySize + kPayloadOffset) {
        return EFI_INVALID_PARAMETER;
      }
      return RegisterVariablePolicy(sCommCopy + kPayloadOffset);
    }
    case VAR_CHECK_POLICY_COMMAND_DUMP: {
      if (Size < VAR_CHECK_POLICY_DUMP_BUFFER_MIN) return EFI_INVALID_PARAMETER;
      UINT32 Page = Read32(kPageRequestedOffset);
      return Page == 0 ? StartDump(Buffer) : DumpPage(Buffer, Page);
    }
    case VAR_CHECK_POLICY_COMMAND_LOCK:
      return LockVariablePolicy();
    default:
      return EFI_UNSUPPORTED;
  }
}

}  // namespace

EFI_STATUS EFIAPI VariablePolicySmiHandler(EFI_HANDLE DispatchHandle, const VOID *Context,
                                           VOID *CommBuffer, UINTN *CommBufferSize) {
  if (CommBuffer == nullptr || CommBufferSize == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Size = *CommBufferSize;  // read once
  if (Size > VAR_CHECK_POLICY_COMM_BUFFER_MAX || !BufferIsOutsideSmram(CommBuffer, Size) ||
      Size < VAR_CHECK_POLICY_COMM_HEADER_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 *Buffer = (UINT8 *)CommBuffer;
  MemCopy(sCommCopy, Buffer, Size);

  if (Read32(kSignatureOffset) != VAR_CHECK_POLICY_COMM_SIGNATURE ||
      Read32(kRevisionOffset) != VAR_CHECK_POLICY_COMM_REVISION) {
    WriteResult(Buffer, EFI_INVALID_PARAMETER);
    return EFI_SUCCESS;
  }
  UINT32 Command = Read32(kCommandOffset);
  // Any other command abandons a dump in progress.
  if (sSnapshot != nullptr && sSnapshotCommand != Command) DropSnapshot();
  WriteResult(Buffer, EFI_ABORTED);
  WriteResult(Buffer, Dispatch(Buffer, Size, Command));
  return EFI_SUCCESS;
}
