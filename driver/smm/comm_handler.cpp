#include "smm/comm_handler.h"

#include "board/outside_access.h"
#include "board/setup_password.h"
#include "policy/var_check.h"
#include "policy/variable_policy.h"
#include "services/read_services.h"
#include "services/set_variable.h"
#include "services/query_info.h"
#include "services/shared_flags.h"
#include "smm/comm_buffer.h"
#include "store/name_cache.h"
#include "support/comm_view.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/state.h"

namespace {

// Set when the first SET_VARIABLE after ready-to-lock has locked the check.
DRIVER_STATE BOOLEAN sCheckLockedBySetVariable = FALSE;

// A request starts at the next 8-byte boundary of the buffer and holds at
// least its command word.
const CommBufferRules kRequestRules = {8, sizeof(SMM_VARIABLE_COMMAND_HEADER), ~(UINTN)0};

// The SMRAM copy of a request's fixed header (the bytes before the name).
// A request no longer than its header carries no name and is refused
// before anything is read.
EFI_STATUS ReadHeader(const CommView *Req, VOID *Header, UINTN Size) {
  if (Req->Length <= Size) return EFI_INVALID_PARAMETER;
  return CommViewRead(Req, 0, Header, Size);
}

// Copies the Size-byte name at Offset into SMRAM pool memory. A name is
// accepted only when its last 16-bit unit is 0.
EFI_STATUS CopyName(const CommView *Req, UINTN Offset, UINTN Size, CHAR16 **Name) {
  EFI_STATUS Status = CommViewCopyToPool(Req, Offset, Size, (VOID **)Name);
  if (EFI_ERROR(Status)) return Status;
  if ((*Name)[Size / 2 - 1] != 0) {
    PoolFree(*Name);
    *Name = nullptr;
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// GET_VARIABLE and SET_VARIABLE share the size rules: L > 48, N even and at
// least 2, N ≤ L − 48, D = L − 48 − N exactly.
BOOLEAN AccessSizesValid(const CommView *Req, const SMM_VARIABLE_ACCESS_HEADER &Header) {
  const UINTN Fixed = sizeof(SMM_VARIABLE_ACCESS_HEADER);
  if (Req->Length <= Fixed) return FALSE;
  UINT64 N = Header.NameSize;
  if (N < 2 || (N & 1) != 0 || N > Req->Length - Fixed) return FALSE;
  return Header.DataSize == Req->Length - Fixed - N;
}

// The SMRAM copies of a GET_VARIABLE or SET_VARIABLE header and name.
EFI_STATUS ReadAccessRequest(const CommView *Req, SMM_VARIABLE_ACCESS_HEADER *Header,
                             CHAR16 **Name) {
  EFI_STATUS Status = ReadHeader(Req, Header, sizeof(*Header));
  if (EFI_ERROR(Status)) return Status;
  if (!AccessSizesValid(Req, *Header)) return EFI_INVALID_PARAMETER;
  return CopyName(Req, sizeof(*Header), Header->NameSize, Name);
}

// Names up to this many bytes are read into the handler's own frame rather
// than a pool copy: most names are far shorter.
const UINTN kFrameNameSize = 128 * sizeof(CHAR16);

EFI_STATUS HandleGetVariable(const CommView *Req) {
  SMM_VARIABLE_ACCESS_HEADER Header;
  EFI_STATUS Status = ReadHeader(Req, &Header, sizeof(Header));
  if (EFI_ERROR(Status)) return Status;
  if (!AccessSizesValid(Req, Header)) return EFI_INVALID_PARAMETER;
  CHAR16 Frame[kFrameNameSize / sizeof(CHAR16)];
  CHAR16 *Name = Frame;
  if (Header.NameSize <= kFrameNameSize) {
    Status = CommViewRead(Req, sizeof(Header), Frame, Header.NameSize);
    if (!EFI_ERROR(Status) && Frame[Header.NameSize / 2 - 1] != 0) Status = EFI_INVALID_PARAMETER;
  } else {
    Status = CopyName(Req, sizeof(Header), Header.NameSize, &Name);
  }
  if (EFI_ERROR(Status)) return Status;

  // Attributes and data are written in place; the request start is 8-byte
  // aligned, so the attributes are a naturally aligned u32. A range the
  // request does not hold comes back null, which GetVariable refuses.
  UINTN DataSize = Header.DataSize;
  VOID *Data =
      DataSize == 0 ? nullptr : CommViewAt(Req, sizeof(Header) + Header.NameSize, DataSize);
  if (OutsideCallerMayRead(Name, &Header.VendorGuid)) {
    Status =
        GetVariable(Name, &Header.VendorGuid,
                    COMM_VIEW_FIELD(Req, SMM_VARIABLE_ACCESS_HEADER, Attributes), &DataSize, Data);
  } else {
    Status = EFI_NOT_FOUND;
  }
  if (Name != Frame) PoolFree(Name);
  COMM_VIEW_WRITE(Req, SMM_VARIABLE_ACCESS_HEADER, DataSize, DataSize);
  return Status;
}

EFI_STATUS HandleGetNextVariableName(const CommView *Req) {
  SMM_VARIABLE_NAME_HEADER Header;
  const UINTN Fixed = sizeof(Header);
  EFI_STATUS Status = ReadHeader(Req, &Header, Fixed);
  if (EFI_ERROR(Status)) return Status;
  UINT64 N = Header.NameSize;
  if (N != Req->Length - Fixed || N < 2) return EFI_INVALID_PARAMETER;

  CHAR16 *Name;
  Status = CommViewCopyToPool(Req, Fixed, N, (VOID **)&Name);
  if (EFI_ERROR(Status)) return Status;
  // The current name must end within the N bytes (an odd N is accepted).
  UINTN Units = N / 2;
  UINTN Length = 0;
  while (Length < Units && Name[Length] != 0) Length++;
  if (Length == Units) {
    PoolFree(Name);
    return EFI_INVALID_PARAMETER;
  }

  UINTN NameSize = N;
  EFI_GUID Guid = Header.VendorGuid;
  // A variable hidden from the caller is stepped over, as a variable
  // without runtime access is at runtime.
  do {
    NameSize = N;
    Status = GetNextVariableName(&NameSize, Name, &Guid);
  } while (Status == EFI_SUCCESS && !OutsideCallerMayRead(Name, &Guid));
  if (Status == EFI_SUCCESS) {
    // NameSize is the size of the new name, terminator included; a name the
    // request cannot hold is not written.
    Status = CommViewWrite(Req, Fixed, Name, NameSize);
    if (Status == EFI_SUCCESS) COMM_VIEW_WRITE(Req, SMM_VARIABLE_NAME_HEADER, VendorGuid, Guid);
  }
  PoolFree(Name);
  COMM_VIEW_WRITE(Req, SMM_VARIABLE_NAME_HEADER, NameSize, NameSize);
  return Status;
}

EFI_STATUS HandleSetVariable(const CommView *Req) {
  if (ReadyToLockReached && !sCheckLockedBySetVariable) {
    sCheckLockedBySetVariable = TRUE;
    LockVariableCheck();
  }
  SMM_VARIABLE_ACCESS_HEADER Header;
  CHAR16 *Name;
  EFI_STATUS Status = ReadAccessRequest(Req, &Header, &Name);
  if (EFI_ERROR(Status)) return Status;
  VOID *Data = nullptr;
  if (Header.DataSize > 0) {
    Status = CommViewCopyToPool(Req, sizeof(Header) + Header.NameSize, Header.DataSize, &Data);
    if (EFI_ERROR(Status)) {
      PoolFree(Name);
      return Status;
    }
  }
  Status =
      OutsideCallerWriteCheck(Name, &Header.VendorGuid, Header.Attributes, Header.DataSize, Data);
  if (!EFI_ERROR(Status)) {
    Status = SetVariable(Name, &Header.VendorGuid, Header.Attributes, Header.DataSize, Data);
  }
  if (Data != nullptr) {
    // The data may be a secret (a memory-overwrite lock key): no copy of it
    // stays behind in pool memory.
    MemZero(Data, Header.DataSize);
    PoolFree(Data);
  }
  PoolFree(Name);
  return Status;
}

EFI_STATUS HandleQueryVariableInfo(const CommView *Req) {
  if (Req->Length != sizeof(SMM_VARIABLE_QUERY_INFO)) return EFI_INVALID_PARAMETER;
  UINT32 Attributes;
  EFI_STATUS Status = COMM_VIEW_READ(Req, SMM_VARIABLE_QUERY_INFO, Attributes, &Attributes);
  if (EFI_ERROR(Status)) return Status;
  // The outputs are 8-byte aligned inside the aligned request and written
  // in place.
  // From ready-to-boot on the caller is told the room it may use.
  return QueryVariableInfoFor(
      Attributes, COMM_VIEW_FIELD(Req, SMM_VARIABLE_QUERY_INFO, MaximumVariableStorageSize),
      COMM_VIEW_FIELD(Req, SMM_VARIABLE_QUERY_INFO, RemainingVariableStorageSize),
      COMM_VIEW_FIELD(Req, SMM_VARIABLE_QUERY_INFO, MaximumVariableSize),
      !ReadyToBootReached && !RuntimeEntered);
}

EFI_STATUS HandleRequestLock(const CommView *Req) {
  SMM_VARIABLE_NAME_HEADER Header;
  const UINTN Fixed = sizeof(Header);
  EFI_STATUS Status = ReadHeader(Req, &Header, Fixed);
  if (EFI_ERROR(Status)) return Status;
  UINT64 N = Header.NameSize;
  if (N != Req->Length - Fixed || N < 2 || (N & 1) != 0) return EFI_INVALID_PARAMETER;
  CHAR16 *Name;
  Status = CopyName(Req, Fixed, N, &Name);
  if (EFI_ERROR(Status)) return Status;
  Status = ReadyToLockReached ? EFI_ACCESS_DENIED : RequestVariableLock(Name, &Header.VendorGuid);
  PoolFree(Name);
  return Status;
}

EFI_STATUS HandleProperty(const CommView *Req, BOOLEAN Set) {
  if (Set && ReadyToLockReached) return EFI_ACCESS_DENIED;
  SMM_VARIABLE_PROPERTY_HEADER Header;
  const UINTN Fixed = sizeof(Header);
  EFI_STATUS Status = ReadHeader(Req, &Header, Fixed);
  if (EFI_ERROR(Status)) return Status;
  UINT64 N = Header.NameSize;
  if (N < 2 || (N & 1) != 0 || N > Req->Length - Fixed) return EFI_INVALID_PARAMETER;
  CHAR16 *Name;
  Status = CopyName(Req, Fixed, N, &Name);
  if (EFI_ERROR(Status)) return Status;
  if (Set) {
    Status = SmmVariablePropertySet(Name, &Header.VendorGuid, &Header.Property);
  } else {
    VAR_CHECK_VARIABLE_PROPERTY Property;
    Status = SmmVariablePropertyGet(Name, &Header.VendorGuid, &Property);
    if (Status == EFI_SUCCESS) {
      Status = COMM_VIEW_WRITE(Req, SMM_VARIABLE_PROPERTY_HEADER, Property, Property);
    }
  }
  PoolFree(Name);
  return Status;
}

// ENTER_RUNTIME and ARM_WRITE_GUARD are the command word alone.
BOOLEAN IsCommandAlone(const CommView *Req) {
  return Req->Length == sizeof(SMM_VARIABLE_COMMAND_HEADER);
}

EFI_STATUS Dispatch(const CommView *Req, UINT64 Command) {
  switch (Command) {
    case SMM_VARIABLE_CMD_GET_VARIABLE:
      return HandleGetVariable(Req);
    case SMM_VARIABLE_CMD_GET_NEXT_VARIABLE_NAME:
      return HandleGetNextVariableName(Req);
    case SMM_VARIABLE_CMD_SET_VARIABLE:
      return HandleSetVariable(Req);
    case SMM_VARIABLE_CMD_QUERY_VARIABLE_INFO:
      return HandleQueryVariableInfo(Req);
    case SMM_VARIABLE_CMD_REQUEST_LOCK:
      return HandleRequestLock(Req);
    case SMM_VARIABLE_CMD_ENTER_RUNTIME:
      if (!IsCommandAlone(Req)) return EFI_INVALID_PARAMETER;
      RuntimeEntered = TRUE;
      CacheDisable();
      return EFI_SUCCESS;
    case SMM_VARIABLE_CMD_ARM_WRITE_GUARD:
      if (!IsCommandAlone(Req)) return EFI_INVALID_PARAMETER;
      if (LockedWriteGuardArmed) return EFI_ALREADY_STARTED;
      LockedWriteGuardArmed = TRUE;
      return EFI_SUCCESS;
    case SMM_VARIABLE_CMD_PROPERTY_SET:
      return HandleProperty(Req, TRUE);
    case SMM_VARIABLE_CMD_PROPERTY_GET:
      return HandleProperty(Req, FALSE);
    default:
      return EFI_INVALID_PARAMETER;
  }
}

}  // namespace

EFI_STATUS EFIAPI VariableSmiHandler(EFI_HANDLE DispatchHandle, const VOID *Context,
                                     VOID *CommBuffer, UINTN *CommBufferSize) {
  CommView Req;
  if (!CommViewOpen(CommBuffer, CommBufferSize, &kRequestRules, &Req)) return EFI_SUCCESS;
  UINT64 Command;
  if (EFI_ERROR(COMM_VIEW_READ(&Req, SMM_VARIABLE_COMMAND_HEADER, Command, &Command))) {
    return EFI_SUCCESS;
  }
  COMM_VIEW_WRITE(&Req, SMM_VARIABLE_COMMAND_HEADER, Command, Dispatch(&Req, Command));
  return EFI_SUCCESS;
}
