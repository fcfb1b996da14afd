#include "policy/policy_handler.h"

#include "policy/variable_policy.h"
#include "support/comm_view.h"
#include "support/pool.h"
#include "support/state.h"
#include "uefi/guids.h"

const EFI_GUID gVariablePolicyHandlerGuid =
    EFI_GUID_INIT(0xDA1B0D11, 0xD1A7, 0x46C4, 0x9D, 0xC9, 0xF3, 0x71, 0x48, 0x75, 0xC6, 0xEB);

namespace {

const UINT32 kPage = VAR_CHECK_POLICY_DUMP_PAGE_MAX;
const UINTN kPageDataOffset = sizeof(VAR_CHECK_POLICY_DUMP_REQUEST);

// A request starts where the buffer does and holds at least the header; a
// buffer above 16 KiB is refused.
const CommBufferRules kRequestRules = {1, sizeof(VAR_CHECK_POLICY_COMM_HEADER),
                                       VAR_CHECK_POLICY_COMM_BUFFER_MAX};

// Every request is read from this SMRAM copy only, so that the boot-time
// side cannot change a field between its test and its use.
DRIVER_STATE UINT8 sCommCopy[VAR_CHECK_POLICY_COMM_BUFFER_MAX] = {};
// The policy table as it was at page 0 of the dump in progress; null when
// no dump is in progress.
DRIVER_STATE UINT8 *sSnapshot = nullptr;
DRIVER_STATE UINT32 sSnapshotSize = 0;
DRIVER_STATE UINT32 sSnapshotCommand = 0;

// One request: the caller's buffer, where the results go, and its SMRAM
// copy, from which every field is read. Both have the request's length.
struct PolicyRequest {
  CommView Buffer;
  CommView Copy;
};

VOID WriteResult(const CommView *Buffer, EFI_STATUS Status) {
  COMM_VIEW_WRITE(Buffer, VAR_CHECK_POLICY_COMM_HEADER, Result, Status);
}

VOID DropSnapshot(VOID) {
  PoolFree(sSnapshot);
  sSnapshot = nullptr;
  sSnapshotSize = 0;
  sSnapshotCommand = 0;
}

VOID WriteDumpHeader(const CommView *Buffer, UINT32 Total, UINT32 PageSize, UINT8 HasMore) {
  COMM_VIEW_WRITE(Buffer, VAR_CHECK_POLICY_DUMP_REQUEST, TotalSize, Total);
  COMM_VIEW_WRITE(Buffer, VAR_CHECK_POLICY_DUMP_REQUEST, PageSize, PageSize);
  COMM_VIEW_WRITE(Buffer, VAR_CHECK_POLICY_DUMP_REQUEST, HasMore, HasMore);
}

// Page 0: takes a snapshot of the whole table; no data is returned yet.
EFI_STATUS StartDump(const CommView *Buffer) {
  DropSnapshot();
  WriteDumpHeader(Buffer, 0, 0, 0);
  UINT32 Size = 0;
  EFI_STATUS Status = DumpVariablePolicy(nullptr, &Size);
  if (Status != EFI_BUFFER_TOO_SMALL) return Status;  // EFI_SUCCESS: an empty table
  if (Size == 0) return EFI_ABORTED;
  COMM_VIEW_WRITE(Buffer, VAR_CHECK_POLICY_DUMP_REQUEST, TotalSize, Size);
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
  COMM_VIEW_WRITE(Buffer, VAR_CHECK_POLICY_DUMP_REQUEST, HasMore, 1);
  return EFI_SUCCESS;
}

// Page n ≥ 1 of the snapshot; fetching the last page ends the dump.
EFI_STATUS DumpPage(const CommView *Buffer, UINT32 Page) {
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
  EFI_STATUS Status = CommViewWrite(Buffer, kPageDataOffset, sSnapshot + Start, Length);
  if (EFI_ERROR(Status)) return Status;
  BOOLEAN Last = Page == Pages;
  WriteDumpHeader(Buffer, sSnapshotSize, Length, Last ? 0 : 1);
  if (Last) DropSnapshot();
  return EFI_SUCCESS;
}

// The entry of a register request must be of the current revision, no
// shorter than its fixed head, and wholly inside the request.
EFI_STATUS Register(const CommView *Copy) {
  if (Copy->Length < sizeof(VAR_CHECK_POLICY_REGISTER_REQUEST)) return EFI_INVALID_PARAMETER;
  UINT32 Version = 0;
  UINT16 EntrySize = 0;
  COMM_VIEW_READ(Copy, VAR_CHECK_POLICY_REGISTER_REQUEST, Entry.Version, &Version);
  COMM_VIEW_READ(Copy, VAR_CHECK_POLICY_REGISTER_REQUEST, Entry.Size, &EntrySize);
  if (Version != VARIABLE_POLICY_ENTRY_REVISION || EntrySize < sizeof(VARIABLE_POLICY_ENTRY)) {
    return EFI_INVALID_PARAMETER;
  }
  const VOID *Entry =
      CommViewAt(Copy, offsetof(VAR_CHECK_POLICY_REGISTER_REQUEST, Entry), EntrySize);
  if (Entry == nullptr) return EFI_INVALID_PARAMETER;
  return RegisterVariablePolicy(Entry);
}

EFI_STATUS Dispatch(const PolicyRequest *Req, UINT32 Command) {
  switch (Command) {
    case VAR_CHECK_POLICY_COMMAND_DISABLE:
      return DisableVariablePolicy();
    case VAR_CHECK_POLICY_COMMAND_IS_ENABLED:
      if (Req->Copy.Length < sizeof(VAR_CHECK_POLICY_IS_ENABLED_REQUEST)) {
        return EFI_INVALID_PARAMETER;
      }
      return COMM_VIEW_WRITE(&Req->Buffer, VAR_CHECK_POLICY_IS_ENABLED_REQUEST, State,
                             IsVariablePolicyInitialized() ? 1 : 0);
    case VAR_CHECK_POLICY_COMMAND_REGISTER:
      return Register(&Req->Copy);
    case VAR_CHECK_POLICY_COMMAND_DUMP: {
      if (Req->Copy.Length < VAR_CHECK_POLICY_DUMP_BUFFER_MIN) return EFI_INVALID_PARAMETER;
      UINT32 Page = 0;
      EFI_STATUS Status =
          COMM_VIEW_READ(&Req->Copy, VAR_CHECK_POLICY_DUMP_REQUEST, PageRequested, &Page);
      if (EFI_ERROR(Status)) return Status;
      return Page == 0 ? StartDump(&Req->Buffer) : DumpPage(&Req->Buffer, Page);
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
  PolicyRequest Req;
  if (!CommViewOpen(CommBuffer, CommBufferSize, &kRequestRules, &Req.Buffer)) {
    return EFI_INVALID_PARAMETER;
  }
  Req.Copy.Base = sCommCopy;
  Req.Copy.Length = Req.Buffer.Length;  // at most the copy's size, by the rules
  CommViewRead(&Req.Buffer, 0, sCommCopy, Req.Copy.Length);

  UINT32 Signature = 0;
  UINT32 Revision = 0;
  COMM_VIEW_READ(&Req.Copy, VAR_CHECK_POLICY_COMM_HEADER, Signature, &Signature);
  COMM_VIEW_READ(&Req.Copy, VAR_CHECK_POLICY_COMM_HEADER, Revision, &Revision);
  if (Signature != VAR_CHECK_POLICY_COMM_SIGNATURE || Revision != VAR_CHECK_POLICY_COMM_REVISION) {
    WriteResult(&Req.Buffer, EFI_INVALID_PARAMETER);
    return EFI_SUCCESS;
  }
  UINT32 Command = 0;
  COMM_VIEW_READ(&Req.Copy, VAR_CHECK_POLICY_COMM_HEADER, Command, &Command);
  // Any other command abandons a dump in progress.
  if (sSnapshot != nullptr && sSnapshotCommand != Command) DropSnapshot();
  WriteResult(&Req.Buffer, EFI_ABORTED);
  WriteResult(&Req.Buffer, Dispatch(&Req, Command));
  return EFI_SUCCESS;
}
